// s3link::importing::MissedObjects: the objects that an import run listed
// but did not bring in, and that a later run can still import: how many
// there are, the oldest last-modified time among them, and the first few
// keys with what kept each of them out. The next run's filter time must not
// pass the oldest, or that run would take the objects for imported and
// never list them again.
//
// The run's controller makes one record per run and shares it with the
// lister and the file creators, which report to it from their threads;
// the run's caller keeps its own reference and reads it once the stages
// have ended. Any number of threads may report at once.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

namespace s3link::importing {

class MissedObjects {
 public:
  // Objects named by FirstKeys(); the others are only counted.
  static constexpr size_t kKeysNamed = 10;

  // Records one object that was not imported; `err` says what kept it out.
  void Add(std::string const& key, int64_t last_modified_ms, std::string err) NIMB_EXCLUDES(mutex_);

  // Whether any object was recorded.
  bool Any() const NIMB_EXCLUDES(mutex_) { return Count() != 0; }
  // The number of objects recorded.
  uint64_t Count() const NIMB_EXCLUDES(mutex_);

  // `filter_time`, or the oldest recorded time (floored at 0) when that is
  // earlier: a run that lists objects modified at or after the result lists
  // every recorded object again.
  uint64_t Cap(uint64_t filter_time) const NIMB_EXCLUDES(mutex_);

  // "key err=what" of the first objects recorded (at most kKeysNamed), in
  // the order they were recorded, joined by ", ".
  std::string FirstKeys() const NIMB_EXCLUDES(mutex_);

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  mutable Mutex mutex_;
  int64_t oldest_ NIMB_GUARDED_BY(mutex_) = kNone;
  uint64_t count_ NIMB_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> first_ NIMB_GUARDED_BY(mutex_);
};

}  // namespace s3link::importing
