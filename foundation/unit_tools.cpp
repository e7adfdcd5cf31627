/*
 * Converts between byte counts or durations and short texts with a unit. The parsers split off a
 * final letter, look up its factor and multiply, either saturating or refusing what exceeds a
 * limit. The formatters go the other way, dividing until the value suits a unit, and differ in
 * rounding, in base 1024 or 1000 and in whether they keep the value exact. The validity checks are
 * separate from the lenient parsers, so a caller that must refuse bad text has to run them first.
 */
#include "foundation/unit_tools.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "foundation/string_tk.h"

namespace {

// These need a 64-bit long, since 1L << 60 does not fit in 32 bits.
constexpr long kKiB = 1L << 10;
constexpr long kMiB = 1L << 20;
constexpr long kGiB = 1L << 30;
constexpr long kTiB = 1L << 40;
constexpr long kPiB = 1L << 50;
constexpr long kEiB = 1L << 60;

// Factor of a size unit letter (either case), or 0 for any other byte.
long SizeFactor(char c) {
  switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'K':
      return kKiB;
    case 'M':
      return kMiB;
    case 'G':
      return kGiB;
    case 'T':
      return kTiB;
    case 'P':
      return kPiB;
    case 'E':
      return kEiB;
    default:
      return 0;
  }
}

// The time units in seconds, keyed by their upper-case letter.
std::map<char, long> const& TimeUnits() {
  static const std::map<char, long> units = {{'D', 86400}, {'H', 3600}, {'M', 60}, {'S', 1}};
  return units;
}

long TimeFactor(char c) {
  auto const& units = TimeUnits();
  auto it = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return it == units.end() ? 0 : it->second;
}

// n * f for f > 0, held at the ends of the signed 64-bit range.
long MulSaturating(long n, long f) {
  long r;
  if (!__builtin_mul_overflow(n, f, &r)) return r;
  // The factor is positive, so the sign of n alone tells which end was passed.
  return n < 0 ? LONG_MIN : LONG_MAX;
}

// Cuts a double toward zero into a long, held at the ends of the range.
long CutToLong(double v) {
  if (std::isnan(v)) return 0;
  // Casting an out-of-range double is undefined, so the bounds come first. 2^63 is written out
  // because LONG_MAX has no exact double; -2^63 itself is a valid long and passes.
  if (v >= 9223372036854775808.0) return LONG_MAX;
  if (v < -9223372036854775808.0) return LONG_MIN;
  return static_cast<long>(v);
}

// Reads "<number><letter>" where factor_of picks the letter's factor;
// texts of fewer than two characters and texts without a unit letter are
// read whole.
long ReadWithUnit(char const* s, long (*factor_of)(char)) {
  // "10k" splits into "10" and 1024 and gives 10240, while a lone "k" is too short to split.
  size_t len = std::strlen(s);
  if (len < 2) return StringTk::StrToInt64(s);
  long f = factor_of(s[len - 1]);
  if (f == 0) return StringTk::StrToInt64(s);
  std::string number(s, len - 1);
  return MulSaturating(StringTk::StrToInt64(number.c_str()), f);
}

// Treats S as no unit, so ReadWithUnit hands "30s" to StrToInt64 whole, letter included.
long TimeFactorNoSeconds(char c) {
  long f = TimeFactor(c);
  return f == 1 ? 0 : f;
}

// Value and unit for display: divides by 1024 while the value is greater
// than 1024 and a larger unit remains, starting at unit `first`.
double ToXbyte(long count, int first, std::string* unit, bool round) {
  static char const* const kNames[] = {"Byte", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  constexpr int kLast = 6;
  double v = static_cast<double>(count);
  int idx = first;
  // The test is strict: 1024 stays "1024 Byte", while 1536 becomes 1.5 KiB. Negative values are
  // never divided.
  while (v > 1024 && idx < kLast) {
    v /= 1024;
    ++idx;
  }
  *unit = kNames[idx];
  return round ? std::floor(10 * v + 0.5) / 10 : v;
}

}  // namespace

long UnitTools::HumanStrToInt64(char const* s) { return ReadWithUnit(s, SizeFactor); }

bool UnitTools::IsValidHumanStr(std::string s) {
  if (s.empty()) return false;
  if (StringTk::IsDigital(s)) return true;
  if (std::strchr("EGKMPTegkmpt", s.back()) == nullptr) return false;
  return StringTk::IsDigital(s.substr(0, s.size() - 1));
}

