/*
 * Keeps mirror groups in one ordered map and answers who pairs with whom by scanning it under a
 * shared lock. MapGroup and UnmapGroup change single groups and pass the change on to whichever
 * capacity layers and pool store are attached, while the exclusive lock is still held. SyncGroups
 * instead builds a whole new map off to the side and swaps it in. Each change to the groups also
 * sets the dirty flag, and several of them keep the local node's group id in step.
 */
#include "cluster/mirror_mapper.h"

#include <iterator>
#include <set>
#include <utility>

#include "cluster/node_capacity_pools.h"
#include "cluster/node_store_servers.h"
#include "cluster/osd_mapper.h"
#include "cluster/pool_store.h"
#include "foundation/logger.h"

// Copying the ids into a set sorts them and drops duplicates, so the list may come in any order.
uint16_t GenerateMirrorGroupID(const std::list<uint16_t>* used) {
  if (used == nullptr || used->empty()) return 1;
  const std::set<uint16_t> ids(used->begin(), used->end());
  const uint16_t largest = *ids.rbegin();
  // Gaps are ignored while there is room at the top: used ids 1, 2 and 5 give 6, not 3.
  if (largest < 65535) return static_cast<uint16_t>(largest + 1);
  if (*ids.begin() > 1) return 1;
  // At least two ids exist here, since the smallest is 0 or 1 and the largest is 65535, so the
  // first `next` is valid. With 1, 2, 5 and 65535 the pair 1, 2 has no gap, and the pair 2, 5
  // gives 3.
  for (auto it = ids.begin(), next = std::next(it); next != ids.end(); ++it, ++next) {
    if (uint32_t{*it} + 1 < uint32_t{*next}) return static_cast<uint16_t>(*it + 1);
  }
  return 0;
}

MirrorMapper::MirrorMapper(OsdMapper* osds, std::shared_ptr<etcd::ETCDClient> client)
    : etcd_client(std::move(client)), osd_mapper(osds) {}

// Leaves `osd_mapper` null, which makes MapGroup check members against the node store, if one is
// attached.
MirrorMapper::MirrorMapper(std::shared_ptr<etcd::ETCDClient> client)
    : etcd_client(std::move(client)) {}

// Like the two attach methods below, stores a raw pointer that this class never deletes, so the
// object must outlive its use here. The lock is needed because MapGroup and UnmapGroup read these
// pointers under it.
void MirrorMapper::AttachMdsCapacityLayers(NodeCapacityPools* layers) {
  WriterLock lock(rwlock);
  capacity_layers = layers;
}

void MirrorMapper::AttachNodeStore(NodeStoreServers* nodes) {
  WriterLock lock(rwlock);
  node_store = nodes;
}

void MirrorMapper::AttachPoolStore(PoolStore* pools) {
  WriterLock lock(rwlock);
  pool_store = pools;
}

// A linear scan, since the map is keyed by group and not by member. `is_master` is written on a
// miss too, so callers need not preset it.
uint16_t MirrorMapper::FindGroup(const std::map<uint16_t, OsdGroup>& map, uint16_t id,
                                 bool* is_master) {
  bool master = false;
  uint16_t found = 0;
  for (const auto& [gid, group] : map) {
    if (group.master_id == id) {
      master = true;
      found = gid;
      break;
    }
    if (group.slave_id == id) {
      found = gid;
      break;
    }
  }
  if (is_master != nullptr) *is_master = master;
  return found;
}

uint16_t MirrorMapper::group_id(uint16_t id) const {
  ReaderLock lock(rwlock);
  return FindGroup(groups, id, nullptr);
}

uint16_t MirrorMapper::group_id(uint16_t id, bool* is_master) const {
  ReaderLock lock(rwlock);
  return FindGroup(groups, id, is_master);
}

uint16_t MirrorMapper::GetGroupIDUnlocked(uint16_t id, bool* is_master) const {
  return FindGroup(groups, id, is_master);
}

