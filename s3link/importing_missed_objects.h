// s3link::importing::MissedObjects: the objects that an import run listed
// but did not bring in, and that a later run can still import: how many
// there are, the oldest last-modified time among them, and the first few
// keys with what kept each of them out. The next run's filter time must not
// pass the oldest, or that run would take the objects for imported and
// never list them again.
//
// An object the store refuses to this node (its read or its data load
// denied) is held back the same way only while it was last modified within
// a day of the run's start. An older one is left out: it is counted and
// named apart and caps nothing, so that a prefix denied on purpose, or an
// object uploaded by another account without a grant, does not make every
// later run list everything written after it again. A run of every object
// (import_all) brings such an object back once its read is allowed.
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
  // Objects named by FirstKeys() and FirstLeftOut(); the others are only
  // counted.
  static constexpr size_t kKeysNamed = 10;
  // How long before the run's start a refused object is still held back.
  static constexpr int64_t kRefusedHeldMs = 24 * 3600 * 1000;

  // The record of a run that starts now, or at `run_start_ms` (this node's
  // clock, milliseconds since the Unix epoch).
  MissedObjects();
  explicit MissedObjects(int64_t run_start_ms) : run_start_ms_(run_start_ms) {}

  // Records one object that was not imported; `err` says what kept it out.
  void Add(std::string const& key, int64_t last_modified_ms, std::string err) NIMB_EXCLUDES(mutex_);
  // Records one object that the store refused to this node: held back as
  // by Add() when it was last modified within kRefusedHeldMs of the run's
  // start (or later), else left out.
  void AddRefused(std::string const& key, int64_t last_modified_ms, std::string err)
      NIMB_EXCLUDES(mutex_);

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

  // The number of refused objects left out, and "key err=what" of the
  // first of them, as FirstKeys() gives those held back.
  uint64_t LeftOutCount() const NIMB_EXCLUDES(mutex_);
  std::string FirstLeftOut() const NIMB_EXCLUDES(mutex_);

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  // A count of objects and the first of them named.
  struct Named {
    uint64_t count = 0;
    std::vector<std::string> first;
    void Add(std::string const& key, std::string err);
    std::string Text() const;
  };

  const int64_t run_start_ms_;
  mutable Mutex mutex_;
  int64_t oldest_ NIMB_GUARDED_BY(mutex_) = kNone;
  Named held_ NIMB_GUARDED_BY(mutex_);
  Named left_out_ NIMB_GUARDED_BY(mutex_);
};

}  // namespace s3link::importing
