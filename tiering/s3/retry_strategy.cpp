/*
 * Both strategies answer the client's two questions after a failed attempt: whether to repeat,
 * then how long to pause. Each weighs the count of repeats already made against its limit and
 * leaves it to the error whether a repeat can help. One pause is a fixed doubling time, the other
 * a random draw below a doubling ceiling.
 */
#include "tiering/s3/retry_strategy.h"

#include <algorithm>
#include <chrono>

namespace s3 {

DefaultRetryStrategy::DefaultRetryStrategy(long max_retries, long scale_factor)
    : max_retries_(max_retries), scale_factor_(scale_factor) {}

bool DefaultRetryStrategy::ShouldRetry(const S3Error& error, long attempted_retries) const {
  return attempted_retries < max_retries_ && error.ShouldRetry();
}

long DefaultRetryStrategy::CalculateDelayBeforeNextRetry(const S3Error&,
                                                         long attempted_retries) const {
  if (attempted_retries <= 0) return 0;
  // Shifts beyond the width of long are capped; no strategy here retries
  // that often, but a caller-chosen maximum might.
  long shift = std::min<long>(attempted_retries, 30);
  return (1L << shift) * scale_factor_;
}

StandardRetryStrategy::StandardRetryStrategy(long max_attempts)
    : max_attempts_(max_attempts),
      random_(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() &
                                    0x7fffffff)) {}

bool StandardRetryStrategy::ShouldRetry(const S3Error& error, long attempted_retries) const {
  // The first attempt counts towards the limit: with 3, repeats pass at 0 and 1 and stop at 2.
  return attempted_retries + 1 < max_attempts_ && error.ShouldRetry();
}

long StandardRetryStrategy::CalculateDelayBeforeNextRetry(const S3Error&,
                                                          long attempted_retries) const {
  long shift = std::clamp<long>(attempted_retries, 0, 30);
  // The cap takes over at n = 10: 25 << 9 is 12800, 25 << 10 would be 25600.
  long ceiling = std::min(kMaxBackoffMs, kBaseDelayMs << shift);
  // Drawing changes the generator, even in this const method, so threads sharing the strategy must
  // take turns.
  MutexLock lock(random_lock_);
  std::uniform_int_distribution<long> draw(0, ceiling);
  return draw(random_);
}

}  // namespace s3
