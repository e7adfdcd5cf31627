/*
 * Checks the string helpers mostly through tables: each row holds an input and the result
 * expected, and a loop feeds every row to one or more functions. Expected values are literals
 * wherever a result is fixed, while round trips and comparisons with a shorter input cover byte
 * values, lengths and offsets too many to list. The tests pass no data to each other and can run
 * in any order, but the time test changes the time zone of the whole process. Log output is read
 * back through a capture object that is active only inside its own block.
 */
#include "foundation/string_tk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger.h"
#include "testing/log_capture.h"

namespace {

using List = std::list<std::string>;
using Vec = std::vector<std::string>;

// Each text goes through all six readers, so a row shows how they differ. "17" is 17 in decimal,
// 0x17 in hex and 15 in octal. "8" gives 0 in octal because no octal digit is found. For "  -7x"
// the readers skip the spaces, stop at the x, and the unsigned ones wrap: 2^32 - 7 = 4294967289
// and 2^64 - 7 = 18446744073709551609.
TEST(StringTk, NumberParsing) {
  struct Case {
    char const* text;
    int i;
    unsigned u, hex, oct;
    long i64;
    unsigned long u64;
  } const cases[] = {
      {"42", 42, 42, 0x42, 042, 42, 42},
      {"  -7x", -7, 4294967289u, 4294967289u, 4294967289u, -7, 18446744073709551609ul},
      {"abc", 0, 0, 0xABC, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
      {"0x1A", 0, 0, 0x1A, 0, 0, 0},
      {"ff", 0, 0, 0xFF, 0, 0, 0},
      {"17", 17, 17, 0x17, 15, 17, 17},
      {"8", 8, 8, 8, 0, 8, 8},
      {"+3", 3, 3, 3, 3, 3, 3},
  };
  for (auto const& c : cases) {
    // The checks below print only the two values, so the trace adds the input text to a failure.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringTk::StrToInt(c.text), c.i);
    EXPECT_EQ(StringTk::StrToUInt(c.text), c.u);
    EXPECT_EQ(StringTk::StrHexToUInt(c.text), c.hex);
    EXPECT_EQ(StringTk::StrOctalToUInt(c.text), c.oct);
    EXPECT_EQ(StringTk::StrToInt64(c.text), c.i64);
    EXPECT_EQ(StringTk::StrToUInt64(c.text), c.u64);
  }
  // The 64-bit readers cover the whole range.
  EXPECT_EQ(StringTk::StrToInt64("-9223372036854775808"), LONG_MIN);
  // These limits match only where long has 64 bits, which the expected values of the whole table
  // rely on as well.
  EXPECT_EQ(StringTk::StrToInt64("9223372036854775807"), LONG_MAX);
  EXPECT_EQ(StringTk::StrToUInt64("18446744073709551615"), ULONG_MAX);
}

// The three functions accept different sets on purpose. StrToBool() takes the empty text, "1" and
// four words in any letter case, and compares the whole text, so " 1" and "01" are false. IsBool()
// takes just the two lower-case words that BoolToStr() writes. IsDigital() wants at least one
// character and nothing but digits, so a sign or a space fails it.
TEST(StringTk, TruthValuesAndDigits) {
  struct Case {
    char const* text;
    bool to_bool, is_bool, digital;
  } const cases[] = {
      {"", true, false, false},      {"1", true, false, true},       {"01", false, false, true},
      {" 1", false, false, false},   {"y", true, false, false},      {"YES", true, false, false},
      {"On", true, false, false},    {"TRUE", true, false, false},   {"true", true, true, false},
      {"false", false, true, false}, {"False", false, false, false}, {"0", false, false, true},
      {"no", false, false, false},   {"2", false, false, true},      {" yes", false, false, false},
      {"0042", false, false, true},  {"-1", false, false, false},    {"4 2", false, false, false},
  };
  for (auto const& c : cases) {
    // The quotes make an empty input or a leading space visible in the failure message.
    EXPECT_EQ(StringTk::StrToBool(c.text), c.to_bool) << "'" << c.text << "'";
    EXPECT_EQ(StringTk::IsBool(c.text), c.is_bool) << "'" << c.text << "'";
    EXPECT_EQ(StringTk::IsDigital(c.text), c.digital) << "'" << c.text << "'";
  }
  EXPECT_EQ(StringTk::BoolToStr(true), "true");
  EXPECT_EQ(StringTk::BoolToStr(false), "false");
}

// The sortable form is padded with zeros to 20 digits, the length of ULONG_MAX, so that comparing
// the texts gives the same order as comparing the numbers. The longest integer results here have
// 20 characters, which fit the 24-byte buffer of the formatter together with the terminating NUL.
TEST(StringTk, NumberTexts) {
  struct Case {
    // The conversions run while the table is being built, so all of them have finished before the
    // first comparison.
    std::string got, want;
  } const cases[] = {
      {StringTk::IntToStr(-5), "-5"},
      {StringTk::IntToStr(INT_MIN), "-2147483648"},
      {StringTk::UIntToStr(4294967295u), "4294967295"},
      {StringTk::UIntToHexStr(255), "FF"},
      {StringTk::UIntToHexStr(0), "0"},
      {StringTk::UInt16ToHexStr(0xABC), "ABC"},
      {StringTk::Int64ToStr(LONG_MIN), "-9223372036854775808"},
      {StringTk::UInt64ToStr(ULONG_MAX), "18446744073709551615"},
      {StringTk::UInt64ToHexStr(ULONG_MAX), "FFFFFFFFFFFFFFFF"},
      {StringTk::UInt64ToHexStr(0xBEEF), "BEEF"},
      {StringTk::UInt64ToSortStr(42), "00000000000000000042"},
      {StringTk::UInt64ToSortStr(ULONG_MAX), "18446744073709551615"},
      {StringTk::DoubleToStr(1.23456), "1.235"},
      {StringTk::DoubleToStr(-0.5), "-0.500"},
      {StringTk::DoubleToStr(3.14159, 2), "3.14"},
      {StringTk::DoubleToStr(7.0, 0), "7"},
      // Cut at 31 characters.
      {StringTk::DoubleToStr(1e40), "1000000000000000030378602842700"},
      {StringTk::DoubleToStr(1e40, 1), "1000000000000000030378602842700"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.got, c.want);
}

// The value is divided by 1024 until it is below 1024, and only then rounded for printing. So
// 1048064 stops at 1023.5 KiB and prints as "1024KiB" instead of moving on to MiB. One decimal is
// shown below 10 and none from 10 on. ULONG_MAX becomes 2^64 as a double, and six divisions leave
// 16, hence "16EiB".
TEST(StringTk, HumanByteCounts) {
  struct Case {
    unsigned long bytes;
    char const* text;
  } const cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0KiB"},
      {1536, "1.5KiB"},
      {10240, "10KiB"},
      {1048064, "1024KiB"},
      {1048576, "1.0MiB"},
      {5ul << 30, "5.0GiB"},
      {ULONG_MAX, "16EiB"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(StringTk::UInt64ToHumanStrDecimal(c.bytes), c.text) << c.bytes;
}

TEST(StringTk, TrimStripAndEdits) {
  // Only space, tab, carriage return and newline are cut from the ends. Vertical tab, form feed
  // and NUL stay, which is narrower than what isspace() accepts.
  struct TrimCase {
    std::string in, out;
  } const trims[] = {
      {" \t\r\n ", ""}, {"", ""},           {"  a b  ", "a b"},
      {"\ta\n", "a"},   {"\va\v", "\va\v"}, {std::string("\0a", 2), std::string("\0a", 2)},
      {"\fx", "\fx"},
  };
  for (auto const& c : trims) EXPECT_EQ(StringTk::trim(c.in), c.out);

  // Quotes go only as a pair. A lone quote is both the first and the last character, so the length
  // check of at least 2 is what keeps it in place.
  struct StripCase {
    std::string in, out;
  } const strips[] = {
      {"\"abc\"", "abc"}, {"\"\"", ""},       {"\"", "\""},
      {"\"abc", "\"abc"}, {"abc\"", "abc\""}, {"x", "x"},
  };
  for (auto const& c : strips) {
    // Strip() edits its argument in place, so it works on a copy of the constant row.
    std::string s = c.in;
    StringTk::Strip(s);
    EXPECT_EQ(s, c.out) << c.in;
  }

  // Leading zeros are dropped without a check that digits follow: "00.5" becomes ".5". A text of
  // zeros alone keeps one, so a number never turns into an empty text.
  struct ZeroCase {
    char const* in;
    char const* out;
  } const zeros[] = {
      {"", ""},       {"0", "0"},     {"000", "0"},   {"007", "7"},
      {"00.5", ".5"}, {"100", "100"}, {"a00", "a00"},
  };
  for (auto const& c : zeros) EXPECT_EQ(StringTk::RemoveExtraZero(c.in), c.out) << c.in;

  // Only the first match is removed: "abcabc" loses the "bc" at position 1 and keeps the second
  // one. A text that does not occur leaves the string as it was.
  std::string s = "abcabc";
  StringTk::FindAndErase(s, "bc");
  EXPECT_EQ(s, "aabc");
  StringTk::FindAndErase(s, "zz");
  EXPECT_EQ(s, "aabc");

  // Only commas get a backslash. One that is already in the input is copied as it is, so the
  // existing "\," comes out with two backslashes before the comma.
  EXPECT_EQ(StringTk::EscapeComma("a,b\\,c"), "a\\,b\\\\,c");
  // Everything after the first "://" is returned, port and path included; a text without that mark
  // gives an empty result.
  EXPECT_EQ(StringTk::UrlToIp("http://1.2.3.4:80/x"), "1.2.3.4:80/x");
  EXPECT_EQ(StringTk::UrlToIp("a://b://c"), "b://c");
  EXPECT_EQ(StringTk::UrlToIp("1.2.3.4"), "");
  // Only the sign of the result is defined by strcasecmp(), so no exact difference is expected.
  EXPECT_LT(StringTk::StrCaseCmp("abc", "ABD"), 0);
  EXPECT_EQ(StringTk::StrCaseCmp("Nimb", "nIMB"), 0);
  EXPECT_GT(StringTk::StrCaseCmp("b", "A"), 0);
}

TEST(StringTk, ControlCharsEscaped) {
  const size_t npos = std::string::npos;
  // Some literals below are split, or write a plain character as a hex escape, because a hex
  // escape takes in every hex digit that follows it: "\x1b" directly before "abcdefgh" would be
  // read as one longer escape. Rows that contain a NUL pass an explicit length, since the
  // constructor from a plain literal would stop there.
  struct Case {
    std::string in, out;
    size_t first;  // where FindControlChar points
  } const cases[] = {
      // Plain ASCII and well-formed UTF-8 (whose continuation bytes lie in
      // 80-9F) stay as they are; so does the backslash.
      {"", "", npos},
      {"fh=2BAD peid=vard off=0", "fh=2BAD peid=vard off=0", npos},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", npos},
      {"\xf0\x9f\x98\x80 \xef\xbf\xbd \xc2\xa0", "\xf0\x9f\x98\x80 \xef\xbf\xbd \xc2\xa0", npos},
      {"a\\x1b", "a\\x1b", npos},
      // C0 (tab, newline and NUL too) and DEL.
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", 0},
      {"x\x1b]52;c;aGk=\x07", "x\\x1b]52;c;aGk=\\x07", 1},
      {"a\tb\nc\r", "a\\x09b\\x0ac\\x0d", 1},
      {"x\n[ERR] forged", "x\\x0a[ERR] forged", 1},
      {std::string("a\0b", 3), "a\\x00b", 1},
      {"\x01\x1f\x7f ~", "\\x01\\x1f\\x7f ~", 0},
      // C1 as UTF-8 pairs.
      {"\xc2\x80.\xc2\x9b.\xc2\x9f", "\\xc2\\x80.\\xc2\\x9b.\\xc2\\x9f", 0},
      // Bytes 80-9F outside a well-formed sequence: a lone byte, after an
      // overlong or cut lead, in a surrogate; other stray bytes are kept.
      {"a\x9b\x31m", "a\\x9b1m", 1},
      {"\xc0\x9b", "\xc0\\x9b", 1},
      {"\xe6\x97", "\xe6\\x97", 1},
      {"\xed\xa0\x80", "\xed\xa0\\x80", 2},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80", 1},
      {"\xa0\xff\xc2", "\xa0\xff\xc2", npos},
      // The bounds of the lead bytes whose first continuation byte has a
      // narrower range: an overlong 3-byte form (E0 80-9F), a surrogate
      // (ED A0-BF), an overlong 4-byte form (F0 80-8F) and a form past
      // U+10FFFF (F4 90-BF) is not a character, so each of its bytes 80-9F
      // is escaped; the well-formed characters at either bound are kept.
      {"\xe0\x80\x9b", "\xe0\\x80\\x9b", 1},
      {"\xe0\x9f\xbf", "\xe0\\x9f\xbf", 1},
      {"\xe0\xa0\x80", "\xe0\xa0\x80", npos},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", npos},
      {"\xed\xbf\x9b", "\xed\xbf\\x9b", 2},
      {"\xf0\x80\x80\x80", "\xf0\\x80\\x80\\x80", 1},
      {"\xf0\x8f\xbf\x9f", "\xf0\\x8f\xbf\\x9f", 1},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80", npos},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", npos},
      {"\xf4\x9f\xbf\xbf", "\xf4\\x9f\xbf\xbf", 1},
      {"\xf5\x80\x80\x80", "\xf5\\x80\\x80\\x80", 1},
      {"\xf0\x9f\x98", "\xf0\\x9f\\x98", 1},
      // A lead and its continuation bytes followed by a byte that starts
      // another character instead of continuing: the lead stands alone.
      {"\xe6\x97\xc2\x9b.", "\xe6\\x97\\xc2\\x9b.", 1},
      {"\xf1\x80\x80\xc2\x9b.", "\xf1\\x80\\x80\\xc2\\x9b.", 1},
      {"\xe1\x80\x7f..", "\xe1\\x80\\x7f..", 1},
      // A 4-byte form whose third or fourth byte does not continue it, with
      // text after it, so that the scan looks at all four bytes at once.
      {"\xf0\x9f\x1b\x80"
       "abcdefgh",
       "\xf0\\x9f\\x1b\\x80abcdefgh", 1},
      {"\xf0\x9f\x41\x80"
       "abcdefgh",
       "\xf0\\x9f\x41\\x80abcdefgh", 1},
      {"\xf0\x9f\x98\x1b"
       "abcdefgh",
       "\xf0\\x9f\\x98\\x1babcdefgh", 1},
      {"\xf0\x9f\x98\x41"
       "abcdefgh",
       "\xf0\\x9f\\x98\x41"
       "abcdefgh",
       1},
      {"0123456789abcdef\xf4\x8f\x1b\xbf"
       "abcdefgh",
       "0123456789abcdef\xf4\\x8f\\x1b\xbf"
       "abcdefgh",
       17},
      {"0123456789abcdef\xf4\x8f\xbf\x1b"
       "abcdefgh",
       "0123456789abcdef\xf4\\x8f\xbf\\x1babcdefgh", 17},
      // Long texts: a control character or a multi-byte character on
      // either side of the 8- and 16-byte bounds of the scan, DEL and the
      // printable bounds (space, tilde) among plain ASCII.
      {"0123456\x1b"
       "89abcdef",
       "0123456\\x1b89abcdef", 7},
      {"01234567\x7f"
       "9abcdef",
       "01234567\\x7f9abcdef", 8},
      {"0123456789abcde\x1fxyz", "0123456789abcde\\x1fxyz", 15},
      {"0123456789abcdef\x80", "0123456789abcdef\\x80", 16},
      {"0123456\xc3\xa9\x9b ~", "0123456\xc3\xa9\\x9b ~", 9},
      {"0123456\xc2\x9b", "0123456\\xc2\\x9b", 7},
      {"~~~~~~~~ ~~~~~~~ caf\xc3\xa9 ~~~~~~~~\xe6\x97\xa5~~~~~~~~",
       "~~~~~~~~ ~~~~~~~ caf\xc3\xa9 ~~~~~~~~\xe6\x97\xa5~~~~~~~~", npos},
      {"~~~~~~~~ ~~~~~~~ caf\xc3\xa9 ~~~~~~~~\xe6\x97\xa5~~~~~~~~\n",
       "~~~~~~~~ ~~~~~~~ caf\xc3\xa9 ~~~~~~~~\xe6\x97\xa5~~~~~~~~\\x0a", 42},
  };
  // Both functions use the same walk over the text, so the reported position must be that of the
  // first byte escaped. In "\xe6\x97" the lead asks for three bytes and only two are left: E6
  // counts as a character of its own and is kept, then 97 lies in 80-9F and is escaped, giving
  // position 1.
  for (auto const& c : cases) {
    // The message prints the escaped form, which keeps raw control bytes of the input out of the
    // test output.
    EXPECT_EQ(StringTk::EscapeControlChars(c.in), c.out) << c.out;
    EXPECT_EQ(StringTk::FindControlChar(c.in), c.first) << c.out;
  }
}

// A caller that found the first control character passes its position:
// the text before it is kept byte for byte and the rest escaped as a whole
// text would be, multi-byte characters on either side included.
TEST(StringTk, ControlCharsEscapedFromTheFirstFound) {
  // Every text holds a control character. In the one that starts with ED A0 80 the first position
  // is 2, in the middle of what looks like one sequence. It is still a valid start, because the
  // walk treats the three bytes of a surrogate as separate characters.
  const std::string texts[] = {
      "\x1b[2J",         "caf\xc3\xa9\n\xe6\x97\xa5\x07", "\xe6\x97\xa5\xc2\x9b\xc3\xa9\x7f",
      "\xed\xa0\x80 \t", std::string("ok\0\xc2\x80", 5),
  };
  for (auto const& text : texts) {
    const size_t first = StringTk::FindControlChar(text);
    // A start of npos would return the text untouched, and the comparison below would say nothing
    // about resuming in the middle, so the test stops here in that case.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(StringTk::EscapeControlChars(text, first), StringTk::EscapeControlChars(text))
        << text;
  }
  // The comparison above only sets the function against itself, so this one uses a literal. The
  // newline is at 5 because the accented letter takes two bytes: 3 + 2.
  EXPECT_EQ(StringTk::EscapeControlChars("caf\xc3\xa9\n\xe6\x97\xa5\x07", 5),
            "caf\xc3\xa9\\x0a\xe6\x97\xa5\\x07");
}

// Plain ASCII before and after a character changes nothing about it, at
// any distance from the bounds of the 16-byte blocks the scan skips.
TEST(StringTk, ControlCharsEscapedAtEveryOffset) {
  const std::string pieces[] = {
      "\x1b",
      "\x7f",
      "\t\n",
      std::string(1, '\0'),
      "\xc2\x9b",
      "\x9b",
      "\xe0\x80\x9b",
      "\xe6\x97",
      "\xc3\xa9",
      "\xe6\x97\xa5",
      "\xf0\x9f\x98\x80",
      "\xff",
      // The bounds of the first continuation byte, with text after them.
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xed\xa0\x80",
      "\xf0\x8f\xbf\x9f",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xc2\xa0",
  };
  for (auto const& piece : pieces) {
    // The result for the piece alone serves as the reference for all its positions. Whether that
    // reference is right is settled by the literal table in ControlCharsEscaped.
    const std::string alone = StringTk::EscapeControlChars(piece);
    const size_t first = StringTk::FindControlChar(piece);
    // Up to 33 bytes in front move the piece across two full 16-byte blocks and into a third.
    for (size_t before = 0; before <= 33; ++before) {
      // The tail length selects the code path. With fewer than four bytes left a multi-byte
      // character is checked byte by byte, otherwise as one 32-bit word; a whole text under 16
      // bytes skips the block scan. The tilde cannot continue a UTF-8 sequence, so a cut piece
      // such as E6 97 stays cut.
      for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17}) {
        const std::string head(before, 'a'), tail(after, '~');
        const std::string text = head + piece + tail;
        EXPECT_EQ(StringTk::EscapeControlChars(text), head + alone + tail) << alone << before;
        // npos must not be shifted by the head length, or it would wrap to a small position.
        EXPECT_EQ(StringTk::FindControlChar(text),
                  first == std::string::npos ? first : before + first)
            << alone << before;
      }
    }
  }
}

// The text in a heap block of exactly its size, so that the address
// sanitizer sees a read before or after it (a short std::string keeps its
// bytes inside its own object, where such a read goes unseen).
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string const& text)
      : bytes_(new char[text.size()]), size_(text.size()) {
    // No terminating NUL is copied, so a read of even one byte past the text leaves the block.
    std::memcpy(bytes_.get(), text.data(), size_);
  }
  // The view points into the block owned by this object and must not outlive it.
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Texts below, at and above the 16 bytes that the scan loads at once, with
// a start anywhere in them or at or past their end (FindControlChar()'s
// npos, and starts close enough to it that adding 16 wraps): nothing is read
// outside the text, and from the end on nothing is escaped.
TEST(StringTk, ControlCharsEscapedWithinExactBuffers) {
  const size_t npos = std::string::npos;
  struct Case {
    std::string in;
    size_t from;
    std::string out;
  };
  // Not const, because the rows for starts at or past the end are added below. In the last row the
  // start is 9 of 17 bytes, so the final 16 bytes are loaded from position 1. The escape byte is
  // bit 15 of that mask, the shift by 9 - 1 = 8 makes it bit 7, and 9 + 7 gives position 16.
  std::vector<Case> cases = {
      // 15 bytes: read byte by byte.
      {"0123456789abcde", 0, "0123456789abcde"},
      {"0123456789abcd\x1b", 0, "0123456789abcd\\x1b"},
      {"\t123456789abcde", 0, "\\x09123456789abcde"},
      {"0123456789a\xc2\x9b"
       "de",
       0, "0123456789a\\xc2\\x9bde"},
      {"0123456\n89abcd\x7f", 8, "0123456\n89abcd\\x7f"},
      {"0123456789abcd\x1b", 14, "0123456789abcd\\x1b"},
      // 16 and 17 bytes: the last 16 bytes loaded from a start inside them.
      {"0123456789abcde\n", 1, "0123456789abcde\\x0a"},
      {"0123456789abcdef\x1b", 9, "0123456789abcdef\\x1b"},
  };
  // Most of these contain control characters, which must come out unescaped because every start
  // used with them lies at or behind the end.
  const std::string ends[] = {
      "0123456789abcdef",
      "0123456789abcde\n",
      "\x1b"
      "123456789abcdef",
      "0123456789abcdef\x7f",
      "0123456789abcdef0123456789abcd\t",
      "0123456789abcdef0123456789abcdef",
      "\n123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcdef01234\xc2\x9b\n",
  };
  for (std::string const& text : ends) {
    // npos - 15 is the largest start that a step of 16 carries to exactly 0, and npos - 1 would
    // land on 14. Either would look like a position inside the text if the start were not compared
    // with the size first.
    for (size_t from : {text.size(), text.size() + 1, npos - 15, npos - 1, npos}) {
      cases.push_back({text, from, text});
    }
  }
  for (auto const& c : cases) {
    const ExactBuffer text(c.in);
    EXPECT_EQ(StringTk::EscapeControlChars(text.view(), c.from), c.out)
        << c.out << " from " << c.from;
  }
}