bool UnitTools::HumanStrToUInt64Limit(std::string const& s, unsigned long& out, unsigned long limit,
                                      bool pow1024, bool refuse_b) {
  // refuse_b counts only with base 1000; with base 1024 a trailing "b" is accepted regardless.
  std::string letters = "bkmgtpe";
  if (!pow1024 && refuse_b) letters = "kmgtpe";
  unsigned long const base = pow1024 ? 1024 : 1000;
  if (s.empty()) return false;
  // Written before the checks, so a refused text can still change out.
  out = StringTk::StrToUInt64(s.c_str());
  unsigned long const number = out;
  char const last = static_cast<char>(std::tolower(static_cast<unsigned char>(s.back())));
  size_t const unit_pos = letters.find(last);
  bool const has_unit = unit_pos != std::string::npos;
  std::string const digits = has_unit ? s.substr(0, s.size() - 1) : s;
  // Printing the number back and comparing admits just the form UInt64ToStr itself produces.
  if (digits != StringTk::UInt64ToStr(number)) return false;
  if (number > limit) return false;
  if (has_unit) {
    // The letter's exponent: "b" is 0, "k" 1, and so on.
    size_t exponent = std::string("bkmgtpe").find(last);
    unsigned long f = 1;
    for (size_t i = 0; i < exponent; ++i) f *= base;
    // Dividing the limit avoids an overflowing product: "5k" at base 1024 with limit 5000 is
    // refused because 5000 / 1024 is 4. The factor itself peaks at 1024^6, or 2^60, which fits.
    if (limit / f < number) return false;
    out = number * f;
  }
  return true;
}

long UnitTools::TimeHumanStrToInt64(char const* s) { return ReadWithUnit(s, TimeFactorNoSeconds); }

bool UnitTools::IsValidTimeHumanStr(std::string s) {
  if (s.empty()) return false;
  if (StringTk::IsValidNonnegativeNum<long>(s)) return true;
  long f = TimeFactor(s.back());
  if (f == 0) return false;
  std::string number = s.substr(0, s.size() - 1);
  if (!StringTk::IsValidNonnegativeNum<long>(number)) return false;
  // Refuses a number whose product with the unit would pass LONG_MAX, where MulSaturating would
  // silently clamp it.
  return StringTk::StrToInt64(number.c_str()) <= LONG_MAX / f;
}

std::string UnitTools::Int64ToHumanStr(long v) {
  static const struct {
    long factor;
    char letter;
  } kUnits[] = {{kEiB, 'E'}, {kPiB, 'P'}, {kTiB, 'T'}, {kGiB, 'G'}, {kMiB, 'M'}, {kKiB, 'K'}};
  // Largest unit first, and only when it divides exactly, so nothing is lost: 2048 gives "2K",
  // 1536 stays "1536". Zero matches no unit and prints as "0".
  for (auto const& u : kUnits) {
    if (v / u.factor != 0 && v % u.factor == 0) {
      return StringTk::Int64ToStr(v / u.factor) + u.letter;
    }
  }
  return StringTk::Int64ToStr(v);
}

