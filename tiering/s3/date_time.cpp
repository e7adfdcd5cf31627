/*
 * Converts between time texts and milliseconds since the Unix epoch by plain integer arithmetic.
 * Both parsers walk the text with a position that the small readers Digits and Expect advance,
 * check the ranges with ValidCivil, and only then write the result through FromCivil. AmzDate goes
 * the other way, splitting a time into days and seconds of the day and turning the days into a
 * date. No state is kept between calls.
 */
#include "tiering/s3/date_time.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>

namespace s3 {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down to a 400-year cycle for negative years too: -1 gives (-1 - 399) / 400 = -1, where
  // plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year cycles.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count first, so that dividing by 365 gives the year within
  // the cycle, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days together. Day 306 gives (1530 + 2) / 153 = 10, which
  // is January.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t width, int* out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The position moves only on success, so a caller can try again with another width.
  pos += width;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The month is tested before DaysInMonth uses it as an index. Values from Digits are never
// negative, so the time needs upper limits only. Second 60 is accepted as a leap second and
// FromCivil carries it into the next minute.
bool ValidCivil(int year, int month, int day, int hour, int minute, int second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 &&
         minute <= 59 && second <= 60;
}

}  // namespace

int64_t DateTime::FromCivil(int year, int month, int day, int hour, int minute, int second,
                            int millisecond) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<int64_t>(second) * 1000 +
         millisecond;
}

bool DateTime::ParseRfc1123(std::string_view text, int64_t* ms) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<const char*, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  // "Wed, 12 Oct 2009 17:50:00 GMT"; the day may have one digit.
  size_t pos = 0;
  // Guarantees the three characters that strncasecmp compares, as a string_view need not end in a
  // zero byte.
  if (text.size() < 4) return false;
  bool weekday_ok = false;
  // Any of the seven names will do, in either case; it is not compared with the date.
  for (const char* w : kWeekdays) weekday_ok |= strncasecmp(text.data(), w, 3) == 0;
  if (!weekday_ok) return false;
  pos = 3;
  if (!Expect(text, pos, ',') || !Expect(text, pos, ' ')) return false;
  int day = 0;
  // For "6 Nov" the two-digit read fails at the space and leaves `pos` alone, so the one-digit
  // read starts at the 6.
  if (!Digits(text, pos, 2, &day) && !Digits(text, pos, 1, &day)) return false;
  if (!Expect(text, pos, ' ') || pos + 3 > text.size()) return false;
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (strncasecmp(text.data() + pos, kMonths[i], 3) == 0) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return false;
  pos += 3;
  int year = 0, hour = 0, minute = 0, second = 0;
  if (!Expect(text, pos, ' ') || !Digits(text, pos, 4, &year) || !Expect(text, pos, ' ') ||
      !Digits(text, pos, 2, &hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, &second) || !Expect(text, pos, ' ')) {
    return false;
  }
  std::string_view zone = text.substr(pos);
  // Compares the whole rest of the text, so "GMTx" is refused.
  if (zone != "GMT" && zone != "UTC" && zone != "Z") return false;
  if (!ValidCivil(year, month, day, hour, minute, second)) return false;
  *ms = FromCivil(year, month, day, hour, minute, second, 0);
  return true;
}

bool DateTime::ParseIso8601(std::string_view text, int64_t* ms) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (!Digits(text, pos, 4, &year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, &month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, &day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, &hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, &second)) {
    return false;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the third are dropped, not rounded: .123456 gives 123.
      if (digits < 3) milli = milli * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    // Fills a short fraction up to thousandths: .5 becomes 500.
    for (size_t i = digits; i < 3; ++i) milli *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, &oh)) return false;
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!Digits(text, pos, 2, &om) || oh > 23 || om > 59) return false;
    // The offset is subtracted from the local time below: 19:50:30+02:00 gives 120 minutes and so
    // 17:50:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  if (!ValidCivil(year, month, day, hour, minute, second)) return false;
  *ms = FromCivil(year, month, day, hour, minute, second, milli) -
        static_cast<int64_t>(offset_minutes) * 60000;
  return true;
}

std::string DateTime::AmzDate(int64_t ms) {
  // Rounds down before the epoch as well: -1 ms gives second -1, then day -1 with 86399 seconds
  // left, which is 23:59:59 on 1969-12-31.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

}  // namespace s3