uint16_t MirrorMapper::peer_osd_id(uint16_t id, bool* is_master) const {
  ReaderLock lock(rwlock);
  bool master = false;
  const uint16_t gid = FindGroup(groups, id, &master);
  if (is_master != nullptr) *is_master = master;
  if (gid == 0) return 0;
  // `at` cannot throw: the id was just found in the same map and the lock has been held since.
  const OsdGroup& group = groups.at(gid);
  return master ? group.slave_id : group.master_id;
}

int MirrorMapper::peer_state(uint16_t id) const {
  ReaderLock lock(rwlock);
  bool master = false;
  if (FindGroup(groups, id, &master) == 0) return 0;
  return master ? 1 : 2;
}

// Looks the group up by key instead of scanning, so it can differ from the one-argument form when
// an id sits in several groups.
int MirrorMapper::peer_state(uint16_t id, uint16_t group) const {
  ReaderLock lock(rwlock);
  auto it = groups.find(group);
  if (it == groups.end()) return 0;
  if (it->second.master_id == id) return 1;
  if (it->second.slave_id == id) return 2;
  return 0;
}

// `peer` must not be null once the id is in a group, because it is then written without a check.
int MirrorMapper::peer_state(uint16_t id, uint16_t* peer) const {
  ReaderLock lock(rwlock);
  bool master = false;
  const uint16_t gid = FindGroup(groups, id, &master);
  if (gid == 0) return 0;
  const OsdGroup& group = groups.at(gid);
  *peer = master ? group.slave_id : group.master_id;
  return master ? 1 : 2;
}

uint16_t MirrorMapper::master_id(uint16_t group) const { return Find(group).master_id; }

OsdGroup MirrorMapper::Find(uint16_t group_id) const {
  ReaderLock lock(rwlock);
  return GroupMembers(groups, group_id);
}

std::optional<OsdGroup> MirrorMapper::LookUpGroup(uint16_t group_id) const {
  ReaderLock lock(rwlock);
  auto it = groups.find(group_id);
  if (it == groups.end()) return std::nullopt;
  return it->second;
}

// The output lists are not cleared first, so a caller wanting just this map's content passes empty
// ones.
void MirrorMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<OsdGroup>& out) const {
  ReaderLock lock(rwlock);
  GetMappingAsListsUnlocked(ids, out);
}

void MirrorMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                             std::list<OsdGroup>& out) const {
  for (const auto& [gid, group] : groups) {
    ids.push_back(gid);
    out.push_back(group);
  }
}

void MirrorMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                     std::list<uint16_t>& slaves) const {
  ReaderLock lock(rwlock);
  GetMappingAsListsUnlocked(ids, masters, slaves);
}

void MirrorMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                             std::list<uint16_t>& slaves) const {
  AppendAsLists(groups, ids, masters, slaves);
}

void MirrorMapper::AppendAsLists(const std::map<uint16_t, OsdGroup>& map, std::list<uint16_t>& ids,
                                 std::list<uint16_t>& masters, std::list<uint16_t>& slaves) {
  for (const auto& [gid, group] : map) {
    ids.push_back(gid);
    masters.push_back(group.master_id);
    slaves.push_back(group.slave_id);
  }
}

// The walk is ascending and `emplace` does not overwrite: if 7 were master of groups 2 and 5, an
// initially empty map would get 7 -> 2, the same group FindGroup reports.
void MirrorMapper::getMappingAsMap(std::map<uint16_t, uint16_t>& master_to_group,
                                   std::map<uint16_t, uint16_t>& slave_to_group) const {
  ReaderLock lock(rwlock);
  for (const auto& [gid, group] : groups) {
    master_to_group.emplace(group.master_id, gid);
    slave_to_group.emplace(group.slave_id, gid);
  }
}

// Id 0 is never taken, because in MapGroup it asks for a new id.
bool MirrorMapper::IdTakenUnlocked(uint16_t group_id, bool allow_existing) const {
  return group_id != 0 && !allow_existing && groups.count(group_id) != 0;
}

uint16_t MirrorMapper::GenerateID() const {
  std::list<uint16_t> used;
  for (const auto& entry : groups) used.push_back(entry.first);
  return GenerateMirrorGroupID(&used);
}

