#include "s3link/importing_missed_objects.h"

#include <algorithm>
#include <utility>

#include "s3link/importing_control.h"
#include "s3link/importing_object_file.h"

namespace s3link::importing {

void MissedObjects::Named::Add(std::string const& key, std::string err) {
  ++count;
  if (first.size() < kKeysNamed) first.push_back(KeyLogText(key) + " err=" + std::move(err));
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

void MissedObjects::Add(std::string const& key, int64_t last_modified_ms, std::string err) {
  MutexLock lock(mutex_);
  oldest_ = std::min(oldest_, last_modified_ms);
  held_.Add(key, std::move(err));
}

void MissedObjects::AddRefused(std::string const& key, int64_t last_modified_ms, std::string err) {
  if (last_modified_ms >= run_start_ms_ - kRefusedHeldMs) {
    Add(key, last_modified_ms, std::move(err));
    return;
  }
  MutexLock lock(mutex_);
  left_out_.Add(key, std::move(err));
}

uint64_t MissedObjects::Count() const {
  MutexLock lock(mutex_);
  return held_.count;
}

uint64_t MissedObjects::Cap(uint64_t filter_time) const {
  MutexLock lock(mutex_);
  if (held_.count == 0) return filter_time;
  return std::min(filter_time, static_cast<uint64_t>(std::max<int64_t>(oldest_, 0)));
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
