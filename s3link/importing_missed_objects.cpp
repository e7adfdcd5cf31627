/*
 * Keeps the tallies of objects held back and left out, fed from the stage threads and read once
 * the run is over. Add() holds an object at once, while a failure that the memory would leave out
 * waits as a candidate until Settle() moves it to one side or the other. The memory is called with
 * mutex_ released.
 */
#include "s3link/importing_missed_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "s3link/importing_control.h"
#include "s3link/importing_object_file.h"

namespace s3link::importing {

void MissedObjects::Named::Add(int64_t last_modified_ms, std::string text) {
  ++count;
  oldest = std::min(oldest, last_modified_ms);
  if (first.size() < kKeysNamed) first.push_back(std::move(text));
}

// The count takes in all of the other tally, the names only what room is left: 8 names and 5 more
// give 10.
void MissedObjects::Named::Take(Named const& other) {
  count += other.count;
  oldest = std::min(oldest, other.oldest);
  for (std::string const& named : other.first) {
    if (first.size() == kKeysNamed) break;
    first.push_back(named);
  }
}

std::string MissedObjects::Named::Text() const {
  std::string out;
  for (std::string const& named : first) {
    if (!out.empty()) out += ", ";
    out += named;
  }
  return out;
}

MissedObjects::MissedObjects() : MissedObjects(ClockMs()) {}

MissedObjects::MissedObjects(int64_t run_start_ms, std::shared_ptr<FailingObjects> memory)
    : run_start_ms_(run_start_ms),
      memory_(std::move(memory)),
      run_(memory_ ? memory_->BeginRun(run_start_ms) : 0) {}

void MissedObjects::Add(std::string const& key, int64_t last_modified_ms, std::string err) {
  MutexLock lock(mutex_);
  held_.Add(last_modified_ms, KeyLogText(key) + " err=" + std::move(err));
}

void MissedObjects::AddFailed(Request request, std::string const& key, int64_t last_modified_ms,
                              std::string err) {
  FailingObjects::Failure failure;
  if (memory_) failure = memory_->Fail(run_, run_start_ms_, key, request);
  std::string named = KeyLogText(key) + " err=" + std::move(err);
  MutexLock lock(mutex_);
  ++failed_[static_cast<size_t>(request)];
  if (!failure.LeftOut(run_start_ms_)) {
    held_.Add(last_modified_ms, std::move(named));
    return;
  }
  // Both texts are kept, because only Settle() knows which tally the object joins.
  LeftOutCandidates& c = candidates_[static_cast<size_t>(request)];
  c.left_out.Add(last_modified_ms,
                 fmt::format("{} first_failed={} runs={}", named, failure.first_ms, failure.runs));
  c.held.Add(last_modified_ms, std::move(named));
}

void MissedObjects::Passed(Request request) {
  MutexLock lock(mutex_);
  ++passed_[static_cast<size_t>(request)];
}

void MissedObjects::Imported(std::string const& key) {
  if (memory_) memory_->Forget(key);
}

void MissedObjects::Settle() {
  bool every_failed[FailingObjects::kRequestKinds] = {};
  {
    MutexLock lock(mutex_);
    // A second call must neither add the candidates twice nor end the memory's run twice.
    if (settled_) return;
    settled_ = true;
    for (size_t k = 0; k < FailingObjects::kRequestKinds; ++k) {
      // Judged for each kind of request: 3 failed and none passed holds the candidates back; 3
      // failed and 1 passed leaves them out.
      every_failed[k] = failed_[k] != 0 && passed_[k] == 0;
      LeftOutCandidates const& c = candidates_[k];
      if (every_failed[k]) {
        held_.Take(c.held);
      } else {
        left_out_.Take(c.left_out);
      }
    }
  }
  if (memory_) memory_->EndRun(run_, run_start_ms_, every_failed);
}

uint64_t MissedObjects::Count() const {
  MutexLock lock(mutex_);
  return held_.count;
}

uint64_t MissedObjects::Cap(uint64_t filter_time) const {
  MutexLock lock(mutex_);
  if (held_.count == 0) return filter_time;
  // Floored before the cast, as a negative time would turn into a huge unsigned one and cap
  // nothing. With a filter time of 9000 and an oldest of 7000 the result is 7000.
  return std::min(filter_time, static_cast<uint64_t>(std::max<int64_t>(held_.oldest, 0)));
}

std::string MissedObjects::FirstKeys() const {
  MutexLock lock(mutex_);
  return held_.Text();
}

uint64_t MissedObjects::LeftOutCount() const {
  MutexLock lock(mutex_);
  return left_out_.count;
}

std::string MissedObjects::FirstLeftOut() const {
  MutexLock lock(mutex_);
  return left_out_.Text();
}

}  // namespace s3link::importing
