#include "s3link/importing_missed_objects.h"

#include <algorithm>
#include <utility>

#include "s3link/importing_object_file.h"

namespace s3link::importing {

void MissedObjects::Add(std::string const& key, int64_t last_modified_ms, std::string err) {
  MutexLock lock(mutex_);
  oldest_ = std::min(oldest_, last_modified_ms);
  ++count_;
  if (first_.size() < kKeysNamed) first_.push_back(KeyLogText(key) + " err=" + std::move(err));
}

uint64_t MissedObjects::Count() const {
  MutexLock lock(mutex_);
  return count_;
}

uint64_t MissedObjects::Cap(uint64_t filter_time) const {
  MutexLock lock(mutex_);
  if (count_ == 0) return filter_time;
  return std::min(filter_time, static_cast<uint64_t>(std::max<int64_t>(oldest_, 0)));
}

std::string MissedObjects::FirstKeys() const {
  MutexLock lock(mutex_);
  std::string out;
  for (std::string const& named : first_) {
    if (!out.empty()) out += ", ";
    out += named;
  }
  return out;
}

}  // namespace s3link::importing
