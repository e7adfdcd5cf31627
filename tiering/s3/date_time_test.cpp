/*
 * Runs both parsers over tables of accepted and refused texts and checks the signing stamp against
 * known times. Each table row gives the text, whether it parses, and the expected milliseconds.
 * The result variable starts with a marker value, so a parser that writes to it while refusing a
 * text is caught too.
 */
#include "tiering/s3/date_time.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

// The refused rows each break one rule: 30 February has the right form but not a real day, and
// "09" is too short for a four-digit year.
TEST(DateTime, Rfc1123) {
  struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"Wed, 12 Oct 2009 17:50:00 GMT", true, 1255369800000},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599000},
      {"Sun, 6 Nov 1994 08:49:37 GMT", true, 784111777000},
      {"Wed, 12 Oct 2009 17:50:00 UTC", true, 1255369800000},
      {"Wed, 30 Feb 2009 17:50:00 GMT", false, 0},
      {"Wed, 12 Foo 2009 17:50:00 GMT", false, 0},
      {"Wed, 12 Oct 2009 24:00:00 GMT", false, 0},
      {"Wed, 12 Oct 2009 17:50:00 PST", false, 0},
      {"Wed, 12 Oct 2009 17:50:00 GMTx", false, 0},
      {"12 Oct 2009 17:50:00 GMT", false, 0},
      {"", false, 0},
      {"Wed, 12 Oct 09 17:50:00 GMT", false, 0},
  };
  for (const auto& c : cases) {
    int64_t ms = -1;
    EXPECT_EQ(DateTime::ParseRfc1123(c.text, &ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ok ? c.ms : -1) << c.text;
  }
}

TEST(DateTime, Iso8601WithMilliseconds) {
  struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"2009-10-12T17:50:30.123Z", true, 1255369830123},
      {"2009-10-12T17:50:30.000Z", true, 1255369830000},
      {"2009-10-12T17:50:30Z", true, 1255369830000},
      {"2009-10-12T17:50:30.5Z", true, 1255369830500},
      {"2009-10-12T17:50:30.123456Z", true, 1255369830123},
      {"2009-10-12T19:50:30.123+02:00", true, 1255369830123},
      {"2009-10-12T17:50:30.123+0000", true, 1255369830123},
      {"1969-12-31T23:59:59.999Z", true, -1},
      {"2009-10-12T17:50:30", false, 0},
      {"2009-10-12T17:50:30.Z", false, 0},
      {"2009-13-12T17:50:30Z", false, 0},
      {"2009-02-29T00:00:00Z", false, 0},
      {"2009-10-12 17:50:30Z", false, 0},
      {"2009-10-12T17:50:30Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // The marker is -7 here because -1 is a genuine result in this table, the last millisecond of
    // 1969.
    int64_t ms = -7;
    EXPECT_EQ(DateTime::ParseIso8601(c.text, &ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ok ? c.ms : -7) << c.text;
  }
}

TEST(DateTime, AmzDate) {
  EXPECT_EQ(DateTime::AmzDate(0), "19700101T000000Z");
  // The 999 milliseconds are cut off, not rounded up to second 31.
  EXPECT_EQ(DateTime::AmzDate(1255369830999), "20091012T175030Z");
  // Takes a leap day through both directions of the date arithmetic.
  EXPECT_EQ(DateTime::AmzDate(DateTime::FromCivil(2028, 2, 29, 23, 59, 59, 0)), "20280229T235959Z");
}

}  // namespace
}  // namespace s3
