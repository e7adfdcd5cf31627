/*
 * Pins the byte form of integers, strings and string lists, and how Encoder and Decoder behave
 * when the buffer or the data is too short. Well-formed fields go through Encode, are compared
 * with literal bytes and are mostly read back through a Decoder over the same bytes. Malformed
 * strings and lists come from tables of parameterised cases, decoded from heap blocks of exactly
 * their size. Destinations often start with junk values, so that a decoder which leaves them alone
 * can be told from one that writes them.
 */
#include "msgs/field_codecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes with fn into a null buffer to learn the size, then into a buffer of
// exactly that size, and returns the bytes.
template <typename Fn>
Bytes Encode(Fn fn) {
  // The measuring encoder has no room, so its Good() is not looked at; its position still advances
  // by the full width of what fn writes. Since fn runs twice, it must produce the same fields both
  // times.
  Encoder measure(nullptr, 0);
  fn(measure);
  Bytes out(measure.position());
  Encoder e(reinterpret_cast<char*>(out.data()), out.size());
  fn(e);
  EXPECT_TRUE(e.Good());
  EXPECT_EQ(e.position(), out.size());
  return out;
}

// The decoder works on the bytes of b in place, so b has to outlive it and any pointer that a raw
// string read hands out.
Decoder DecoderOver(Bytes const& b) {
  return Decoder(reinterpret_cast<char const*>(b.data()), b.size());
}

TEST(FieldCodecs, IntegersAreLittleEndianInTheirOwnWidth) {
  const Bytes bytes = Encode([](Encoder& e) {
    e % uint8_t{0xAB} % true % false % uint16_t{0x0102} % uint32_t{0x03040506} %
        uint64_t{0x0708090A0B0C0D0E} % int32_t{-2} % int16_t{-1} % 'z';
  });
  // The widths add up to 1+1+1+2+4+8+4+2+1 = 24 bytes with no padding between fields. Negative
  // numbers are two's complement: int32 -2 is FE FF FF FF.
  const Bytes expected = {0xAB, 0x01, 0x00, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C,
                          0x0B, 0x0A, 0x09, 0x08, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'z'};
  EXPECT_EQ(bytes, expected);

  Decoder d = DecoderOver(bytes);
  uint8_t u8 = 0;
  // Both start as the opposite of the value expected, so a read that stores nothing fails the
  // checks.
  bool t = false, f = true;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  int16_t i16 = 0;
  char c = 0;
  d % u8 % t % f % u16 % u32 % u64 % i32 % i16 % c;
  EXPECT_TRUE(d.Good());
  EXPECT_EQ(u8, 0xAB);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x03040506u);
  EXPECT_EQ(u64, 0x0708090A0B0C0D0Eu);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(i16, -1);
  EXPECT_EQ(c, 'z');
}

TEST(FieldCodecs, BoolReadsAnyNonZeroByteAsTrue) {
  const Bytes b = {0x7F};
  Decoder d = DecoderOver(b);
  bool v = false;
  d % v;
  EXPECT_TRUE(d.Good());
  EXPECT_TRUE(v);
}

TEST(FieldCodecs, ShortReadFailsAndLaterFieldsReadZero) {
  // Three bytes: the u16 fits, the u32 does not; the u8 after it would be
  // there by position count but the failure is sticky.
  const Bytes b = {0x01, 0x02, 0x03};
  Decoder d = DecoderOver(b);
  uint16_t a = 0;
  // Non-zero start values show that a failed integer read stores zero instead of leaving the
  // variable alone.
  uint32_t big = 0xDEADBEEF;
  uint8_t after = 0xEE;
  d % a;
  EXPECT_TRUE(d.Good());
  d % big % after;
  EXPECT_FALSE(d.Good());
  EXPECT_EQ(a, 0x0201);
  EXPECT_EQ(big, 0u);
  EXPECT_EQ(after, 0u);
  // Failed fields still move the position by their width: 2 + 4 + 1 = 7, although the data has 3
  // bytes.
  EXPECT_EQ(d.position(), 7u);
}

// With zero bytes the decoder is already failed before the first read; a single byte is enough to
// start out good.
TEST(FieldCodecs, EmptyPayloadFailsFromTheStart) {
  Decoder d(nullptr, 0);
  EXPECT_FALSE(d.Good());
  Decoder some("x", 1);
  EXPECT_TRUE(some.Good());
}

