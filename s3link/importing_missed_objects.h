// s3link::importing::MissedObjects: the objects that an import run listed
// but did not bring in, and that a later run can still import: the oldest
// last-modified time among them. The next run's filter time must not pass
// it, or that run would take the objects for imported and never list them
// again.
//
// The run's controller makes one record per run and shares it with the
// lister and the file creators, which report to it from their threads;
// the run's caller keeps its own reference and reads it once the stages
// have ended. Lock-free; any number of threads may report at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace s3link::importing {

class MissedObjects {
 public:
  // Records one object that was not imported.
  void Add(int64_t last_modified_ms) {
    int64_t oldest = oldest_.load();
    while (last_modified_ms < oldest && !oldest_.compare_exchange_weak(oldest, last_modified_ms)) {
    }
  }

  // Whether any object was recorded.
  bool Any() const { return oldest_.load() != kNone; }

  // `filter_time`, or the oldest recorded time (floored at 0) when that is
  // earlier: a run that lists objects modified at or after the result lists
  // every recorded object again.
  uint64_t Cap(uint64_t filter_time) const {
    const int64_t oldest = oldest_.load();
    if (oldest == kNone) return filter_time;
    return std::min(filter_time, static_cast<uint64_t>(std::max<int64_t>(oldest, 0)));
  }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> oldest_{kNone};
};

}  // namespace s3link::importing
