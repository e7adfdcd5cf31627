/*
 * Pins down the observable rules of the size and time-span helpers with tables of inputs and
 * expected results. Each test walks its table in a loop and, in most of them, prints the failing
 * input, so a new rule usually means a new row. The rows cluster at the edges: signed and unsigned
 * 64-bit ends, exact powers of 1024, rounding that crosses into the next unit, and malformed
 * texts. The expected values assume a 64-bit long.
 */
#include "foundation/unit_tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

// The last character picks the unit, while the number ends at the first character that can't
// belong to it. So "1.5G" reads as 1 with unit G, giving 1 << 30, and "10GB" gives 10 because a
// final B scales nothing. 7E still fits, but 8E is 2^63, one more than LONG_MAX, and is clamped.
TEST(UnitTools, ReadSizeTexts) {
  struct Case {
    char const* text;
    long bytes;
  } const cases[] = {
      {"4k", 4096},
      {"4K", 4096},
      {"2T", 1l << 41},
      {"1E", 1l << 60},
      {"7E", 7l << 60},
      {"4", 4},
      {"", 0},
      {"5", 5},
      {"K", 0},
      {"10GB", 10},
      {"30x", 30},
      {"-2k", -2048},
      {"1.5G", 1l << 30},
      {" 3m", 3l << 20},
      {"0p", 0},
      // Beyond the signed range the product is held at its ends.
      {"8E", LONG_MAX},
      {"-9E", LONG_MIN},
      {"12345678901234567890K", LONG_MAX},
      {"99999999999999999999", LONG_MAX},
  };
  for (auto const& c : cases) EXPECT_EQ(UnitTools::HumanStrToInt64(c.text), c.bytes) << c.text;
}

// Only the form is checked, not the range: digits, then at most one unit letter in either case.
// "12345678901234567890K" therefore passes here although reading it gives the clamped LONG_MAX.
// Signs, fractions, blanks and a bare B, all harmless to the lenient reader, are refused.
TEST(UnitTools, ValidSizeTexts) {
  struct Case {
    char const* text;
    bool valid;
  } const cases[] = {
      {"0", true},     {"007", true},  {"4K", true},
      {"4k", true},    {"7E", true},   {"12345678901234567890K", true},
      {"9p", true},    {"1t", true},   {"3g", true},
      {"2m", true},    {"", false},    {"4KB", false},
      {"4 K", false},  {"-4K", false}, {"K", false},
      {"1.5G", false}, {"4B", false},  {"+4", false},
      {"4x", false},
  };
  for (auto const& c : cases) EXPECT_EQ(UnitTools::IsValidHumanStr(c.text), c.valid) << c.text;
}

