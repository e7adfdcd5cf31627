// BitStore: a growable set of bits kept in 32-bit words, used for a node's
// feature bits and carried on the wire.
//
// The bit count is a multiple of 32 (at least 32). Bit n is bit n % 32 of word
// n / 32; word 0 is held inline, further words in an array owned by the set.
// Resizing keeps the first word; newly allocated further words are undefined
// until the caller clears (ClearBits) or overwrites them.
#pragma once

#include <cstdint>
#include <memory>

class Decoder;
class Encoder;

class BitStore {
 public:
  // Largest bit count a set may have.
  static constexpr uint32_t kMaxBits = 0xFFFFFFFFu - 31u;

  BitStore() = default;
  BitStore(BitStore const& other);
  BitStore& operator=(BitStore const& other);

  // Sets (true) or clears (false) bit n; a bit beyond the count is ignored.
  void SetBit(unsigned int n, bool value);
  bool GetBit(unsigned int n) const;
  // Makes room for the given number of bits (word count (bits + 31) / 32,
  // at least 1, at most kMaxBits / 32).
  void SetSize(unsigned int bits);
  void ClearBits();
  // Frees the further words; the count becomes 32 and the first word stays.
  void FreeHigherBits();

  // Wire form: u32 bit count, u32 0, the words, a zero pad word when the
  // word count is odd.
  void Encode(Encoder& e) const;
  // Reads the wire form; a count whose words the payload cannot hold fails
  // the decoder before anything is allocated. A new array of further words
  // is charged to the decoder's memory budget first; a refusal fails the
  // decoder and leaves the set at 32 bits.
  void Encode(Decoder& d);

  bool operator==(BitStore const& other) const;

  uint32_t num_bits() const { return num_bits_; }
  uint32_t word_count() const { return WordCount(num_bits_); }
  // Word i (0 = bits 0..31); i must be below word_count().
  uint32_t word(uint32_t i) const { return i == 0 ? lower_bits_ : higher_bits_[i - 1]; }

  static uint32_t WordCount(uint32_t bits);
  // The heap block of the further words of a set of `words` words (0 for
  // one word): what a decode or a copy of such a set allocates.
  static uint64_t HigherBitsHeap(uint32_t words);

 private:
  uint32_t num_bits_ = 32;
  uint32_t lower_bits_ = 0;
  std::unique_ptr<uint32_t[]> higher_bits_;  // words 1 .. word_count() - 1
};

inline Encoder& operator%(Encoder& e, BitStore const& b) {
  b.Encode(e);
  return e;
}
inline Decoder& operator%(Decoder& d, BitStore& b) {
  b.Encode(d);
  return d;
}
