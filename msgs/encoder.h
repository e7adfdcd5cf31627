// Encoder: the bounded write cursor of the wire format.
//
// An Encoder writes into a caller-owned buffer (which may be null) and never
// past its capacity. A write that does not fit marks the cursor failed by
// setting the capacity to 0 and still advances the position, so one pass over
// a null or too small buffer yields the exact size the encoding needs. The
// caller tests Good() once after the last field.
#pragma once

#include <cstdint>
#include <cstring>

class Encoder {
 public:
  Encoder(char* buf, unsigned long len)
      : buf_(buf), capacity_(static_cast<uint32_t>(len)), position_(0) {}

  // Appends n raw bytes under the bound rule.
  void PutBlock(void const* src, unsigned long n) {
    if (n == 0) return;
    const uint64_t end = uint64_t{position_} + n;
    if (buf_ != nullptr && end <= capacity_) {
      std::memcpy(buf_ + position_, src, n);
    } else {
      capacity_ = 0;
    }
    position_ = static_cast<uint32_t>(end);
  }

  // Room for the next n bytes in one step: their address, with the position
  // moved past them, when they fit and nothing failed before; null with
  // nothing changed otherwise (the caller then writes through PutBlock,
  // which marks the failure).
  char* Reserve(uint64_t n) {
    const uint64_t end = uint64_t{position_} + n;
    if (buf_ == nullptr || end > capacity_) return nullptr;
    char* at = buf_ + position_;
    position_ = static_cast<uint32_t>(end);
    return at;
  }

  // Whether n bytes at offset lie inside the buffer (regardless of the
  // failure mark, which this does not test).
  bool HasRoom(uint32_t offset, uint32_t n) const {
    return buf_ != nullptr && uint64_t{offset} + n <= capacity_;
  }

  bool Good() const { return capacity_ != 0 && capacity_ >= position_; }
  uint32_t position() const { return position_; }
  uint32_t capacity() const { return capacity_; }
  char* buffer() const { return buf_; }

 private:
  char* buf_;
  uint32_t capacity_;
  uint32_t position_;
};
