// s3link::importing::FailingObjects: what a node remembers, across the
// import runs of one link, of the objects that keep failing: per key, the
// start of the first run it failed in, the start of the last one, and the
// number of runs it failed in. An object that first failed over a day ago
// and has failed in kRunsLeftOut runs or more is left out of the runs'
// hold-back (MissedObjects), so that one object that never passes does not
// make every later run list everything written after it again.
//
// The memory lives as long as the node's link operations: a node that
// restarts forgets every key, and holds them back again for a day. It
// holds at most `max_keys` keys; a key that finds it full is not
// remembered (its run holds it back as any other failure) until a later
// run finds room. A key is forgotten when it comes in, or kForgetMs after
// the last run it failed in.
//
// A run counts only when it ends: its failures are recorded as it goes
// (Fail), and EndRun makes them count, except the failures of a kind of
// request (every HEAD, or every preload) that failed for every object of
// the run: such a run is the node's or the store's failure (credentials
// revoked, a store-wide outage), not the objects', and counts for none of
// them. A run that never ends (a failed run) counts for none either.
//
// Keys are chosen by whoever writes to the bucket, so they are kept in an
// ordered map: no hash of them exists for anyone to aim at.
//
// FailingObjectsByLink is the node's memory of every link, owned jointly
// by the link operations and by the runs that use one link's memory. Both
// classes are used from any number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

namespace s3link::importing {

class FailingObjects {
 public:
  // The requests of a run whose failures count, by kind.
  enum class Request : uint8_t { Head = 0, Preload = 1 };
  static constexpr size_t kRequestKinds = 2;

  static constexpr size_t kMaxKeys = 10000;
  static constexpr int64_t kDayMs = 24 * 3600 * 1000;
  // How long after the last run a key failed in it is forgotten.
  static constexpr int64_t kForgetMs = 7 * kDayMs;
  // The failed runs, this one included, after which an object that first
  // failed over kDayMs ago is left out.
  static constexpr uint32_t kRunsLeftOut = 3;

  // What the memory knows of a key that failed in the run in progress.
  struct Failure {
    bool remembered = false;  // false: the memory was full
    int64_t first_ms = 0;     // the start of the first run it failed in
    uint32_t runs = 0;        // the runs it failed in, this one included
    // Whether the run that started at `run_start_ms` leaves it out.
    bool LeftOut(int64_t run_start_ms) const {
      return remembered && runs >= kRunsLeftOut && run_start_ms - first_ms > kDayMs;
    }
  };

  explicit FailingObjects(size_t max_keys = kMaxKeys) : max_keys_(max_keys) {}
  FailingObjects(FailingObjects const&) = delete;
  FailingObjects& operator=(FailingObjects const&) = delete;

  // Starts a run at `run_start_ms` (the clock of the node's runs) and
  // returns its number: forgets the keys whose last failed run started
  // over kForgetMs before, and what runs that never ended recorded.
  uint64_t BeginRun(int64_t run_start_ms) NIMB_EXCLUDES(mutex_);
  // Records that `key` failed its `request` in run `run`, which started at
  // `run_start_ms`; a key not remembered yet is remembered as first failed
  // then, when there is room.
  Failure Fail(uint64_t run, int64_t run_start_ms, std::string const& key, Request request)
      NIMB_EXCLUDES(mutex_);
  // Forgets `key`: its object came in.
  void Forget(std::string const& key) NIMB_EXCLUDES(mutex_);
  // Ends run `run`: each key it recorded has failed in one run more, but
  // those whose kind of request failed for every object of the run
  // (`every_failed`, indexed by Request), whose record of the run is
  // dropped (a key first recorded by it is not remembered).
  void EndRun(uint64_t run, int64_t run_start_ms, bool const (&every_failed)[kRequestKinds])
      NIMB_EXCLUDES(mutex_);

  // The number of keys remembered.
  size_t size() const NIMB_EXCLUDES(mutex_);

 private:
  struct Entry {
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    uint32_t runs = 0;  // ended runs it failed in
    // The run in progress that it failed in (0: none), and how.
    uint64_t pending_run = 0;
    Request pending_request = Request::Head;
  };

  const size_t max_keys_;
  // keys_.size(), read without the lock so that a run whose objects come
  // in asks nothing of an empty memory.
  std::atomic<size_t> size_{0};
  mutable Mutex mutex_;
  uint64_t runs_begun_ NIMB_GUARDED_BY(mutex_) = 0;
  std::map<std::string, Entry, std::less<>> keys_ NIMB_GUARDED_BY(mutex_);
};

class FailingObjectsByLink {
 public:
  // The memory of link `link_id`, made empty on its first use.
  std::shared_ptr<FailingObjects> Of(uint32_t link_id) NIMB_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::map<uint32_t, std::shared_ptr<FailingObjects>> links_ NIMB_GUARDED_BY(mutex_);
};

}  // namespace s3link::importing