TEST(StringTk, IpTexts) {
  struct Case {
    char const* ip;
    bool v4, v6;
    long num;
  } const cases[] = {
      {"1.2.3.4", true, false, 4l * (1l << 24) + 3 * (1 << 16) + 2 * (1 << 8) + 1},
      {"255.255.255.255", true, false, 4294967295l},
      {"0.0.0.0", true, false, 0},
      {"::1", false, true, 2},
      {"::1:0:0:2", false, true, 65536l * 255 + 3},
      // (p3 * 255 + p4 + 1) taken modulo 2^32, never negative.
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true, 4294967041l},
      {"::ffff:1.2.3.4", false, true, (0xFFFFl * 255 + 0x01020304 + 1) % 4294967296l},
      {"1.2.3", false, false, -1},
      {"localhost", false, false, -1},
      {"", false, false, -1},
      {"1.2.3.256", false, false, -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(StringTk::is_valid_ipv4(c.ip), c.v4);
    EXPECT_EQ(StringTk::is_valid_ipv6(c.ip), c.v6);
    EXPECT_EQ(StringTk::IpStrToInt64(c.ip), c.num);
  }
  EXPECT_FALSE(StringTk::is_valid_ipv4(nullptr));
  {
    // Only the IPv6 branch logs, so the two calls must leave exactly one line. The block ends this
    // capture before the next one starts with another level.
    LogCapture log(kLogDbg);
    StringTk::IpStrToInt64("::1:0:0:2");
    StringTk::IpStrToInt64("1.2.3.4");
    auto lines = log.Lines();
    // Stops the test when the count is wrong, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << log.Contents();
    EXPECT_EQ(lines[0].rfind("[DBG] [", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" IpStrToInt64:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("] IpStrToInt64 get ip_part_3=65536 ip_part_4=2"), std::string::npos)
        << lines[0];
  }
  {
    LogCapture log(kLogInfo);  // below DBG: nothing written
    StringTk::IpStrToInt64("::1");
    EXPECT_EQ(log.Contents(), "");
  }
  EXPECT_FALSE(StringTk::is_valid_ipv6(nullptr));
  EXPECT_EQ(StringTk::IPV6ToStr(in6addr_loopback), "::1");
  in6_addr a;
  // The address is filled only on success, so a failure must end the test before it is read.
  ASSERT_EQ(inet_pton(AF_INET6, "fe80:0:0:0:0:0:0:12", &a), 1);
  EXPECT_EQ(StringTk::IPV6ToStr(a), "fe80::12");
}

TEST(StringTk, TimeTexts) {
  // ToStr() prints local time, so the zone is pinned to make the literals below hold on every
  // machine. The setting applies to the whole process and is not restored afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(StringTk::TimeToStr(0, 5), "Jan01 00:00:00.005");
  // 45 days after January 1 is February 15, as January takes 31 of them; 3723 seconds are 1 hour,
  // 2 minutes and 3 seconds.
  EXPECT_EQ(StringTk::TimeToStr(86400 * 45 + 3723, 999), "Feb15 01:02:03.999");
  EXPECT_EQ(StringTk::ToStr(std::chrono::system_clock::from_time_t(86400 + 3661)),
            "1970-01-02 01:01:01");

  // Values below 60 are not split at all, which is why -100 shows up whole in the seconds. From 60
  // on each unit is taken by division and remainder: 90061 = 86400 + 3600 + 60 + 1.
  struct Case {
    long secs;
    char const* text;
  } const spans[] = {
      {0, "0 days, 0 hours, 0 minutes, 0 seconds"},
      {59, "0 days, 0 hours, 0 minutes, 59 seconds"},
      {60, "0 days, 0 hours, 1 minutes, 0 seconds"},
      {3661, "0 days, 1 hours, 1 minutes, 1 seconds"},
      {86399, "0 days, 23 hours, 59 minutes, 59 seconds"},
      {90061, "1 days, 1 hours, 1 minutes, 1 seconds"},
      {-100, "0 days, 0 hours, 0 minutes, -100 seconds"},
      // The day count is a 32-bit integer: 106751991167300 days wrap.
      {LONG_MAX, "579025220 days, 15 hours, 30 minutes, 7 seconds"},
  };
  for (auto const& c : spans) EXPECT_EQ(StringTk::TimespanToStr(c.secs), c.text) << c.secs;
}

TEST(StringTk, Md5AndRandomTexts) {
  struct Case {
    std::string in;
    char const* md5;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (auto const& c : cases) {
    // The digest replaces what the string held, unlike the random text further down, which is
    // appended to it.
    std::string out = "previous text";
    // The length is passed separately, so the bytes after an embedded NUL are hashed too.
    StringTk::GetMD5(out, c.in.data(), c.in.size());
    EXPECT_EQ(out, c.md5);
  }

  std::string r = "pre";
  StringTk::GenRandomAlphaDigitalStr(r, 40);
  ASSERT_EQ(r.size(), 43u);
  EXPECT_EQ(r.substr(0, 3), "pre");
  // The cast is needed because isalnum() is undefined for negative values other than EOF, and char
  // may be signed.
  for (char c : r.substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // A count of zero or less adds nothing.
  StringTk::GenRandomAlphaDigitalStr(r, 0);
  StringTk::GenRandomAlphaDigitalStr(r, -3);
  EXPECT_EQ(r.size(), 43u);
}

// The number is never converted, so nothing can overflow. Leading zeros are removed, then the
// length is compared with the 19 digits of the maximum, and only at equal length are the texts
// compared, where text order equals numeric order. So 20 nines fail by length, and
// 9223372036854775808 fails by its last digit.
TEST(StringTk, ValidNonnegativeLong) {
  struct Case {
    char const* text;
    bool valid;
  } const cases[] = {
      {"9223372036854775807", true},
      {"0009223372036854775807", true},
      {"9223372036854775808", false},
      {"9300000000000000000", false},
      {"1234567890123456789", true},
      {"99999999999999999999", false},
      {"0", true},
      {"000", true},
      {"", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(StringTk::IsValidNonnegativeNum<long>(c.text), c.valid) << c.text;
}

// Trimming happens before empty parts are dropped, so the single space in " a , ,b " disappears
// with trimming and is kept as a part without it.
TEST(StringTk, SplitTable) {
  struct Case {
    char const* text;
    bool trim;
    Vec parts;
  } const cases[] = {
      {"", false, {}},
      {",", false, {}},
      {"a,,b,", false, {"a", "b"}},
      {",a,b", false, {"a", "b"}},
      {" a , ,b ", false, {" a ", " ", "b "}},
      {" a , ,b ", true, {"a", "b"}},
      {"abc", false, {"abc"}},
      {",,,x,,,", true, {"x"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The first element shows that splitting appends to the container and does not clear it.
    Vec vec{"kept"};
    StringTk::explodeEx(c.text, ',', c.trim, &vec);
    Vec want{"kept"};
    want.insert(want.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(vec, want);
    List list{"kept"};
    StringTk::explodeEx(c.text, ',', c.trim, &list);
    EXPECT_EQ(Vec(list.begin(), list.end()), want);
    // explode() has no trim option, so only the untrimmed rows apply to it.
    if (!c.trim) {
      Vec v2;
      StringTk::explode(c.text, ',', &v2);
      EXPECT_EQ(v2, c.parts);
      List l2;
      StringTk::explode(c.text, ',', &l2);
      EXPECT_EQ(Vec(l2.begin(), l2.end()), c.parts);
    }
  }
}

// Unlike splitting, joining without trimming keeps empty parts, so two empty parts give ",". With
// trimming, parts that become empty are skipped together with their delimiter.
TEST(StringTk, JoinTable) {
  struct Case {
    List parts;
    bool trim;
    char const* text;
  } const cases[] = {
      {{"a", ""}, false, "a,"},         {{"", ""}, false, ","}, {{}, false, ""},
      {{" a ", " ", "b"}, true, "a,b"}, {{" ", ""}, true, ""},  {{"x"}, false, "x"},
  };
  // The row is copied because implode() takes its list by non-const reference.
  for (auto c : cases) EXPECT_EQ(StringTk::implode(',', c.parts, c.trim), c.text);

  Vec one_empty{""};
  EXPECT_EQ(StringTk::StrVecToStr(&one_empty), "");
  Vec parts{"a", "b c", ""};
  EXPECT_EQ(StringTk::StrVecToStr(&parts), "a,b c,");
  std::vector<unsigned short> nums{1, 65535, 0};
  EXPECT_EQ(StringTk::UInt16VecToStr(&nums), "1,65535,0");

  // Each part is read as an unsigned int and then cut to 16 bits: 70000 - 65536 = 4464. A part
  // without a number still adds a 0, while an empty part adds nothing, and "1-5" is read up to the
  // dash.
  struct NumCase {
    std::string text;
    std::vector<unsigned short> nums;
  } const num_cases[] = {
      {"1,2,3", {1, 2, 3}}, {",7,,8,", {7, 8}}, {"1-5", {1}},
      {"70000", {4464}},    {" 9,x", {9, 0}},   {"", {}},
  };
  // A copy again: StrToUInt16Vec() takes a non-const string, and the expected list gets the 42
  // that was already in the output put in front.
  for (auto c : num_cases) {
    std::vector<unsigned short> out{42};
    StringTk::StrToUInt16Vec(c.text, &out);
    c.nums.insert(c.nums.begin(), 42);
    EXPECT_EQ(out, c.nums) << c.text;
  }
}

TEST(StringTk, UriCoding) {
  struct Enc {
    std::string in, out;
  } const enc[] = {
      {"a b+c", "a%20b%2Bc"},
      {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
      {",\n\xC3/%", "%2C%0A%C3%2F%25"},
      {std::string("\0", 1), "%00"},
      {"", ""},
  };
  for (auto const& c : enc) EXPECT_EQ(StringTk::URIEncode(c.in), c.out) << c.in;

  // Decoding accepts upper-case hex digits only, so "%2f" stays as it is. It makes a single pass,
  // so "%252F" gives "%2F" and not a slash. An incomplete escape at the end is copied unchanged.
  struct Dec {
    std::string in, out;
  } const dec[] = {
      {"a+b%20c", "a b c"}, {"%2F", "/"},           {"%2f", "%2f"},   {"100%", "100%"},
      {"%252F", "%2F"},     {"%2", "%2"},           {"%G1x", "%G1x"}, {"+", " "},
      {"ab", "ab"},         {"%C3%A9", "\xC3\xA9"}, {"x%4", "x%4"},
  };
  for (auto const& c : dec) EXPECT_EQ(StringTk::URIDecode(c.in), c.out) << c.in;

  // The round trip holds for "+" as well, because encoding writes it as "%2B" and a space as
  // "%20", so the plus-to-space step of decoding finds nothing to change.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(StringTk::URIDecode(StringTk::URIEncode(all)), all);
  EXPECT_EQ(StringTk::URIDecode(StringTk::URIEncode("a b+c")), "a b+c");
}

TEST(StringTk, Base64Table) {
  struct Case {
    std::string bytes, text;
  } const cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"Many", "TWFueQ=="},
      {"\xff", "/w=="},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"\xfb\xef", "++8="},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(StringTk::Base64Encode(c.bytes), c.text);
    EXPECT_EQ(StringTk::Base64Decode(c.text), c.bytes) << c.text;
  }

  // Padding is optional and its amount is not checked: at most two "=" are taken off the end, and
  // the rest decides the length. "TWE==" leaves 3 characters, and 3 * 6 / 8 gives 2 bytes.
  struct Lenient {
    char const* text;
    std::string bytes;
  } const lenient[] = {
      {"TWE", "Ma"}, {"TQ", "M"}, {"TWFueQ", "Many"}, {"TWE==", "Ma"}, {"/w", "\xff"},
  };
  for (auto const& c : lenient) EXPECT_EQ(StringTk::Base64Decode(c.text), c.bytes) << c.text;

  // These fail in different ways. "TWE===" still holds a "=" after two are removed, "T" and
  // "TWFuT" leave a last group of one character, and "TW-u" has a character outside the alphabet
  // that the Boost adaptor rejects. All must raise the same exception with the same message.
  for (std::string bad : std::vector<std::string>{"TWFuT", "TW E=", "TWE=\n", "T=WE", "TQ=a",
                                                  "TWE===", "\xc3WFu", "TWF\xc3", "TWFu\x80", "T",
                                                  "=TWE", "TW-u", std::string("TW\0u", 4)}) {
    try {
      StringTk::Base64Decode(bad);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (boost::archive::iterators::dataflow_exception const& e) {
      EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set") << bad;
    }
  }

  // Every length and byte value survives a round trip.
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd and so shares no factor with 256, which makes the first 256 steps produce each
    // byte value once. The text grows by one byte a step, so all three padding cases keep
    // alternating.
    bytes.push_back(static_cast<char>(i * 37 + 11));
    ASSERT_EQ(StringTk::Base64Decode(StringTk::Base64Encode(bytes)), bytes) << i;
  }
}

}  // namespace
