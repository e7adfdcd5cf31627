// MirrorMapper: the in-memory map of one kind of mirror group (storage or
// metadata), from the 16-bit group id to its member pair, with the lookups
// by member, the changes (map, unmap, switch roles, replace the whole map
// from lists) and the switch-over snapshot, which is persisted together
// with the map.
//
// One exists per kind: the storage one is built with the OSD map and
// attached to the pool store; the metadata one is attached to the metadata
// capacity layers and the metadata node registry. `rwlock` guards the
// groups, the snapshot, the dirty flag and the local group id; other classes
// reach them through the operations below (a caller of the `...Unlocked`
// ones holds the lock through a ReadGuard or a WriteGuard).
//
// Lookups by member search the groups in ascending id order and the first
// group that holds the id decides, its master tested before its slave. Group
// id 0 never names a group; member id 0 means none.
//
// Lock order: a store that works on this map under its own lock takes that
// lock first. While holding its exclusive lock this map calls the capacity
// layers and the pool store, which never call back into it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/nimb_err.h"
#include "foundation/node_type.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

namespace etcd {
class ETCDClient;
}
class NodeCapacityPools;
class NodeStoreServers;
class OsdMapper;
class PoolStore;

// The member pair of one mirror group.
struct OsdGroup {
  uint16_t master_id = 0;
  uint16_t slave_id = 0;

  bool operator==(const OsdGroup&) const = default;
};

// The members of group `group_id` in `groups`; 0/0 when there is no such
// group. The caller holds the map's lock.
inline OsdGroup GroupMembers(const std::map<uint16_t, OsdGroup>& groups, uint16_t group_id) {
  auto it = groups.find(group_id);
  return it == groups.end() ? OsdGroup{} : it->second;
}

// A free group id among `used`: 1 when none is used; the largest used id
// plus 1 while that is below 65535; else 1 when 1 is free, or the id after
// the first gap of the ascending used ids; 0 when every id is used.
uint16_t GenerateMirrorGroupID(const std::list<uint16_t>* used);

class MirrorMapper {
 public:
  // Hold the map's lock shared or exclusively, for a caller of its
  // `...Unlocked` operations.
  using ReadGuard = OwnerReadGuard<MirrorMapper>;
  using WriteGuard = OwnerWriteGuard<MirrorMapper>;

  MirrorMapper(OsdMapper* osd_mapper, std::shared_ptr<etcd::ETCDClient> etcd_client);
  explicit MirrorMapper(std::shared_ptr<etcd::ETCDClient> etcd_client = nullptr);
  MirrorMapper(const MirrorMapper&) = delete;
  MirrorMapper& operator=(const MirrorMapper&) = delete;

  void AttachMdsCapacityLayers(NodeCapacityPools* layers);
  void AttachNodeStore(NodeStoreServers* nodes);
  void AttachPoolStore(PoolStore* pools);

  // The first group that holds `id`, 0 when none; `is_master` tells whether
  // id is that group's master (false also when it is in no group).
  uint16_t group_id(uint16_t id) const;
  uint16_t group_id(uint16_t id, bool* is_master) const;
  uint16_t GetGroupIDUnlocked(uint16_t id, bool* is_master) const NIMB_REQUIRES_SHARED(rwlock);
  // The other member of id's group (0 when id is in no group); `is_master`
  // (may be null) tells whether id is the master.
  uint16_t peer_osd_id(uint16_t id, bool* is_master) const;
  // 1 when id is a master, 2 when a slave, 0 when in no group.
  int peer_state(uint16_t id) const;
  // The same within the one group `group` (0 for an unknown group).
  int peer_state(uint16_t id, uint16_t group) const;
  // As peer_state(id), with `peer` set to the other member when id is in a
  // group (left alone otherwise).
  int peer_state(uint16_t id, uint16_t* peer) const;
  // The current master of the group, 0 when the group is unknown.
  uint16_t master_id(uint16_t group) const;
  // The group's two members; 0/0 when the id names no group.
  OsdGroup Find(uint16_t group_id) const;
  // The group's two members; empty when the map does not hold the group.
  std::optional<OsdGroup> LookUpGroup(uint16_t group_id) const;

