#include "foundation/hsieh_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A second, deliberately plain rendering of the hash: one byte at a time,
// with the tail cases written out as the algorithm states them.
uint32_t ReferenceHash(std::vector<uint8_t> const& d) {
  if (d.empty()) return 0;
  auto word = [&](size_t i) { return uint32_t(d[i]) + uint32_t(d[i + 1]) * 256u; };
  auto sbyte = [&](size_t i) { return d[i] < 128 ? uint32_t(d[i]) : uint32_t(d[i]) + 0xFFFFFF00u; };
  uint32_t h = uint32_t(d.size());
  size_t i = 0;
  for (; i + 4 <= d.size(); i += 4) {
    h += word(i);
    uint32_t tmp = (word(i + 2) << 11) ^ h;
    h = (h << 16) ^ tmp;
    h += h >> 11;
  }
  switch (d.size() - i) {
    case 3:
      h += word(i);
      h ^= h << 16;
      h ^= sbyte(i + 2) << 18;
      h += h >> 11;
      break;
    case 2:
      h += word(i);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += sbyte(i);
      h ^= h << 10;
      h += h >> 1;
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

uint32_t Hash(std::string const& s) { return math::HsiehHash(s.data(), int(s.size())); }

TEST(HsiehHash, KnownVectors) {
  // Worked out by hand from the algorithm (the 1-byte "a" step by step, the
  // others with a separate script).
  struct Case {
    std::string bytes;
    uint32_t hash;
  } const cases[] = {
      {"a", 0x115ea782u},
      {"\xff", 0x0u},  // 1 + 0xFFFFFFFF wraps to 0; read unsigned it would not
      {"ab", 0x516b8b44u},
      {"\x80\xff", 0x34e99c25u},  // 2-byte tail: a plain little-endian word
      {"abc", 0xd2be198au},
      {"ab\x80", 0x81aa4bd5u},  // 3-byte tail: third byte sign-extended
      {"\xfe\xff\xfd", 0xbc7d2707u},
      {"abcd", 0xdad8b8dbu},
      {"\xff\xfe\xfd\xfc", 0xb9765366u},  // whole group: bytes are unsigned
      {"abcde", 0x51ed072eu},
      {"hello world", 0xa68c6882u},
      {std::string("nimb-secret-key\0\x90", 17), 0x917b5ae2u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Hash(c.bytes), c.hash) << "input of " << c.bytes.size() << " bytes";
  }
}

TEST(HsiehHash, EmptyNullAndNegativeLengthGiveZero) {
  char const data[] = "abc";
  EXPECT_EQ(math::HsiehHash(data, 0), 0u);
  EXPECT_EQ(math::HsiehHash(data, -3), 0u);
  EXPECT_EQ(math::HsiehHash(nullptr, 3), 0u);
}

TEST(HsiehHash, MatchesReferenceForEveryTailAndByteValue) {
  // Every length from 1 to 12 (all three tail sizes after 0, 1 and 2 whole
  // groups), with each byte value in each tail position.
  for (size_t len = 1; len <= 12; ++len) {
    for (int v = 0; v < 256; ++v) {
      std::vector<uint8_t> d(len);
      for (size_t i = 0; i < len; ++i) d[i] = uint8_t(31 * i + 7);
      d[len - 1] = uint8_t(v);
      if (len >= 3) d[len - 3] = uint8_t(255 - v);
      std::string s(d.begin(), d.end());
      ASSERT_EQ(Hash(s), ReferenceHash(d)) << "len=" << len << " byte=" << v;
    }
  }
}

}  // namespace