// Works in three steps: an early refusal, member checks with this map's lock released, then the
// conflict checks and the change under the exclusive lock. A refusal leaves the map and
// `out_group_id` untouched.
NimbErr MirrorMapper::MapGroup(uint16_t group_id, uint16_t master_id, uint16_t slave_id,
                               uint32_t local_node_id, bool allow_existing,
                               uint16_t* out_group_id) {
  {
    ReaderLock lock(rwlock);
    if (IdTakenUnlocked(group_id, allow_existing)) return NimbErr::AlreadyExist;
  }
  // Member 0 means none: a group needs two real, different members.
  if (master_id == slave_id || master_id == 0 || slave_id == 0) return NimbErr::InvalidArgument;

  // Members are validated outside this map's lock; the OSD map and the
  // registry take their own.
  OsdMapper* osds = nullptr;
  // The pointers are copied under the lock so that they can be used after it is released.
  NodeStoreServers* nodes = nullptr;
  {
    ReaderLock lock(rwlock);
    osds = osd_mapper;
    nodes = node_store;
  }
  // The OSD map takes precedence over the node store; with neither attached, the members'
  // existence is not checked.
  if (osds != nullptr) {
    if (!osds->HasOsd(master_id) || !osds->HasOsd(slave_id)) return NimbErr::UnknownOsd;
  } else if (nodes != nullptr) {
    if (nodes->RefNode(master_id) == nullptr || nodes->RefNode(slave_id) == nullptr) {
      return NimbErr::UknownNode;
    }
  }

  WriterLock lock(rwlock);
  // Repeated because another thread may have mapped this id while no lock was held.
  if (IdTakenUnlocked(group_id, allow_existing)) return NimbErr::AlreadyExist;
  const uint16_t g1 = FindGroup(groups, master_id, nullptr);
  const uint16_t g2 = FindGroup(groups, slave_id, nullptr);
  // With group id 0 this refuses a master that is in any group, as no found id equals 0.
  if (g1 != 0 && g1 != group_id) return NimbErr::InUse;
  // The slave may already be in this group only if the master is too. If group 3 holds master 10
  // and slave 11, re-mapping it to 11/10 or 10/12 passes, but 12/11 gives InUse since 12 is in no
  // group.
  if (g2 != 0 && (g2 != group_id || g1 == 0)) return NimbErr::InUse;

  if (group_id == 0) {
    // Chosen under the same exclusive lock that covers the insert, so two callers cannot receive
    // the same id.
    group_id = GenerateID();
    if (group_id == 0) return NimbErr::QuantityExceeded;
  }
  if (out_group_id != nullptr) *out_group_id = group_id;
  // Inserts a new group or overwrites the pair of an existing one.
  groups[group_id] = OsdGroup{master_id, slave_id};

  if (capacity_layers != nullptr) capacity_layers->AddIfNotExists(group_id, CapacityPoolType::Low);
  if (pool_store != nullptr) {
    // The group joins the pool that its master belongs to; the slave's pool is not consulted.
    std::shared_ptr<Pool> pool = pool_store->GetPoolByOsdId(master_id);
    if (pool != nullptr) {
      pool_store->AddGroup(group_id, pool->GetId(), false);
    } else {
      NIMB_LOG(LogTopic::mirroring, kLogFatal,
               "Master osd of mirror group is not in a pool, group_id={}, master_osd_id={}",
               group_id, master_id);
    }
  }
  if (local_node_id != 0 && (local_node_id == master_id || local_node_id == slave_id)) {
    local_group_id = group_id;
  }
  dirty = true;
  return NimbErr::OK;
}

bool MirrorMapper::UnmapGroup(uint16_t group_id, uint32_t local_node_id) {
  WriterLock lock(rwlock);
  auto it = groups.find(group_id);
  if (it == groups.end()) return false;
  // Must run before the erase, which invalidates `it`.
  if (local_group_id != 0 &&
      (it->second.master_id == local_node_id || it->second.slave_id == local_node_id)) {
    local_group_id = 0;
  }
  groups.erase(it);
  dirty = true;
  if (capacity_layers != nullptr) capacity_layers->remove(group_id);
  if (pool_store != nullptr) pool_store->RmGroup(group_id);
  return true;
}