// Unlike a failed integer read, which zeroes its target, a failed block read copies nothing, not
// even the 3 bytes that are there.
TEST(FieldCodecs, GetBlockLeavesDestinationUntouchedWhenShort) {
  const Bytes b = {1, 2, 3};
  Decoder d = DecoderOver(b);
  char dst[4] = {'a', 'b', 'c', 'd'};
  d.GetBlock(dst, 4);
  EXPECT_FALSE(d.Good());
  EXPECT_EQ(std::string(dst, 4), "abcd");
}

TEST(FieldCodecs, EncoderMeasuresOverNullAndShortBuffers) {
  // Takes 16 bytes: 4 for the u32, then 4 for the length, 4 for the text and 1 for the terminator,
  // which makes 9 and is padded to 12.
  auto fields = [](Encoder& e) { e % uint32_t{1} % encdec::Str(std::string("abcd"), 4); };
  Encoder null_enc(nullptr, 0);
  fields(null_enc);
  EXPECT_FALSE(null_enc.Good());
  EXPECT_EQ(null_enc.position(), 16u);

  char buf[16];
  std::memset(buf, 0x5A, sizeof buf);
  // One byte less than needed. The encoder is told 15 while the array has 16, so the last byte can
  // be checked for an overrun without leaving the array.
  Encoder short_enc(buf, 15);
  fields(short_enc);
  EXPECT_FALSE(short_enc.Good());
  EXPECT_EQ(short_enc.position(), 16u);
  EXPECT_EQ(buf[15], 0x5A) << "nothing written past the capacity";

  Encoder exact(buf, 16);
  fields(exact);
  EXPECT_TRUE(exact.Good());
  EXPECT_EQ(exact.position(), 16u);
}

TEST(FieldCodecs, EncoderFailureIsStickyEvenWhenLaterFieldsWouldFit) {
  char buf[8] = {};
  Encoder e(buf, 8);
  e % uint64_t{1} % uint8_t{2};  // the u8 does not fit
  EXPECT_FALSE(e.Good());
  EXPECT_EQ(e.capacity(), 0u);
  e % uint8_t{3};
  EXPECT_FALSE(e.Good());
  // The u64 takes 8 and the two refused bytes are still counted, giving 10; this is what lets a
  // failed pass report the size needed.
  EXPECT_EQ(e.position(), 10u);
}

struct StringCase {
  const char* name;
  std::string text;
  // The whole field, from length word to terminator, is padded with zeros to a multiple of this; 1
  // means no padding.
  uint32_t align;
  uint32_t lead;  // bytes in front of the field inside the payload
  Bytes field;    // the string field's bytes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StringCase; a failure then prints the case name.
void PrintTo(StringCase const& c, std::ostream* os) { *os << c.name; }

class StringForm : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringForm, EncodesAndDecodesBothWays) {
  const StringCase& c = GetParam();
  const Bytes lead(c.lead, 0xEE);
  const Bytes bytes = Encode([&](Encoder& e) {
    e.PutBlock(lead.data(), lead.size());
    e % encdec::Str(c.text, c.align);
  });
  Bytes expected = lead;
  expected.insert(expected.end(), c.field.begin(), c.field.end());
  EXPECT_EQ(bytes, expected);

  // Raw encoder form gives the same bytes.
  const Bytes raw = Encode([&](Encoder& e) {
    e.PutBlock(lead.data(), lead.size());
    char const* p = c.text.data();
    uint32_t n = uint32_t(c.text.size());
    e % encdec::RawStringEnc{p, n, c.align};
  });
  EXPECT_EQ(raw, expected);

  Decoder d = DecoderOver(bytes);
  d.Skip(c.lead);
  // The old text must be replaced, which matters most in the empty cases, where a decoder that
  // appends or does nothing would leave junk.
  std::string copy = "junk";
  d % encdec::Str(copy, c.align);
  EXPECT_TRUE(d.Good());
  EXPECT_EQ(copy, c.text);
  EXPECT_EQ(d.position(), bytes.size());

  Decoder d2 = DecoderOver(bytes);
  d2.Skip(c.lead);
  char const* ptr = nullptr;
  uint32_t len = 99;
  d2 % encdec::RawStr(ptr, len, c.align);
  EXPECT_TRUE(d2.Good());
  EXPECT_EQ(len, c.text.size());
  // The raw form copies nothing: the pointer lands just after the lead bytes and the 4-byte length
  // word.
  EXPECT_EQ(ptr, reinterpret_cast<char const*>(bytes.data()) + c.lead + 4)
      << "points into the buffer";
  EXPECT_EQ(d2.position(), bytes.size());
}

