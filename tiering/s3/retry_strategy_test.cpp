/*
 * Checks the limits and pauses of both strategies by calling them directly, without a client or
 * any real waiting. A retryable and a final error tell a refusal by count from a refusal by kind.
 * Random pauses are held only to their range, because the generator is seeded from the clock.
 */
#include "tiering/s3/retry_strategy.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

const S3Error kRetryable = S3Error::Network("reset");
const S3Error kFinal = S3Error::FromCode("AccessDenied", "", 403);

TEST(DefaultRetryStrategy, TenRetriesWithDoublingPauses) {
  DefaultRetryStrategy s;
  // After the 0, entry n is 25 << n, so doubling starts at 50.
  const long expected[] = {0, 50, 100, 200, 400, 800, 1600, 3200, 6400, 12800};
  for (long n = 0; n < 10; ++n) {
    EXPECT_TRUE(s.ShouldRetry(kRetryable, n)) << n;
    EXPECT_EQ(s.CalculateDelayBeforeNextRetry(kRetryable, n), expected[n]) << n;
  }
  EXPECT_FALSE(s.ShouldRetry(kRetryable, 10));
  EXPECT_FALSE(s.ShouldRetry(kFinal, 0));
}

TEST(DefaultRetryStrategy, OwnLimitAndScale) {
  DefaultRetryStrategy s(2, 10);
  EXPECT_TRUE(s.ShouldRetry(kRetryable, 1));
  EXPECT_FALSE(s.ShouldRetry(kRetryable, 2));
  EXPECT_EQ(s.CalculateDelayBeforeNextRetry(kRetryable, 3), 80);
  // Far too many retries do not overflow the shift.
  EXPECT_GT(s.CalculateDelayBeforeNextRetry(kRetryable, 100), 0);
}

TEST(StandardRetryStrategy, ThreeAttemptsWithBoundedJitter) {
  StandardRetryStrategy s;
  EXPECT_TRUE(s.ShouldRetry(kRetryable, 0));
  EXPECT_TRUE(s.ShouldRetry(kRetryable, 1));
  EXPECT_FALSE(s.ShouldRetry(kRetryable, 2));
  EXPECT_FALSE(s.ShouldRetry(kFinal, 0));
  // Runs past n = 10, where the ceiling stops doubling and stays at 20000.
  for (long n = 0; n < 12; ++n) {
    long ceiling =
        std::min(StandardRetryStrategy::kMaxBackoffMs, StandardRetryStrategy::kBaseDelayMs << n);
    // One draw could land in range by chance; repeating makes a wrong bound likelier to show.
    for (int i = 0; i < 50; ++i) {
      long d = s.CalculateDelayBeforeNextRetry(kRetryable, n);
      EXPECT_GE(d, 0);
      EXPECT_LE(d, ceiling);
    }
  }
}

}  // namespace
}  // namespace s3
