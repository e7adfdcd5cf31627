// Decoder: the bounded read cursor of the wire format.
//
// A Decoder reads from a caller-owned payload and never past its size. A read
// that runs short marks the cursor failed by setting the size to 0 (so an
// empty payload counts as failed from the start), copies nothing and still
// advances the position; every later read then fails too. The caller tests
// Good() once after the last field. Bytes after the last field are ignored.
#pragma once

#include <cstdint>
#include <cstring>

class Decoder {
 public:
  Decoder(char const* data, unsigned long len)
      : data_(data), size_(static_cast<uint32_t>(len)), position_(0) {}

  // Copies the next n bytes to dst under the bound rule; dst is left untouched
  // when they are not there.
  void GetBlock(void* dst, unsigned long n) {
    if (Skip(n) && n != 0) std::memcpy(dst, data_ + (position_ - n), n);
  }

  // Advances past n bytes under the bound rule; returns whether they were
  // there (and the cursor was good before).
  bool Skip(unsigned long n) {
    const uint64_t end = uint64_t{position_} + n;
    const bool ok = end <= size_ && size_ != 0;
    if (!ok) size_ = 0;
    position_ = static_cast<uint32_t>(end);
    return ok;
  }

  void MarkFailed() { size_ = 0; }

  bool Good() const { return size_ != 0 && size_ >= position_; }
  // Bytes left between the position and the end; 0 once failed.
  uint64_t Remaining() const { return Good() ? size_ - position_ : 0; }
  uint32_t position() const { return position_; }
  uint32_t size() const { return size_; }
  char const* data() const { return data_; }
  // The byte at the position; only meaningful when Remaining() > 0.
  char const* Cursor() const { return data_ + position_; }

 private:
  char const* data_;
  uint32_t size_;
  uint32_t position_;
};