// Printing picks the largest unit that divides the count without remainder, so no digit is lost.
// 1048576 + 1024 is 1025 * 1024 and prints as "1025K", while 1025 itself stays bare. LONG_MIN is
// exactly -8 * 2^60, so "-8E" must read back without being clamped to another value.
TEST(UnitTools, ExactSizeTextsRoundTrip) {
  struct Case {
    long bytes;
    char const* text;
  } const cases[] = {
      {0, "0"},
      {1024, "1K"},
      {1025, "1025"},
      {(1l << 20) + 1024, "1025K"},
      {-(1l << 30), "-1G"},
      {-2048, "-2K"},
      {1536, "1536"},
      {3l << 30, "3G"},
      {1l << 60, "1E"},
      {7l << 50, "7P"},
      {5l << 40, "5T"},
      {LONG_MIN, "-8E"},
      {LONG_MAX, "9223372036854775807"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(UnitTools::Int64ToHumanStr(c.bytes), c.text);
    EXPECT_EQ(UnitTools::HumanStrToInt64(c.text), c.bytes) << c.text;
  }
}

// The limit is inclusive and applies to the scaled value: with limit 1000, "1000" passes but "1k"
// is 1024 and fails. In powers of 1024, 15e fits and 16e is 2^64, one past ULONG_MAX; in powers of
// 1000, 18e fits and 19e doesn't. A leading zero is refused before further digits, though a lone
// zero with a unit is accepted.
TEST(UnitTools, StrictBoundedReading) {
  struct Case {
    char const* text;
    unsigned long limit;
    bool pow1024, refuse_b, ok;
    unsigned long value;
  } const cases[] = {
      {"50M", ULONG_MAX, true, false, true, 50ul << 20},
      {"5G", ULONG_MAX, true, false, true, 5ul << 30},
      {"7b", ULONG_MAX, true, false, true, 7},
      {"7B", ULONG_MAX, true, false, true, 7},
      {"0k", ULONG_MAX, true, false, true, 0},
      {"123", ULONG_MAX, true, false, true, 123},
      {"15e", ULONG_MAX, true, false, true, 15ul << 60},
      {"16e", ULONG_MAX, true, false, false, 0},
      {"18446744073709551615", ULONG_MAX, true, false, true, ULONG_MAX},
      {"18446744073709551616", ULONG_MAX, true, false, false, 0},
      {"050M", ULONG_MAX, true, false, false, 0},
      {"5 G", ULONG_MAX, true, false, false, 0},
      {"5MB", ULONG_MAX, true, false, false, 0},
      {"+5M", ULONG_MAX, true, false, false, 0},
      {"-5M", ULONG_MAX, true, false, false, 0},
      {"5.5M", ULONG_MAX, true, false, false, 0},
      {"", ULONG_MAX, true, false, false, 0},
      {"k", ULONG_MAX, true, false, false, 0},
      {" 5", ULONG_MAX, true, false, false, 0},
      {"1000", 1000, true, false, true, 1000},
      {"1001", 1000, true, false, false, 0},
      {"1k", 1000, true, false, false, 0},
      {"0k", 1000, true, false, true, 0},
      {"5b", ULONG_MAX, false, true, false, 0},
      {"5b", ULONG_MAX, false, false, true, 5},
      {"5k", ULONG_MAX, false, true, true, 5000},
      {"18e", ULONG_MAX, false, true, true, 18000000000000000000ul},
      {"19e", ULONG_MAX, false, true, false, 0},
      {"3m", 3000000, false, true, true, 3000000},
      {"3m", 2999999, false, true, false, 0},
  };
  for (auto const& c : cases) {
    // A starting value that no row expects exposes a call that reports success without storing a
    // result; starting from 0 would hide that for "0k".
    unsigned long out = 12345;
    bool ok = UnitTools::HumanStrToUInt64Limit(c.text, out, c.limit, c.pow1024, c.refuse_b);
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "' limit=" << c.limit << " pow1024=" << c.pow1024;
    // The value is compared only when success was both expected and reported, so the tests make no
    // demand on `out` after a refusal.
    if (ok && c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

// The reader multiplies into seconds and clamps: 200000000000000 days is about 1.7e19 seconds,
// beyond LONG_MAX. A missing unit means seconds, and a unit without digits gives 0.
TEST(UnitTools, SpanTexts) {
  struct Read {
    char const* text;
    long secs;
  } const reads[] = {
      {"2d", 2 * 86400},
      {"3m", 180},
      {"1h", 3600},
      {"1H", 3600},
      {"7D", 7 * 86400},
      {"d", 0},
      {"45s", 45},
      {"45", 45},
      {"5", 5},
      {"", 0},
      {"200000000000000d", LONG_MAX},
  };
  for (auto const& c : reads) EXPECT_EQ(UnitTools::TimeHumanStrToInt64(c.text), c.secs) << c.text;

  // Unlike the size check, this one also refuses spans whose seconds overflow. 106751991167300
  // days is 9223372036854720000 seconds, leaving 55807 below LONG_MAX, so one more day of 86400
  // doesn't fit. For minutes the room left is 7 seconds, less than another 60.
  struct Valid {
    char const* text;
    bool valid;
  } const valids[] = {
      {"90", true},
      {"90s", true},
      {"2h", true},
      {"7D", true},
      {"0m", true},
      {"9223372036854775807", true},
      {"9223372036854775807s", true},
      {"106751991167300d", true},
      {"106751991167301d", false},
      {"153722867280912930m", true},
      {"153722867280912931m", false},
      {"9223372036854775808", false},
      {"", false},
      {"1.5h", false},
      {"2w", false},
      {"h", false},
      {"-5m", false},
      {"5 m", false},
  };
  for (auto const& c : valids) EXPECT_EQ(UnitTools::IsValidTimeHumanStr(c.text), c.valid) << c.text;
}

// One decimal is kept and a trailing ".0" dropped. The unit has to be settled after rounding:
// 999949 is 999.949 KB and prints "999.9KB", but 999950 rounds to 1000.0 KB and must become "1MB".
TEST(UnitTools, RoundedTexts) {
  struct Case {
    unsigned long v;
    bool pow1024;
    char const* text;
  } const cases[] = {
      {1048575, true, "1MiB"},  // 1023.999 KiB rounds to 1024.0 and moves up
      {0, true, "0B"},           {1536, true, "1.5KiB"},     {1000, false, "1KB"},
      {999, false, "999B"},      {1023, true, "1023B"},      {1024, true, "1KiB"},
      {1126, true, "1.1KiB"},    {ULONG_MAX, true, "16EiB"}, {ULONG_MAX, false, "18.4EB"},
      {1500000, false, "1.5MB"}, {999949, false, "999.9KB"}, {999950, false, "1MB"},
  };
  for (auto const& c : cases) EXPECT_EQ(UnitTools::UInt64ToHumanStr(c.v, c.pow1024), c.text) << c.v;

  // Here values below ten keep their decimal even when it is zero, and larger ones lose it: 1024
  // gives "1.0KiB", 10240 gives "10KiB". Negative counts are below ten too, hence "-20.0B". The
  // blank after two-letter decimal units is part of the result.
  struct Dec {
    long v;
    bool pow1024;
    char const* text;
  } const decs[] = {
      {10240, true, "10KiB"},     {1024, true, "1.0KiB"},     {1000, false, "1.0KB "},
      {512, true, "512B"},        {5, true, "5.0B"},          {0, false, "0.0B"},
      {-20, true, "-20.0B"},      {1500, false, "1.5KB "},    {1536, true, "1.5KiB"},
      {25000000, false, "25MB "}, {LONG_MAX, true, "8.0EiB"},
  };
  for (auto const& c : decs)
    EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(c.v, c.pow1024), c.text) << c.v;
}

// A value moves to the next unit only when it exceeds 1024, so exactly 1024 bytes stays "Byte" and
// 1025 becomes KiB. EiB is the last unit: 2^52 MiB is 2^72 bytes, more than a long can count, and
// comes out as 4096 EiB.
TEST(UnitTools, DisplayUnits) {
  struct Case {
    long count;
    bool from_mb, round;
    double value;
    char const* unit;
  } const cases[] = {
      {1024, false, false, 1024, "Byte"},
      {1025, false, false, 1025.0 / 1024, "KiB"},
      {1025, false, true, 1.0, "KiB"},
      {1l << 20, false, false, 1024, "KiB"},
      {1536l << 20, false, true, 1.5, "GiB"},
      {LONG_MAX, false, false, LONG_MAX / std::pow(1024.0, 6), "EiB"},
      {1l << 50, false, false, 1024, "TiB"},
      {512, true, false, 512, "MiB"},
      {2048, true, false, 2, "GiB"},
      {3l << 40, true, true, 3, "EiB"},
      {1l << 52, true, false, 4096, "EiB"},
  };
  for (auto const& c : cases) {
    // The preset text makes a call that forgets to set the unit fail the comparison below.
    std::string unit = "stale";
    double v = c.from_mb ? UnitTools::MBToXbyte(c.count, &unit, c.round)
                         : UnitTools::ByteToXbyte(c.count, &unit, c.round);
    EXPECT_DOUBLE_EQ(v, c.value) << c.count;
    EXPECT_EQ(unit, c.unit) << c.count;
    // The overloads without a flag must agree with the unrounded result, so rows that ask for
    // rounding have no expected value for them.
    double plain =
        c.from_mb ? UnitTools::MBToXbyte(c.count, &unit) : UnitTools::ByteToXbyte(c.count, &unit);
    if (!c.round) {
      EXPECT_DOUBLE_EQ(plain, c.value);
    }
  }
}

// Fractions of a byte are cut, not rounded: 0.0001 KB is 0.1024 bytes and gives 0. 1e9 PB is about
// 1.1e24 bytes and must clamp to LONG_MAX.
TEST(UnitTools, Conversions) {
  EXPECT_EQ(UnitTools::KBToByte(1.5), 1536);
  EXPECT_EQ(UnitTools::MBToByte(2), 2l << 20);
  EXPECT_EQ(UnitTools::GBToByte(-1.5), -(3l << 29));
  EXPECT_EQ(UnitTools::TBToByte(1), 1l << 40);
  EXPECT_EQ(UnitTools::PBToByte(0.0009765625), 1l << 40);
  EXPECT_EQ(UnitTools::KBToByte(0.0001), 0);
  EXPECT_EQ(UnitTools::PBToByte(1e9), LONG_MAX);
  EXPECT_DOUBLE_EQ(UnitTools::ByteToMB(3 << 19), 1.5);

  // A unit outside the binary names, such as "KB" or the empty text, leaves the value as bytes, so
  // 3.9 becomes 3 and -3.9 becomes -3.
  struct X {
    double v;
    char const* unit;
    long bytes;
  } const xs[] = {
      {1.5, "GiB", 3l << 29}, {1.5, "EiB", 3l << 59}, {3.9, "Byte", 3},
      {2, "KiB", 2048},       {2, "MiB", 2l << 20},   {2, "TiB", 2l << 40},
      {2, "PiB", 2l << 50},   {3.9, "KB", 3},         {-3.9, "", -3},
  };
  for (auto const& c : xs) EXPECT_EQ(UnitTools::XbyteToByte(c.v, c.unit), c.bytes) << c.unit;

  // The normalized name feeds the factor lookup, and an unknown name passes through as an empty
  // text to the factor -1. Callers must test for that before multiplying.
  struct Norm {
    char const* in;
    char const* out;
    double factor;
  } const norms[] = {
      {"TB", "TB", 1099511627776.0},
      {"tB", "TB", 1099511627776.0},
      {"Tb", "TB", 1099511627776.0},
      {"gb", "GB", 1073741824.0},
      {"Mb", "MB", 1048576.0},
      {"kB", "KB", 1024.0},
      {"b", "B", 1},
      {"B", "B", 1},
      {"PB", "", -1},
      {"KiB", "", -1},
      {"", "", -1},
  };
  for (auto const& c : norms) {
    std::string n = UnitTools::NormalizeByteUnits(c.in);
    EXPECT_EQ(n, c.out) << c.in;
    EXPECT_EQ(UnitTools::ByteUnitToDouble(n), c.factor) << c.in;
  }
  // The lookup itself is case-sensitive, so a text has to be normalized first.
  EXPECT_EQ(UnitTools::ByteUnitToDouble("tb"), -1);
}

// Three Xfs blocks are 3 * 512 = 1536 bytes, printed with three decimals as 1.500 KiB; 3 << 31
// blocks make 3 * 2^40 bytes.
TEST(UnitTools, QuotaBlocks) {
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, QuotaBlockDeviceFsType::Xfs), 1536u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, QuotaBlockDeviceFsType::Ext), 3u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, QuotaBlockDeviceFsType::Unknown), 3u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(3, QuotaBlockDeviceFsType::Xfs), "1.500 KiB");
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(100, QuotaBlockDeviceFsType::Zfs), "100.000 Byte");
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(3l << 31, QuotaBlockDeviceFsType::Xfs),
            "3.000 TiB");
}

}  // namespace
