/*
 * Holds the failing keys of each link in a mutex-guarded map, where a run's failures stay
 * provisional until it ends. BeginRun issues the number that Fail stamps on entries and EndRun
 * matches, so they are called in that order. Changes to the map refresh size_ under the same lock.
 */
#include "s3link/importing_failing_objects.h"

#include <iterator>

namespace s3link::importing {

uint64_t FailingObjects::BeginRun(int64_t run_start_ms) {
  MutexLock lock(mutex_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    Entry& e = it->second;
    e.pending_run = 0;
    // Zero runs here means only a run that never ended recorded the key.
    const bool forgotten = e.runs == 0 || run_start_ms - e.last_ms > kForgetMs;
    it = forgotten ? keys_.erase(it) : std::next(it);
  }
  size_.store(keys_.size());
  // Numbers start at 1, as 0 marks an entry without a pending run.
  return ++runs_begun_;
}

FailingObjects::Failure FailingObjects::Fail(uint64_t run, int64_t run_start_ms,
                                             std::string const& key, Request request) {
  MutexLock lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= max_keys_) return Failure{};
    Entry fresh;
    fresh.first_ms = run_start_ms;
    fresh.last_ms = run_start_ms;
    it = keys_.emplace(key, fresh).first;
    size_.store(keys_.size());
  }
  Entry& e = it->second;
  e.pending_run = run;
  e.pending_request = request;
  // The stored count waits for EndRun, so failing twice in one run still adds one.
  return Failure{true, e.first_ms, e.runs + 1};
}

void FailingObjects::Forget(std::string const& key) {
  if (size_.load() == 0) return;
  MutexLock lock(mutex_);
  keys_.erase(key);
  size_.store(keys_.size());
}

void FailingObjects::EndRun(uint64_t run, int64_t run_start_ms,
                            bool const (&every_failed)[kRequestKinds]) {
  MutexLock lock(mutex_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    Entry& e = it->second;
    if (e.pending_run != run) {
      ++it;
      continue;
    }
    e.pending_run = 0;
    if (every_failed[static_cast<size_t>(e.pending_request)]) {
      // An older key keeps its count and last_ms, so its forgetting is not postponed.
      it = e.runs == 0 ? keys_.erase(it) : std::next(it);
      continue;
    }
    ++e.runs;
    e.last_ms = run_start_ms;
    ++it;
  }
  size_.store(keys_.size());
}

size_t FailingObjects::size() const {
  MutexLock lock(mutex_);
  return keys_.size();
}

std::shared_ptr<FailingObjects> FailingObjectsByLink::Of(uint32_t link_id) {
  MutexLock lock(mutex_);
  // A reference, so the assignment below fills the map's own slot.
  std::shared_ptr<FailingObjects>& memory = links_[link_id];
  if (!memory) memory = std::make_shared<FailingObjects>();
  return memory;
}

}  // namespace s3link::importing