void MirrorMapper::ReplaceGroupsUnlocked(std::map<uint16_t, OsdGroup>& fresh,
                                         uint16_t local_group) {
  // Swapping avoids copying the groups and leaves the old ones with the caller, who decides when
  // to free them.
  groups.swap(fresh);
  if (local_group != 0) local_group_id = local_group;
  dirty = true;
}

void MirrorMapper::switchover(uint16_t group_id) {
  auto it = groups.find(group_id);
  if (it == groups.end()) {
    NIMB_LOG(LogTopic::states, kLogErr, "Unknown mirror group. group_id={}", group_id);
    return;
  }
  // Logged before the swap, so the current slave is printed as the new master.
  NIMB_LOG(LogTopic::states, kLogWarn,
           "Switching mirror group. group_id={}, new_master={}, new_slave={}", group_id,
           it->second.slave_id, it->second.master_id);
  std::swap(it->second.master_id, it->second.slave_id);
  dirty = true;
}

void MirrorMapper::SyncGroupsFromLists(std::list<uint16_t>& ids, std::list<OsdGroup>& pairs,
                                       uint32_t local_node_id, const std::list<uint16_t>* check_ids,
                                       std::list<uint16_t>& promoted) {
  // One shared empty list lets a null `check_ids` bind to a reference without building a list on
  // each call.
  static const std::list<uint16_t> kNoIds;
  SyncGroups(ids, pairs, local_node_id, check_ids != nullptr ? *check_ids : kNoIds, promoted);
}

void MirrorMapper::SyncGroupsFromLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                       std::list<uint16_t>& slaves, uint32_t local_node_id,
                                       const std::list<uint16_t>* check_ids,
                                       std::list<uint16_t>& promoted) {
  std::list<OsdGroup> pairs;
  // Stops at the shorter list: three masters and two slaves give two pairs, and SyncGroups then
  // ignores ids that have no pair.
  for (auto m = masters.begin(), s = slaves.begin(); m != masters.end() && s != slaves.end();
       ++m, ++s) {
    pairs.push_back(OsdGroup{*m, *s});
  }
  SyncGroupsFromLists(ids, pairs, local_node_id, check_ids, promoted);
}

// Takes the lock shared to detect promotions and exclusively just for the swap, so readers are not
// blocked while the new map is built.
void MirrorMapper::SyncGroups(std::list<uint16_t>& ids, std::list<OsdGroup>& pairs,
                              uint32_t local_node_id, const std::list<uint16_t>& check_ids,
                              std::list<uint16_t>& promoted) {
  std::map<uint16_t, OsdGroup> fresh;
  uint16_t local_group = 0;
  const std::set<uint16_t> checked(check_ids.begin(), check_ids.end());
  std::list<std::pair<uint16_t, uint16_t>> to_check;  // group id, new master
  auto pair = pairs.begin();
  for (auto id = ids.begin(); id != ids.end() && pair != pairs.end(); ++id, ++pair) {
    fresh[*id] = *pair;
    if (local_node_id != 0 &&
        (pair->master_id == local_node_id || pair->slave_id == local_node_id)) {
      local_group = *id;
    }
    // Only masters named in `check_ids` become candidates; whether they were really promoted needs
    // the old map and is settled below.
    if (checked.count(pair->master_id) != 0) to_check.emplace_back(*id, pair->master_id);
  }
  // Has to come before the swap, while `groups` still holds the old roles. If group 4 goes from
  // 20/21 to 21/20 and 21 is checked, 21 is promoted; a master that was not the group's slave
  // before is not reported.
  if (!to_check.empty()) {
    ReaderLock lock(rwlock);
    for (const auto& [gid, new_master] : to_check) {
      auto it = groups.find(gid);
      if (it != groups.end() && it->second.slave_id == new_master) promoted.push_back(new_master);
    }
  }
  {
    WriterLock lock(rwlock);
    groups.swap(fresh);
    dirty = true;
    // When no new pair contains the local node, the earlier local group id is kept.
    if (local_group != 0) local_group_id = local_group;
  }
  // The previous map is freed with `fresh`, after the lock was released.
}