// The offset 3 case tells the two ways of padding apart: counted from the payload start, 3 + 9 =
// 12 would need none, but the field's own 9 bytes are padded to 12 and end at 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringForm,
    ::testing::Values(
        StringCase{"abc_align1", "abc", 1, 0, {3, 0, 0, 0, 'a', 'b', 'c', 0}},
        StringCase{"abc_align4", "abc", 4, 0, {3, 0, 0, 0, 'a', 'b', 'c', 0}},
        StringCase{"abcd_align1", "abcd", 1, 0, {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0}},
        StringCase{"abcd_align4", "abcd", 4, 0, {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        StringCase{"empty_align1", "", 1, 0, {0, 0, 0, 0, 0}},
        StringCase{"empty_align4", "", 4, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Padding counts from the field's own start: offset 2 + 8 bytes ends at 10.
        StringCase{"abc_align4_at_offset2", "abc", 4, 2, {3, 0, 0, 0, 'a', 'b', 'c', 0}},
        StringCase{
            "abcd_align4_at_offset3", "abcd", 4, 3, {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}}),
    [](auto const& info) { return std::string(info.param.name); });

struct BadString {
  const char* name;
  Bytes bytes;
  uint32_t align;
};

void PrintTo(BadString const& c, std::ostream* os) { *os << c.name; }

class BadStringForm : public ::testing::TestWithParam<BadString> {};

TEST_P(BadStringForm, FailsWithoutReadingPastTheData) {
  const BadString& c = GetParam();
  // Copy into an exactly sized heap block so that AddressSanitizer reports
  // any read beyond it.
  std::unique_ptr<char[]> data(new char[c.bytes.size()]);
  std::memcpy(data.get(), c.bytes.data(), c.bytes.size());

  Decoder d(data.get(), c.bytes.size());
  std::string s = "junk";
  d % encdec::Str(s, c.align);
  EXPECT_FALSE(d.Good());
  // A failed string read empties its target, so the old text does not survive.
  EXPECT_TRUE(s.empty());

  Decoder d2(data.get(), c.bytes.size());
  char const* p = nullptr;
  uint32_t len = 7;
  d2 % encdec::RawStr(p, len, c.align);
  EXPECT_FALSE(d2.Good());
}

// Length FFFFFFFF probes for overflow: in 32 bits, 4 + length + 1 wraps to 4, which would seem to
// fit even the case of four bytes. In terminator_outside the field needs 8 bytes and has 7; in
// padding_missing it needs 12 and has 11, so absent padding fails as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadStringForm,
    ::testing::Values(BadString{"terminator_not_zero", {3, 0, 0, 0, 'a', 'b', 'c', 'd'}, 1},
                      BadString{"length_ffffffff", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, 1},
                      BadString{"length_ffffffff_empty_rest", {0xFF, 0xFF, 0xFF, 0xFF}, 1},
                      BadString{"terminator_outside", {3, 0, 0, 0, 'a', 'b', 'c'}, 1},
                      BadString{"length_short", {3, 0, 0}, 1},
                      BadString{"padding_missing", {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0}, 4}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StringList, GoldenBytesForListVectorAndSet) {
  const Bytes empty = {8, 0, 0, 0, 0, 0, 0, 0};
  // Strings in a list carry no length, just a terminator: 8 head bytes + 2 for "a" + 3 for "bc" =
  // 13, the 0x0D in the size word.
  const Bytes a_bc = {0x0D, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 'c', 0};
  EXPECT_EQ(Encode([](Encoder& e) { e % std::vector<std::string>{}; }), empty);
  EXPECT_EQ(Encode([](Encoder& e) { e % std::list<std::string>{"a", "bc"}; }), a_bc);
  EXPECT_EQ(Encode([](Encoder& e) { e % std::vector<std::string>{"a", "bc"}; }), a_bc);
  // A set is written in its sorted order.
  EXPECT_EQ(Encode([](Encoder& e) { e % std::set<std::string>{"bc", "a"}; }), a_bc);

  Decoder d = DecoderOver(a_bc);
  std::vector<std::string> v = {"old"};
  d % v;
  EXPECT_TRUE(d.Good());
  EXPECT_EQ(v, (std::vector<std::string>{"a", "bc"}));

  Decoder d2 = DecoderOver(empty);
  std::list<std::string> l = {"old"};
  d2 % l;
  EXPECT_TRUE(d2.Good());
  EXPECT_TRUE(l.empty());
}

// The count of 2 is held against the strings read, not against the size of the container, which
// ends up with one element.
TEST(StringList, DuplicateIntoSetKeepsOneAndSucceeds) {
  const Bytes x_x = {0x0C, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 'x', 0};
  Decoder d = DecoderOver(x_x);
  std::set<std::string> s;
  d % s;
  EXPECT_TRUE(d.Good());
  EXPECT_EQ(s, (std::set<std::string>{"x"}));
}

struct BadList {
  const char* name;
  Bytes bytes;
};

void PrintTo(BadList const& c, std::ostream* os) { *os << c.name; }

class BadStringList : public ::testing::TestWithParam<BadList> {};

TEST_P(BadStringList, Fails) {
  const BadList& c = GetParam();
  std::unique_ptr<char[]> data(new char[c.bytes.size()]);
  std::memcpy(data.get(), c.bytes.data(), c.bytes.size());
  Decoder d(data.get(), c.bytes.size());
  std::vector<std::string> v;
  d % v;
  EXPECT_FALSE(d.Good());
}

// The head and the data contradict each other in various ways. Sizes 4 and 0 are below the 8 head
// bytes, so an unsigned size - 8 would wrap to a huge number. In count_ffffffff the size of 10 is
// right and the count alone is wrong, so the count cannot be relied on before the strings are
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadStringList,
    ::testing::Values(
        BadList{"size8_count1", {8, 0, 0, 0, 1, 0, 0, 0}},
        BadList{"size9_count0", {9, 0, 0, 0, 0, 0, 0, 0, 0}},
        BadList{"size4", {4, 0, 0, 0, 0, 0, 0, 0}}, BadList{"size0", {0, 0, 0, 0, 0, 0, 0, 0}},
        BadList{"size_past_data", {0x20, 0, 0, 0, 1, 0, 0, 0, 'a', 0}},
        BadList{"size_ffffffff", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a', 0}},
        BadList{"last_byte_not_zero", {0x0B, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 'b'}},
        BadList{"fewer_strings_than_count", {0x0C, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0}},
        BadList{"more_strings_than_count", {0x0C, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 'b', 0}},
        BadList{"count_ffffffff", {0x0A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}},
        BadList{"head_short", {8, 0, 0, 0, 0, 0, 0}}),
    [](auto const& info) { return std::string(info.param.name); });

// Three bytes cannot hold the size word, and the container is not cleared until the head has been
// read.
TEST(StringList, FailedHeadLeavesContainerUntouched) {
  const Bytes b = {8, 0, 0};
  Decoder d = DecoderOver(b);
  std::list<std::string> l = {"keep"};
  d % l;
  EXPECT_FALSE(d.Good());
  EXPECT_EQ(l, (std::list<std::string>{"keep"}));
}

TEST(StringList, HeadWordsFilledOnlyWhenTheyFit) {
  // The full field is 8 + 4 + 3 = 15 bytes.
  const std::vector<std::string> v = {"abc", "de"};
  // Room for the size word only: it gets the full size; the rest fails.
  char buf[6];
  std::memset(buf, 0x5A, sizeof buf);
  Encoder e(buf, sizeof buf);
  e % v;
  EXPECT_FALSE(e.Good());
  EXPECT_EQ(e.position(), 15u);
  uint32_t size = 0;
  std::memcpy(&size, buf, 4);
  EXPECT_EQ(size, 15u);
  // The count word would need bytes 4 to 7 but the buffer ends at 6; a word that does not fit is
  // not written in part.
  EXPECT_EQ(uint8_t(buf[4]), 0x5A);
}

}  // namespace

namespace {

TEST(FieldCodecs, ReadingWrappersAlsoWrite) {
  // A field list instantiated with a non-const object picks the reading
  // wrappers; encoding through them gives the same bytes.
  std::string text = "abcd";
  char const* raw = "xy";
  uint32_t raw_len = 2;
  // Without an alignment argument RawStr adds no padding, so its field is 4 + 2 + 1 = 7 bytes
  // after the 12 of the padded string.
  const Bytes bytes =
      Encode([&](Encoder& e) { e % encdec::Str(text, 4) % encdec::RawStr(raw, raw_len); });
  const Bytes expected = {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y', 0};
  EXPECT_EQ(bytes, expected);
}

}  // namespace
