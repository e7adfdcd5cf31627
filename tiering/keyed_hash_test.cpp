// The keyed hash: SipHash-2-4's published results, texts in turn, keys the
// MAC refuses, and hashes copied and moved from.
#include "tiering/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tiering {
namespace {

// SipHash-2-4's published 64-bit results under the key 00 01 .. 0f for the
// messages 00 01 .. (n - 1) bytes long, from one context reset for each
// text, and from a copy of it.
TEST(KeyedHashTest, GivesSipHash24sTestVectors) {
  std::string key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<char>(i));
  KeyedHash hash(key);
  ASSERT_TRUE(hash.ok()) << hash.error();
  const std::pair<size_t, uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
      {3, 0x85676696d7fb7e2d},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  auto message = [](size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
    return m;
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [n, want] : vectors) EXPECT_EQ(hash.Of(message(n)), want) << n;
  }
  KeyedHash copy(hash);
  for (const auto& [n, want] : vectors) EXPECT_EQ(copy.Of(message(n)), want) << n;
  EXPECT_TRUE(hash.ok() && copy.ok());
}

// Texts in turn go in each after its length: the hash is that of the
// lengths and texts laid end to end, and texts cut otherwise hash
// otherwise.
TEST(KeyedHashTest, TextsInTurnGoInAfterTheirLengths) {
  KeyedHash hash(std::string(KeyedHash::kKeyBytes, 'k'));
  ASSERT_TRUE(hash.ok()) << hash.error();
  auto in_turn = [&](const std::vector<std::string>& texts) {
    hash.Begin();
    for (const std::string& t : texts) hash.Add(t);
    return hash.End();
  };
  auto length = [](uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    return out;
  };
  const std::string laid = length(2) + "ab" + length(0) + length(300) + std::string(300, 'c');
  EXPECT_EQ(in_turn({"ab", "", std::string(300, 'c')}), hash.Of(laid));
  EXPECT_NE(in_turn({"a", "bc"}), in_turn({"ab", "c"}));
  EXPECT_NE(in_turn({"ab"}), in_turn({"ab", ""}));
  EXPECT_EQ(in_turn({"ab", "c"}), in_turn({"ab", "c"}));
}

// Keys of another length than 16 bytes are refused by the MAC: the hash
// says why and gives 0, and so do its copies. Random keys differ.
TEST(KeyedHashTest, KeysOfOtherLengthsAreRefusedAndRandomOnesDiffer) {
  for (const size_t n : {size_t{0}, KeyedHash::kKeyBytes - 1, KeyedHash::kKeyBytes + 1}) {
    SCOPED_TRACE(n);
    KeyedHash hash(std::string(n, 'k'));
    EXPECT_FALSE(hash.ok());
    EXPECT_NE(hash.error().find("SIPHASH"), std::string::npos) << hash.error();
    EXPECT_EQ(hash.Of("x"), 0u);
    hash.Begin();
    hash.Add("x");
    EXPECT_EQ(hash.End(), 0u);
    const KeyedHash copy(hash);
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.error(), hash.error());
  }
  KeyedHash a = KeyedHash::Random();
  KeyedHash b = KeyedHash::Random();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  EXPECT_NE(a.Of("x"), b.Of("x"));
  EXPECT_EQ(a.Of("x"), a.Of("x"));
}

// A hash moved from, by construction or assignment, has no context: it is
// not ok, says why, and gives 0 for a text and for texts in turn, and so
// does its copy; the hash it went to gives what it gave before, and one
// assigned to it anew hashes again.
TEST(KeyedHashTest, AHashMovedFromFailsItsNextHashCleanly) {
  const std::string key(KeyedHash::kKeyBytes, 'k');
  const uint64_t want = KeyedHash(key).Of("x");
  ASSERT_NE(want, 0u);
  for (const bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment);
    KeyedHash from(key);
    KeyedHash to(std::string(KeyedHash::kKeyBytes, 'o'));
    if (by_assignment) {
      to = std::move(from);
    } else {
      KeyedHash built(std::move(from));
      to = built;
    }
    EXPECT_EQ(to.Of("x"), want);
    EXPECT_TRUE(to.ok()) << to.error();
    EXPECT_FALSE(from.ok());
    EXPECT_NE(from.error().find("moved from"), std::string::npos) << from.error();
    EXPECT_EQ(from.Of("x"), 0u);
    from.Begin();
    from.Add("x");
    EXPECT_EQ(from.End(), 0u);
    EXPECT_FALSE(from.ok());
    const KeyedHash copy(from);
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.error(), from.error());
    from = KeyedHash(key);
    EXPECT_TRUE(from.ok()) << from.error();
    EXPECT_EQ(from.Of("x"), want);
  }
}

}  // namespace
}  // namespace tiering
