// DateTime: the time texts of S3 answers and of request signing, read and
// written without the C library's locale or time-zone state: RFC 1123
// ("Wed, 12 Oct 2009 17:50:00 GMT", Last-Modified headers), ISO 8601 with
// optional fractions ("2009-10-12T17:50:30.123Z", listings) and the compact
// signing stamp ("20091012T175030Z"). Static helpers without state; times
// are milliseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace s3 {

class DateTime {
 public:
  DateTime() = delete;

  // False (and *ms untouched) for a text that is not a valid date of the
  // form.
  static bool ParseRfc1123(std::string_view text, int64_t* ms);
  static bool ParseIso8601(std::string_view text, int64_t* ms);

  // "YYYYMMDDTHHMMSSZ" of a time (seconds are enough for signing).
  static std::string AmzDate(int64_t ms);
  // Milliseconds since the epoch of a civil UTC date; no range checks.
  static int64_t FromCivil(int year, int month, int day, int hour, int minute, int second,
                           int millisecond);
};

}  // namespace s3
