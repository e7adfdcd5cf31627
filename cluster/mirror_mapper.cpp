#include "cluster/mirror_mapper.h"

#include <mutex>
#include <utility>

uint16_t MirrorMapper::master_id(uint16_t group_id) const {
  std::shared_lock lock(rwlock);
  auto it = groups.find(group_id);
  return it == groups.end() ? 0 : it->second.master_id;
}

void MirrorMapper::switchover(uint16_t group_id) {
  auto it = groups.find(group_id);
  if (it == groups.end()) return;
  std::swap(it->second.master_id, it->second.slave_id);
  dirty = true;
}