std::string UnitTools::UInt64ToHumanStr(unsigned long v, bool pow1024) {
  static char const* const kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  static char const* const kDecimal[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  constexpr int kLast = 6;
  double const base = pow1024 ? 1024 : 1000;
  double d = static_cast<double>(v);
  int idx = 0;
  char buf[64];
  // The test is made on the rounded text: 1023.96 KiB prints as 1024.0 and
  // moves on to the next unit.
  for (;;) {
    std::snprintf(buf, sizeof(buf), "%.1f", d);
    unsigned long long whole = 0;
    std::sscanf(buf, "%llu", &whole);
    if (whole < base || idx == kLast) break;
    d /= base;
    ++idx;
  }
  std::string text = buf;
  // One decimal is always printed, so a final '0' means ".0", and both characters go: "2.0"
  // becomes "2", "1.5" stays.
  if (text.back() == '0') text.resize(text.size() - 2);
  return text + (pow1024 ? kBinary : kDecimal)[idx];
}

std::string UnitTools::Int64ToHumanStrDecimal(long v, bool pow1024) {
  static char const* const kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  static char const* const kDecimal[] = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double const base = pow1024 ? 1024 : 1000;
  double d = static_cast<double>(v);
  char buf[64];
  // Negative values also end here, and are printed in bytes however large they are.
  if (d < base) {
    std::snprintf(buf, sizeof(buf), d >= 10 ? "%.0lf%s" : "%.1lf%s", d, "B");
    return buf;
  }
  int divisions = 0;
  while (d >= base && divisions < 8) {
    d /= base;
    ++divisions;
  }
  // At least one division has happened by now, so the index cannot be negative. The unit is padded
  // to three columns, so 1500 at base 1000 gives "1.5KB" plus a space.
  std::snprintf(buf, sizeof(buf), d >= 10 ? "%.0lf%-3s" : "%.1lf%-3s", d,
                (pow1024 ? kBinary : kDecimal)[divisions - 1]);
  return buf;
}

// Goes through bytes: 3 Xfs blocks are 1536 bytes and print as "1.500 KiB".
std::string UnitTools::QuotaBlockCountToHumanStr(unsigned long count, QuotaBlockDeviceFsType kind) {
  std::string unit;
  double v = ByteToXbyte(static_cast<long>(QuotaBlockCountToByte(count, kind)), &unit);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%0.3lf %s", v, unit.c_str());
  return buf;
}

// The product is formed in double, so fractions count: 1.5 gives 1536. CutToLong then drops what
// is left below one byte and clamps huge values.
long UnitTools::KBToByte(double v) { return CutToLong(v * kKiB); }
long UnitTools::MBToByte(double v) { return CutToLong(v * kMiB); }
long UnitTools::GBToByte(double v) { return CutToLong(v * kGiB); }
long UnitTools::TBToByte(double v) { return CutToLong(v * kTiB); }
long UnitTools::PBToByte(double v) { return CutToLong(v * kPiB); }

double UnitTools::ByteToMB(double v) { return v / kMiB; }

double UnitTools::ByteToXbyte(long bytes, std::string* unit) {
  return ToXbyte(bytes, 0, unit, false);
}

double UnitTools::ByteToXbyte(long bytes, std::string* unit, bool round) {
  return ToXbyte(bytes, 0, unit, round);
}

// Starts at index 2, MiB, because the count is already in that unit: 2048 gives 2 and "GiB".
double UnitTools::MBToXbyte(long mb, std::string* unit) { return ToXbyte(mb, 2, unit, false); }

double UnitTools::MBToXbyte(long mb, std::string* unit, bool round) {
  return ToXbyte(mb, 2, unit, round);
}

long UnitTools::XbyteToByte(double v, std::string unit) {
  static const std::map<std::string, long> kFactors = {{"KiB", kKiB}, {"MiB", kMiB}, {"GiB", kGiB},
                                                       {"TiB", kTiB}, {"PiB", kPiB}, {"EiB", kEiB}};
  auto it = kFactors.find(unit);
  // A unit outside the table leaves the value as bytes, which is how the "Byte" that ByteToXbyte
  // reports converts back.
  return CutToLong(it == kFactors.end() ? v : v * it->second);
}

// Accepts either case, so "kb" gives "KB"; anything else, "KiB" included, gives an empty string.
std::string UnitTools::NormalizeByteUnits(std::string unit) {
  std::string upper;
  for (char c : unit) {
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  for (char const* u : {"TB", "GB", "MB", "KB", "B"}) {
    if (upper == u) return upper;
  }
  return std::string();
}

// Matches upper case only, the form NormalizeByteUnits returns. The factors are powers of 1024
// despite the short names, and -1 marks an unknown unit.
double UnitTools::ByteUnitToDouble(std::string unit) {
  if (unit == "TB") return static_cast<double>(kTiB);
  if (unit == "GB") return static_cast<double>(kGiB);
  if (unit == "MB") return static_cast<double>(kMiB);
  if (unit == "KB") return static_cast<double>(kKiB);
  if (unit == "B") return 1;
  return -1;
}

unsigned long UnitTools::QuotaBlockCountToByte(unsigned long count, QuotaBlockDeviceFsType kind) {
  // Xfs counts are in 512-byte blocks; for other kinds the count is taken as bytes already.
  return kind == QuotaBlockDeviceFsType::Xfs ? count * 512 : count;
}
