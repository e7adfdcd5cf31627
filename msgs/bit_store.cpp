/*
 * Implements the bit set's storage, copying and wire coding. WordCount turns a bit count into a
 * word count for all of them, and higher_bits_ holds one word fewer because word 0 is inline.
 * Copying and decoding both go through SetSize and then overwrite the further words, which it
 * leaves undefined.
 */
#include "msgs/bit_store.h"

#include <cstring>

#include "msgs/field_codecs.h"

BitStore::BitStore(BitStore const& other) { *this = other; }

BitStore& BitStore::operator=(BitStore const& other) {
  if (this == &other) return *this;
  SetSize(other.num_bits_);
  lower_bits_ = other.lower_bits_;
  const uint32_t words = WordCount(num_bits_);
  if (words > 1) {
    std::memcpy(higher_bits_.get(), other.higher_bits_.get(), (words - 1) * sizeof(uint32_t));
  }
  return *this;
}

uint32_t BitStore::WordCount(uint32_t bits) {
  if (bits < 32) return 1;
  // The sum is taken in 64 bits because a count near 2^32 would wrap: 0xFFFFFFFF gives 134217728
  // words, clamped to 134217727, while 33 gives 2.
  const uint64_t words = (uint64_t{bits} + 31) / 32;
  return words > kMaxBits / 32 ? kMaxBits / 32 : static_cast<uint32_t>(words);
}

void BitStore::SetBit(unsigned int n, bool value) {
  if (n >= num_bits_) return;
  uint32_t& w = n < 32 ? lower_bits_ : higher_bits_[n / 32 - 1];
  const uint32_t mask = uint32_t{1} << (n % 32);
  w = value ? (w | mask) : (w & ~mask);
}

bool BitStore::GetBit(unsigned int n) const {
  if (n >= num_bits_) return false;
  return (word(n / 32) >> (n % 32)) & 1u;
}

void BitStore::SetSize(unsigned int bits) {
  if (num_bits_ < 32 && bits < 32) return;
  const uint32_t new_words = WordCount(bits);
  // An equal word count keeps the array and its contents; otherwise the old further words are
  // dropped, not copied, so growing from 64 to 96 bits loses bit 40.
  if (new_words == WordCount(num_bits_)) return;
  higher_bits_.reset();
  if (new_words > 1) higher_bits_ = std::make_unique_for_overwrite<uint32_t[]>(new_words - 1);
  num_bits_ = 32 * new_words;
}

void BitStore::ClearBits() {
  lower_bits_ = 0;
  const uint32_t words = WordCount(num_bits_);
  if (words > 1) std::memset(higher_bits_.get(), 0, (words - 1) * sizeof(uint32_t));
}

void BitStore::FreeHigherBits() {
  higher_bits_.reset();
  num_bits_ = 32;
}

void BitStore::Encode(Encoder& e) const {
  const uint32_t words = WordCount(num_bits_);
  e % num_bits_ % uint32_t{0} % lower_bits_;
  if (words > 1) e.PutBlock(higher_bits_.get(), (words - 1) * sizeof(uint32_t));
  // The head takes 12 bytes, so the pad keeps the total a multiple of 8: 16 bytes for one or two
  // words, 24 for three.
  if (words % 2 != 0) e % uint32_t{0};
}

void BitStore::Encode(Decoder& d) {
  uint32_t bits = 0;
  uint32_t reserved = 0;
  uint32_t first = 0;
  d % bits % reserved % first;
  // Stored before the checks below, so a refused decode still replaces the first word.
  lower_bits_ = first;
  const uint32_t words = WordCount(bits);
  // The further words and the pad word must be in the payload before the
  // count is trusted with an allocation.
  const uint64_t need = uint64_t{words - 1} * 4 + (words % 2 != 0 ? 4 : 0);
  if (d.Remaining() < need) {
    d.MarkFailed();
    FreeHigherBits();
    return;
  }
  // A new array of further words counts against the decode's memory.
  if (words != WordCount(num_bits_) && !d.Charge(HigherBitsHeap(words))) {
    FreeHigherBits();
    return;
  }
  SetSize(bits);
  if (words > 1) d.GetBlock(higher_bits_.get(), (words - 1) * sizeof(uint32_t));
  if (words % 2 != 0) d.Skip(4);
}

uint64_t BitStore::HigherBitsHeap(uint32_t words) {
  return words > 1 ? encdec::HeapBlock(uint64_t{words - 1} * sizeof(uint32_t)) : 0;
}

bool BitStore::operator==(BitStore const& other) const {
  if (num_bits_ != other.num_bits_ || lower_bits_ != other.lower_bits_) return false;
  // With one word there is no array to compare, and higher_bits_ may be null.
  if (num_bits_ <= 32) return true;
  return std::memcmp(higher_bits_.get(), other.higher_bits_.get(),
                     (WordCount(num_bits_) - 1) * sizeof(uint32_t)) == 0;
}
