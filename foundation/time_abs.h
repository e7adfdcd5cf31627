// TimeAbs: a wall-clock stamp (real-time clock, seconds and nanoseconds),
// taken when it is constructed. A plain value owned by its user.
#pragma once

#include <time.h>

#include <cstdint>

class TimeAbs {
 public:
  TimeAbs() { SetToNow(); }
  explicit TimeAbs(timespec stamp) : stamp_(stamp) {}

  void SetToNow() { clock_gettime(CLOCK_REALTIME, &stamp_); }

  int64_t seconds() const { return stamp_.tv_sec; }
  int64_t nanoseconds() const { return stamp_.tv_nsec; }
  timespec const& stamp() const { return stamp_; }

 private:
  timespec stamp_;
};
