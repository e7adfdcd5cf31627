// s3link::importing::MissedObjects: the objects that an import run listed
// but did not bring in, and that a later run can still import: how many
// there are, the oldest last-modified time among them, and the first few
// keys with what kept each of them out. The next run's filter time must not
// pass the oldest, or that run would take the objects for imported and
// never list them again.
//
// A failure of one object's own request (its HEAD, or the preload of its
// data) holds it back the same way until the link's memory of failing
// objects (FailingObjects) says that it first failed over a day ago and
// has failed in enough runs: it is then left out, counted and named apart
// with when it first failed, and caps nothing, so that one object that
// never passes does not make every later run list everything written
// after it again. A run of every object (import_all) brings it back. What
// holds a whole run back (no client for the bucket, a quota stop, our own
// services unreachable) is recorded with Add() and holds without an end.
//
// Which failures are left out is settled when the run ends (Settle), as
// only then is it known whether a kind of request failed for every object:
// such a run leaves out nothing of that kind (the store or the node
// failed, not the objects), and the memory counts it for none of them.
//
// The run's caller makes one record per run and shares it with the
// lister and the file creators and preloaders, which report to it from
// their threads; the caller keeps its own reference, settles it once the
// stages have ended and reads it. Any number of threads may report at once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "s3link/importing_failing_objects.h"

namespace s3link::importing {

class MissedObjects {
 public:
  using Request = FailingObjects::Request;

  // Objects named by FirstKeys() and FirstLeftOut(); the others are only
  // counted.
  static constexpr size_t kKeysNamed = 10;

  // The record of a run that starts now, without a memory: every failure
  // holds its object back.
  MissedObjects();
  // The record of a run that starts at `run_start_ms` (the clock of the
  // node's runs, milliseconds since the Unix epoch), which begins a run of
  // `memory` (none: every failure holds its object back).
  explicit MissedObjects(int64_t run_start_ms, std::shared_ptr<FailingObjects> memory = nullptr);

  // Records one object that was not imported for a reason of the whole
  // run; `err` says what kept it out.
  void Add(std::string const& key, int64_t last_modified_ms, std::string err) NIMB_EXCLUDES(mutex_);
  // Records one object whose own `request` failed with `err`.
  void AddFailed(Request request, std::string const& key, int64_t last_modified_ms, std::string err)
      NIMB_EXCLUDES(mutex_);
  // Records one `request` of an object that passed.
  void Passed(Request request) NIMB_EXCLUDES(mutex_);
  // Records that the object of `key` came in: the memory forgets it.
  void Imported(std::string const& key);

  // Ends the run: the objects whose failure the memory leaves out are left
  // out, but those of a kind of request that failed for every object of
  // the run, which are held back; the memory counts the run. Once only;
  // before it, only what Add() and the failures that stay held recorded
  // are counted.
  void Settle() NIMB_EXCLUDES(mutex_);

  // Whether any object is held back.
  bool Any() const NIMB_EXCLUDES(mutex_) { return Count() != 0; }
  // The number of objects held back.
  uint64_t Count() const NIMB_EXCLUDES(mutex_);

  // `filter_time`, or the oldest time held back (floored at 0) when that
  // is earlier: a run that lists objects modified at or after the result
  // lists every object held back again.
  uint64_t Cap(uint64_t filter_time) const NIMB_EXCLUDES(mutex_);

  // "key err=what" of the first objects held back (at most kKeysNamed),
  // joined by ", ".
  std::string FirstKeys() const NIMB_EXCLUDES(mutex_);

  // The number of objects left out, and "key err=what first_failed=ms
  // runs=n" of the first of them, joined by ", ".
  uint64_t LeftOutCount() const NIMB_EXCLUDES(mutex_);
  std::string FirstLeftOut() const NIMB_EXCLUDES(mutex_);

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  // A count of objects, the oldest time among them and the first of them
  // named.
  struct Named {
    uint64_t count = 0;
    int64_t oldest = kNone;
    std::vector<std::string> first;
    void Add(int64_t last_modified_ms, std::string text);
    void Take(Named const& other);
    std::string Text() const;
  };
  // The objects of one kind of request that the memory would leave out,
  // named as held and as left out.
  struct LeftOutCandidates {
    Named held;
    Named left_out;
  };

  const int64_t run_start_ms_;
  const std::shared_ptr<FailingObjects> memory_;
  const uint64_t run_;  // the memory's number of this run
  mutable Mutex mutex_;
  Named held_ NIMB_GUARDED_BY(mutex_);
  Named left_out_ NIMB_GUARDED_BY(mutex_);
  LeftOutCandidates candidates_[FailingObjects::kRequestKinds] NIMB_GUARDED_BY(mutex_);
  uint64_t passed_[FailingObjects::kRequestKinds] NIMB_GUARDED_BY(mutex_) = {};
  uint64_t failed_[FailingObjects::kRequestKinds] NIMB_GUARDED_BY(mutex_) = {};
  bool settled_ NIMB_GUARDED_BY(mutex_) = false;
};

}  // namespace s3link::importing
