// The map of standby groups: a 16-bit group id to the group's two member
// OSDs, guarded by its own reader-writer lock. Readers look one group up
// under the shared lock; writers hold the lock exclusively while they change
// `groups`.
#pragma once

#include <cstdint>
#include <map>

#include "cluster/mirror_mapper.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

class StandbyMapper {
 public:
  // The group's two members; 0/0 when the id names no group.
  OsdGroup Find(uint16_t group_id) const {
    ReaderLock lock(rwlock);
    return GroupMembers(groups, group_id);
  }

 private:
  mutable SharedMutex rwlock;

 public:
  std::map<uint16_t, OsdGroup> groups NIMB_GUARDED_BY(rwlock);
};