  // Append one entry per group in ascending id order to parallel lists.
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<OsdGroup>& out) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<OsdGroup>& out) const
      NIMB_REQUIRES_SHARED(rwlock);
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                         std::list<uint16_t>& slaves) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves) const NIMB_REQUIRES_SHARED(rwlock);
  // Master -> group and slave -> group; a key already present keeps its
  // value.
  void getMappingAsMap(std::map<uint16_t, uint16_t>& master_to_group,
                       std::map<uint16_t, uint16_t>& slave_to_group) const;

  // A free group id among `groups`; the caller holds the lock.
  uint16_t GenerateID() const NIMB_REQUIRES_SHARED(rwlock);
  // Maps (or re-maps) a group. Group id 0 takes a free id, written to
  // `out_group_id` when given. AlreadyExist for a known id without
  // `allow_existing`, InvalidArgument for equal members, UnknownOsd /
  // UknownNode for members the OSD map / node registry do not know, InUse
  // for members of other groups, QuantityExceeded when no id is free.
  NimbErr MapGroup(uint16_t group_id, uint16_t master_id, uint16_t slave_id, uint32_t local_node_id,
                   bool allow_existing, uint16_t* out_group_id);
  // Removes a group; true when it existed.
  bool UnmapGroup(uint16_t group_id, uint32_t local_node_id);
  // Swaps the roles of the group's members; the caller holds the lock
  // exclusively.
  void switchover(uint16_t group_id) NIMB_REQUIRES(rwlock);
  // Puts `fresh` in place of the groups (the previous ones end in `fresh`),
  // takes `local_group` as the local group id unless it is 0, and marks the
  // map dirty; the caller holds the lock exclusively.
  void ReplaceGroupsUnlocked(std::map<uint16_t, OsdGroup>& fresh, uint16_t local_group)
      NIMB_REQUIRES(rwlock);
  // Replace the whole map by parallel lists (`ids` drives the walk, a
  // repeated id takes the later pair). `promoted` receives the ids of
  // `check_ids` that were a group's slave and now are its master; a null
  // `check_ids` checks none.
  void SyncGroupsFromLists(std::list<uint16_t>& ids, std::list<OsdGroup>& pairs,
                           uint32_t local_node_id, const std::list<uint16_t>* check_ids,
                           std::list<uint16_t>& promoted);
  void SyncGroupsFromLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                           std::list<uint16_t>& slaves, uint32_t local_node_id,
                           const std::list<uint16_t>* check_ids, std::list<uint16_t>& promoted);

  // Persistence in etcd (mirror_mapper_etcd.cpp). Each operation holds the
  // exclusive lock for its whole run, etcd calls included. Node type mds
  // keeps the metadata groups, oss the storage groups and the switch-over
  // snapshot; InternalError without an etcd client.
  // Writes `groups`; clears `dirty` on success, and for a node type without
  // groups (nothing written).
  NimbErr SaveToETCD(NodeType node_type);
  // Replaces `groups` by the stored value (moving a value found only under
  // the older key to the current key); DontExist when neither key exists.
  NimbErr LoadFromETCD(NodeType node_type);
  // Writes and adopts the snapshot: the groups whose decimal ids are listed
  // in the comma-separated `switch_ids` with their roles switched, the
  // others as they are; `groups` keeps its roles.
  NimbErr SaveSnapshotToETCD(NodeType node_type, std::string& switch_ids);
  NimbErr LoadSnapshotFromETCD(NodeType node_type);
  // Replaces `snapshot` by stored entries; the caller holds the lock
  // exclusively.
  void SyncSnapshotUnlocked(std::map<std::string, std::string>& entries) NIMB_REQUIRES(rwlock);
  // Append the snapshot's entries in ascending group-id order.
  void GetSnapshotMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves) const;
  void GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                         std::list<uint16_t>& slaves) const
      NIMB_REQUIRES_SHARED(rwlock);

  std::shared_ptr<etcd::ETCDClient> etcd_client;  // for the persistence
  OsdMapper* osd_mapper = nullptr;
  NodeCapacityPools* capacity_layers = nullptr;
  PoolStore* pool_store = nullptr;
  NodeStoreServers* node_store = nullptr;

 private:
  friend ReadGuard;
  friend WriteGuard;
  SharedMutex& guarded_lock() const NIMB_RETURN_CAPABILITY(rwlock) { return rwlock; }

  mutable SharedMutex rwlock;

 public:
  std::map<uint16_t, OsdGroup> groups NIMB_GUARDED_BY(rwlock);
  // the switch-over snapshot
  std::map<uint16_t, OsdGroup> snapshot NIMB_GUARDED_BY(rwlock);
  // cleared only by a successful save
  bool dirty NIMB_GUARDED_BY(rwlock) = false;
  // the group of the local node, 0 = none
  uint16_t local_group_id NIMB_GUARDED_BY(rwlock) = 0;

 private:
  // True when `group_id` is taken and a new map entry may not reuse it.
  bool IdTakenUnlocked(uint16_t group_id, bool allow_existing) const NIMB_REQUIRES_SHARED(rwlock);
  // The first group holding `id` in `map` (0 when none), and whether as
  // master.
  static uint16_t FindGroup(const std::map<uint16_t, OsdGroup>& map, uint16_t id, bool* is_master);
  // Appends one entry per group of `map` in ascending id order.
  static void AppendAsLists(const std::map<uint16_t, OsdGroup>& map, std::list<uint16_t>& ids,
                            std::list<uint16_t>& masters, std::list<uint16_t>& slaves);
  void SyncGroups(std::list<uint16_t>& ids, std::list<OsdGroup>& pairs, uint32_t local_node_id,
                  const std::list<uint16_t>& check_ids, std::list<uint16_t>& promoted);
};
