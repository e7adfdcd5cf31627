/*
 * Mixes the whole 4-byte groups into a state seeded with the length, then the 1 to 3 bytes left
 * over, then stirs the result; the arithmetic is unsigned, so overflow wraps.
 */
#include "foundation/hsieh_hash.h"

namespace math {

namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
inline uint32_t Word16(char const* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8);
}

// A tail byte as the signed value it holds, sign-extended to 32 bits.
inline uint32_t SignedByte(char c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

}  // namespace

uint32_t HsiehHash(char const* data, int len) {
  if (len <= 0 || data == nullptr) return 0;
  uint32_t hash = static_cast<uint32_t>(len);
  int const rem = len & 3;
  // data moves along with the groups, so the tail cases index from the first leftover byte: len 7
  // gives one group and rem 3.
  for (int groups = len >> 2; groups > 0; --groups, data += 4) {
    hash += Word16(data);
    uint32_t const tmp = (Word16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Word16(data);
      hash ^= hash << 16;
      hash ^= SignedByte(data[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Word16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignedByte(data[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace math
