/*
 * Tests the bit set against exact wire bytes, resizing, copying and payloads too short for their
 * count. Helpers build cleared sets and encode them, and the parameterized suites run one check
 * over a table of named cases.
 */
#include "msgs/bit_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "msgs/field_codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes EncodeBits(BitStore const& b) {
  // The first pass has no buffer and only measures the position; the second writes into a buffer
  // of exactly that size, so Good() also shows that both passes agree.
  Encoder measure(nullptr, 0);
  b.Encode(measure);
  Bytes out(measure.position());
  Encoder e(reinterpret_cast<char*>(out.data()), out.size());
  b.Encode(e);
  EXPECT_TRUE(e.Good());
  return out;
}

BitStore Sized(unsigned bits) {
  BitStore b;
  b.SetSize(bits);
  // SetSize leaves new further words undefined, so without this the comparisons and expected bytes
  // would depend on leftover memory.
  b.ClearBits();
  return b;
}

TEST(BitStore, NewSetHas32ClearBits) {
  BitStore b;
  EXPECT_EQ(b.num_bits(), 32u);
  EXPECT_EQ(b.word(0), 0u);
}

struct WireCase {
  const char* name;
  unsigned bits;
  std::vector<unsigned> set;
  Bytes wire;
};

// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(WireCase const& c, std::ostream* os) { *os << c.name; }

class BitStoreWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(BitStoreWire, EncodesAndDecodes) {
  const WireCase& c = GetParam();
  BitStore b = Sized(c.bits);
  for (unsigned n : c.set) b.SetBit(n, true);
  EXPECT_EQ(EncodeBits(b), c.wire);

  BitStore back;
  Decoder d(reinterpret_cast<char const*>(c.wire.data()), c.wire.size());
  back.Encode(d);
  EXPECT_TRUE(d.Good());
  // The whole payload must be consumed, pad word included, or a field following the set would be
  // read from the wrong place.
  EXPECT_EQ(d.position(), c.wire.size());
  EXPECT_TRUE(back == b);
  for (unsigned n : c.set) EXPECT_TRUE(back.GetBit(n)) << n;
}

