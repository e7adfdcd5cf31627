// Decoder: the bounded read cursor of the wire format.
//
// A Decoder reads from a caller-owned payload and never past its size. A read
// that runs short marks the cursor failed by setting the size to 0 (so an
// empty payload counts as failed from the start), copies nothing and still
// advances the position; every later read then fails too. The caller tests
// Good() once after the last field. Bytes after the last field are ignored.
//
// A Decoder also keeps the memory budget of the one message it decodes: the
// field decoders Charge() every heap block they are about to build (the
// arrays and nodes of containers, the texts of strings, the words of a
// BitStore) at the size the allocator takes for it, before building it. Once the total passes
// the budget the decoder logs the refusal and fails, as a malformed payload
// does. The budget is the "conn_max_decode_mem" setting of the calling
// thread's application, kDefaultDecodeBudget without one.
#pragma once

#include <cstdint>
#include <cstring>

class Decoder {
 public:
  // The budget of a decode on a thread without an application.
  static constexpr uint64_t kDefaultDecodeBudget = uint64_t{256} << 20;

  Decoder(char const* data, unsigned long len)
      : data_(data), size_(static_cast<uint32_t>(len)), position_(0) {}

  // Counts `bytes` of memory that the decode is about to build; fails the
  // cursor (and logs once) when the message's total passes the budget.
  // Returns Good().
  // Inline for the charges that need neither the settings nor a line: one
  // of nothing (a text that fits where it goes) and one within what is left
  // of a budget already read (budget_ and charged_ are 0 until then).
  bool Charge(uint64_t bytes) {
    if (bytes <= budget_ - charged_ && Good()) {
      charged_ += bytes;
      return true;
    }
    return ChargeSlow(bytes);
  }
  // Memory counted so far.
  uint64_t charged() const { return charged_; }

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
  // Charge() for the first charge of a decode and for a refusal.
  bool ChargeSlow(uint64_t bytes);
  // Logs the refusal of a charge of `bytes` and fails the cursor; false.
  [[gnu::cold, gnu::noinline]] bool Refuse(uint64_t bytes);

  uint64_t charged_ = 0;
  // Read from the settings at the first charge of more than nothing; 0
  // until then.
  uint64_t budget_ = 0;
  bool budget_read_ = false;
};
