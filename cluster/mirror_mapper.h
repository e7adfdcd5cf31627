// MirrorMapper: the in-memory map of one kind of mirror group (storage or
// metadata), from the 16-bit group id to its member pair. One exists per
// kind; its users share it by pointer and read it under `rwlock`. The
// lookups by member, the changes and the persistence join this map with the
// mirror-group store; what is here is the map itself and the switch of
// roles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

namespace etcd {
class ETCDClient;
}

// The member pair of one mirror group.
struct OsdGroup {
  uint16_t master_id = 0;
  uint16_t slave_id = 0;
};

class MirrorMapper {
 public:
  explicit MirrorMapper(std::shared_ptr<etcd::ETCDClient> etcd_client = nullptr)
      : etcd_client(std::move(etcd_client)) {}

  // The current master of the group under the shared lock; 0 when the group
  // is unknown (group id 0 never names a group).
  uint16_t master_id(uint16_t group_id) const;

  // Swaps the roles of the group's members; the caller holds `rwlock`
  // exclusively. An unknown group is left alone.
  void switchover(uint16_t group_id);

  std::shared_ptr<etcd::ETCDClient> etcd_client;
  mutable std::shared_mutex rwlock;  // guards everything below
  std::map<uint16_t, OsdGroup> groups;
  bool dirty = false;
};