// Words are little-endian after the 8 bytes of count and zero: bit 9 is 0x02 in the second byte of
// word 0, and bit 63 is 0x80 in the last byte of word 1. The 96-bit case has three words and so
// ends in a pad word.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitStoreWire,
    ::testing::Values(
        WireCase{"default", 32, {0, 9}, {0x20, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0}},
        WireCase{"bits64_no_pad",
                 64,
                 {32, 63},
                 {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x80}},
        WireCase{"bits96_with_pad", 96, {1, 64}, {0x60, 0, 0, 0, 0,    0, 0, 0, 0x02, 0, 0, 0,
                                                  0,    0, 0, 0, 0x01, 0, 0, 0, 0,    0, 0, 0}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(BitStore, DecodeResizesToTheWireCount) {
  BitStore b64 = Sized(64);
  b64.SetBit(40, true);
  const Bytes w64 = EncodeBits(b64);
  BitStore grown;
  Decoder d(reinterpret_cast<char const*>(w64.data()), w64.size());
  grown.Encode(d);
  EXPECT_TRUE(d.Good());
  EXPECT_EQ(grown.num_bits(), 64u);
  EXPECT_TRUE(grown.GetBit(40));

  BitStore small;
  small.SetBit(3, true);
  const Bytes w32 = EncodeBits(small);
  // The target starts larger and with bit 70 set, so equality with the small set shows that the
  // decode dropped the old further words.
  BitStore shrunk = Sized(96);
  shrunk.SetBit(70, true);
  Decoder d2(reinterpret_cast<char const*>(w32.data()), w32.size());
  shrunk.Encode(d2);
  EXPECT_TRUE(d2.Good());
  EXPECT_EQ(shrunk.num_bits(), 32u);
  EXPECT_TRUE(shrunk == small);
}

TEST(BitStore, SetBitBeyondCountIsIgnoredAndGrowingMakesRoom) {
  BitStore b;
  b.SetBit(32, true);
  EXPECT_EQ(b.num_bits(), 32u);
  EXPECT_EQ(b.word(0), 0u);

  // One bit past the first word needs a second word, so the count becomes 64, not 33.
  b.SetSize(33);
  b.ClearBits();
  EXPECT_EQ(b.num_bits(), 64u);
  b.SetBit(32, true);
  EXPECT_EQ(b.word(1), 1u);
  EXPECT_EQ(b.word(0), 0u);
  b.SetBit(32, false);
  EXPECT_EQ(b.word(1), 0u);
}

TEST(BitStore, SetSizeChangesOnlyOnAnotherWordCount) {
  struct Case {
    // Requests round up to whole words: 40 still needs two, so 64 stays; 65 needs three and gives
    // 96; 0 still keeps one word.
    unsigned from, request, expect;
  } cases[] = {{64, 40, 64}, {64, 0, 32}, {64, 64, 64}, {32, 31, 32}, {32, 65, 96}, {96, 33, 64}};
  for (auto const& c : cases) {
    BitStore b = Sized(c.from);
    b.SetBit(0, true);
    b.SetSize(c.request);
    EXPECT_EQ(b.num_bits(), c.expect) << c.from << "->" << c.request;
    EXPECT_TRUE(b.GetBit(0)) << "the first word stays";
  }
}

// Checks the clamp through WordCount alone, since really sizing a set to the limit would allocate
// about 512 MiB.
TEST(BitStore, HugeSizeIsClampedToTheLimit) {
  BitStore b;
  EXPECT_EQ(BitStore::WordCount(0xFFFFFFFFu), BitStore::kMaxBits / 32);
  EXPECT_EQ(BitStore::WordCount(BitStore::kMaxBits), BitStore::kMaxBits / 32);
  EXPECT_EQ(BitStore::WordCount(31), 1u);
  EXPECT_EQ(BitStore::WordCount(33), 2u);
}

TEST(BitStore, EqualityAndCopies) {
  BitStore a;
  BitStore b;
  a.SetBit(5, true);
  EXPECT_FALSE(a == b);
  b.SetBit(5, true);
  EXPECT_TRUE(a == b);

  BitStore big1 = Sized(128);
  BitStore big2 = Sized(128);
  EXPECT_TRUE(big1 == big2);
  big2.SetBit(100, true);
  EXPECT_FALSE(big1 == big2);
  EXPECT_FALSE(big1 == a) << "different counts";

  BitStore copy(big2);
  EXPECT_TRUE(copy == big2);
  copy.SetBit(100, false);
  EXPECT_TRUE(big2.GetBit(100)) << "a copy owns its own words";

  a = big2;
  EXPECT_TRUE(a == big2);
  // Self-assignment must leave the further words intact.
  a = a;
  EXPECT_TRUE(a == big2);
  // Assigning a one-word set to a larger one must shrink it to 32 bits.
  big2 = BitStore();
  EXPECT_EQ(big2.num_bits(), 32u);

  BitStore freed = Sized(96);
  freed.SetBit(2, true);
  freed.FreeHigherBits();
  EXPECT_EQ(freed.num_bits(), 32u);
  EXPECT_TRUE(freed.GetBit(2));
}

struct HostileCase {
  const char* name;
  Bytes wire;
};

void PrintTo(HostileCase const& c, std::ostream* os) { *os << c.name; }

class BitStoreHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(BitStoreHostile, FailsBeforeAllocating) {
  const HostileCase& c = GetParam();
  // A heap block of exactly the payload's size lets an address sanitizer catch a read past its
  // end.
  std::unique_ptr<char[]> data(new char[c.wire.size()]);
  std::memcpy(data.get(), c.wire.data(), c.wire.size());
  // Starting at 64 bits makes the final count of 32 meaningful: the failed decode must have
  // released the further word the set already had.
  BitStore b = Sized(64);
  Decoder d(data.get(), c.wire.size());
  b.Encode(d);
  EXPECT_FALSE(d.Good());
  EXPECT_EQ(b.num_bits(), 32u) << "no room was made for words the payload does not hold";
}

// Each count needs more bytes than follow the first word. A count of 96 needs two further words
// and a pad, 12 bytes, but only 8 are there; both huge counts clamp to 134217727 words with 4
// bytes left. The last case ends inside the count itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitStoreHostile,
    ::testing::Values(
        HostileCase{"count_ffffffff", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        HostileCase{"count_ffffffe0", {0xE0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        HostileCase{"count64_word_missing", {0x40, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        HostileCase{"count96_pad_missing",
                    {0x60, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
        HostileCase{"count32_pad_missing", {0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        HostileCase{"head_short", {0x20, 0, 0}}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
