// RetryStrategy: decides whether a failed request is sent again on the same
// endpoint and how long the client pauses before that. A client holds its
// strategy through a shared pointer; strategies have no mutable state beyond
// their own random source, so one may serve many clients and threads.
//
// DefaultRetryStrategy: up to `max_retries` (10) repeats of retryable errors,
// pausing 0 before the first repeat and (1 << n) * scale_factor ms (25 ms)
// before repeat n + 1 afterwards.
// StandardRetryStrategy: at most `max_attempts` (3) attempts in all for
// retryable errors, with a jittered exponential pause (a random share of
// base_delay_ms * 2^n, capped at max_backoff_ms).
#pragma once

#include <cstdint>
#include <random>

#include "foundation/mutex.h"
#include "tiering/s3/s3_error.h"

namespace s3 {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // Whether to send again after `error`, when `attempted_retries` repeats
  // have been made already (0 after the first attempt).
  virtual bool ShouldRetry(const S3Error& error, long attempted_retries) const = 0;
  // The pause in milliseconds before repeat number `attempted_retries` + 1.
  virtual long CalculateDelayBeforeNextRetry(const S3Error& error,
                                             long attempted_retries) const = 0;
};

class DefaultRetryStrategy : public RetryStrategy {
 public:
  explicit DefaultRetryStrategy(long max_retries = 10, long scale_factor = 25);
  bool ShouldRetry(const S3Error& error, long attempted_retries) const override;
  long CalculateDelayBeforeNextRetry(const S3Error& error, long attempted_retries) const override;

 private:
  long max_retries_;
  long scale_factor_;
};

class StandardRetryStrategy : public RetryStrategy {
 public:
  explicit StandardRetryStrategy(long max_attempts = 3);
  bool ShouldRetry(const S3Error& error, long attempted_retries) const override;
  long CalculateDelayBeforeNextRetry(const S3Error& error, long attempted_retries) const override;

  static constexpr long kBaseDelayMs = 25;
  static constexpr long kMaxBackoffMs = 20000;

 private:
  long max_attempts_;
  mutable Mutex random_lock_;
  mutable std::minstd_rand random_;
};

}  // namespace s3
