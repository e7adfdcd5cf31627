/*
 * Maps pool ids to shared pools and adds, removes and moves members between them. Adds and moves
 * hold rwlock exclusively, because their test and their change must be one step; removals and
 * membership reads hold it shared and rely on each pool's own mutex. Node ids and group members
 * come from the other maps and are looked up before rwlock is taken. An add, removal or move of a
 * member sets dirty. The whole store is written as one record, and a record read back replaces the
 * pools only when all of it decoded.
 */
#include "cluster/pool_store.h"

#include <utility>

#include "cluster/mirror_mapper.h"
#include "cluster/osd_mapper.h"
#include "cluster/standby_mapper.h"
#include "foundation/logger.h"
#include "msgs/field_codecs.h"

PoolStore::PoolStore(MirrorMapper* mirror_mapper, StandbyMapper* standby_mapper,
                     OsdMapper* osd_mapper, bool without_default_pool,
                     std::shared_ptr<etcd::ETCDClient> etcd_client)
    : etcd_client(std::move(etcd_client)),
      mirror_mapper(mirror_mapper),
      standby_mapper(standby_mapper),
      osd_mapper(osd_mapper) {
  if (!without_default_pool) {
    CreatePool(DEFAULT_POOL_ID, DEFAULT_POOL_NAME, nullptr, nullptr, nullptr);
    // CreatePool marks the store dirty; the flag is put back, so that a store with nothing but its
    // new default pool does not count as changed.
    dirty = false;
  }
}

PoolStore::~PoolStore() = default;

std::shared_ptr<Pool> PoolStore::MakePool(uint16_t id, const std::string& description) const {
  return std::make_shared<Pool>(id, description);
}

// Id 0 is a placeholder until InitFromDesBuf reads the real one.
std::shared_ptr<Pool> PoolStore::MakePool() const { return MakePool(0, ""); }

NimbErr PoolStore::AddPool(uint16_t id, const std::string& description) {
  // 0 is what the removals return for "no pool", so a pool may not have it.
  if (id == 0) return NimbErr::InvalidArgument;
  std::shared_ptr<Pool> pool = MakePool(id, description);
  WriterLock lock(rwlock);
  return pools.emplace(id, std::move(pool)).second ? NimbErr::OK : NimbErr::AlreadyExist;
}

// The caller shares ownership, so the pool it gets lives on even if a sync or a decode drops it
// from the store.
std::shared_ptr<Pool> PoolStore::GetPool(uint16_t pool_id) const {
  ReaderLock lock(rwlock);
  auto it = pools.find(pool_id);
  return it == pools.end() ? nullptr : it->second;
}

std::shared_ptr<Pool> PoolStore::GetPoolByOsdId(uint16_t osd) const {
  ReaderLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->HasOsd(osd)) return pool;
  }
  return nullptr;
}

// The caller holds rwlock. The map runs in ascending id order, so the first gap shows as an id
// above `expected`: with 1, 2 and 4 the walk raises it to 3, meets 4 and returns 3. An empty store
// gives 1. The highest id handed out is MAX_POOL_ID - 1; when that and all ids from 1 up to it are
// taken, the result is 0.
uint16_t PoolStore::FindFreeID() const {
  uint16_t expected = 1;
  for (const auto& [id, pool] : pools) {
    if (id < expected) continue;
    if (id > expected) break;
    if (expected == MAX_POOL_ID - 1) return 0;
    ++expected;
  }
  return expected;
}

std::shared_ptr<Pool> PoolStore::GetPoolUnlocked(uint16_t id) const {
  auto it = pools.find(id);
  return it == pools.end() ? nullptr : it->second;
}

bool PoolStore::IsPoolExists(uint16_t id) const {
  ReaderLock lock(rwlock);
  return pools.count(id) != 0;
}

size_t PoolStore::GetSize() const {
  ReaderLock lock(rwlock);
  return pools.size();
}

std::vector<std::shared_ptr<Pool>> PoolStore::GetPoolAsVec() const {
  ReaderLock lock(rwlock);
  std::vector<std::shared_ptr<Pool>> out;
  out.reserve(pools.size());
  for (const auto& [id, pool] : pools) out.push_back(pool);
  return out;
}

NimbErr PoolStore::SetPoolDescription(uint16_t id, const std::string& description) {
  ReaderLock lock(rwlock);
  std::shared_ptr<Pool> pool = GetPoolUnlocked(id);
  if (!pool) return NimbErr::UnknownPool;
  pool->set_description(description);
  return NimbErr::OK;
}

NimbErr PoolStore::AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                          bool ignore_existing) {
  // The test that no pool holds the OSD and the add are one step: under the
  // shared lock another add, or a move with the OSD between two pools, could
  // come in between and leave the OSD in two pools.
  WriterLock lock(rwlock);
  // Membership is tested before the target pool. With OSD 5 in pool 1, a call for pool 2 with
  // ignore_existing returns OK and leaves 5 in pool 1, even if pool 2 does not exist.
  for (const auto& [id, pool] : pools) {
    if (!pool->HasOsd(osd_id)) continue;
    if (ignore_existing) return NimbErr::OK;
    NIMB_LOG(LogTopic::pool, kLogErr,
             "Requested to add osd to pool store, but osd is already member of a pool. "
             "osd_id={}, pool_id={}",
             osd_id, id);
    return NimbErr::AlreadyExist;
  }
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    NIMB_LOG(LogTopic::pool, kLogErr,
             "Request to add a osd to a pool, which doesn't exist. osd_id={}, pool_id={}", osd_id,
             pool_id);
    return NimbErr::UnknownPool;
  }
  pool->AddOsd(osd_id, node_id);
  dirty = true;
  return NimbErr::OK;
}

// Works like AddOsd, but puts only the group id into the pool: the group's OSDs are not added with
// it and need their own AddOsd.
NimbErr PoolStore::AddGroup(uint16_t group_id, uint16_t pool_id, bool ignore_existing) {
  WriterLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (!pool->HasGroup(group_id)) continue;
    if (ignore_existing) return NimbErr::OK;
    NIMB_LOG(LogTopic::pool, kLogInfo,
             "Requested to add mirror group to pool store, but mirror group is already member "
             "of a pool. group_id={}, pool_id={}",
             group_id, id);
    return NimbErr::AlreadyExist;
  }
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    NIMB_LOG(LogTopic::pool, kLogErr,
             "Request to add a mirror group to a pool, which doesn't exist. group_id={}, "
             "pool_id={}",
             group_id, pool_id);
    return NimbErr::UnknownPool;
  }
  pool->AddGroup(group_id);
  dirty = true;
  return NimbErr::OK;
}

NimbErr PoolStore::AddStandby(uint16_t group_id, uint16_t pool_id, bool ignore_existing) {
  WriterLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (!pool->HasStandby(group_id)) continue;
    if (ignore_existing) return NimbErr::OK;
    NIMB_LOG(LogTopic::pool, kLogErr,
             "Requested to add standby group to pool store, but standby group is already "
             "member of a pool. group_id={}, pool_id={}",
             group_id, id);
    return NimbErr::AlreadyExist;
  }
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    NIMB_LOG(LogTopic::pool, kLogErr,
             "Request to add a standby group to a pool, which doesn't exist. group_id={}, "
             "pool_id={}",
             group_id, pool_id);
    return NimbErr::UnknownPool;
  }
  pool->AddStandby(group_id);
  dirty = true;
  return NimbErr::OK;
}

// The shared lock will do, since the map itself does not change and the pool erases under its
// mutex; a move holds the lock exclusively and so cannot be caught halfway. The walk ends at the
// first pool that had the OSD and returns its id, or 0 when none had it.
uint16_t PoolStore::RmOsd(uint16_t osd_id) {
  ReaderLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->RmOsd(osd_id)) {
      dirty = true;
      return pool->GetId();
    }
  }
  return 0;
}

uint16_t PoolStore::RmGroup(uint16_t group_id) {
  ReaderLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->RmGroup(group_id)) {
      dirty = true;
      return pool->GetId();
    }
  }
  return 0;
}

uint16_t PoolStore::RmStandby(uint16_t group_id) {
  ReaderLock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->RmStandby(group_id)) {
      dirty = true;
      return pool->GetId();
    }
  }
  return 0;
}

// Gives 0 without an OSD map. Callers run it before they take rwlock, so the store does not call
// into the OSD map under its own lock.
uint32_t PoolStore::LookUpNode(uint16_t osd_id) const {
  return osd_mapper == nullptr ? 0 : osd_mapper->node_id(osd_id);
}

PoolStore::GroupMembers PoolStore::MembersWithNodes(const OsdGroup& group) const {
  return GroupMembers{group.master_id, group.slave_id, LookUpNode(group.master_id),
                      LookUpNode(group.slave_id)};
}

PoolStore::GroupMembers PoolStore::LookUpGroup(uint16_t group_id) const {
  return MembersWithNodes(mirror_mapper != nullptr ? mirror_mapper->Find(group_id) : OsdGroup{});
}

PoolStore::GroupMembers PoolStore::LookUpStandby(uint16_t group_id) const {
  return MembersWithNodes(standby_mapper != nullptr ? standby_mapper->Find(group_id) : OsdGroup{});
}

NimbErr PoolStore::MoveOsd(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t osd_id) {
  const uint32_t node = LookUpNode(osd_id);
  // Exclusive, so that no walk over the pools (an add's membership test, a
  // removal) sees the OSD between its two pools.
  WriterLock lock(rwlock);
  std::shared_ptr<Pool> old_pool = GetPoolUnlocked(old_pool_id);
  std::shared_ptr<Pool> new_pool = GetPoolUnlocked(new_pool_id);
  if (!old_pool || !new_pool) return NimbErr::UnknownPool;
  return MoveOsdUnlocked(old_pool, new_pool, osd_id, node) ? NimbErr::OK : NimbErr::UnknownOsd;
}

NimbErr PoolStore::MoveGroup(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t group_id) {
  const GroupMembers members = LookUpGroup(group_id);
  // Exclusive, as in MoveOsd: the group and its OSDs are between pools.
  WriterLock lock(rwlock);
  std::shared_ptr<Pool> old_pool = GetPoolUnlocked(old_pool_id);
  std::shared_ptr<Pool> new_pool = GetPoolUnlocked(new_pool_id);
  if (!old_pool || !new_pool) return NimbErr::UnknownPool;
  // UnknownOsd stands for two outcomes: the group was not in the old pool and nothing moved, or
  // the group did move but at least one of its OSDs was not there to follow it.
  return MoveGroupUnlocked(old_pool, new_pool, group_id, members) ? NimbErr::OK
                                                                  : NimbErr::UnknownOsd;
}

NimbErr PoolStore::MoveStandby(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t group_id) {
  const GroupMembers members = LookUpStandby(group_id);
  // Exclusive, as in MoveOsd: the group and its OSDs are between pools.
  WriterLock lock(rwlock);
  std::shared_ptr<Pool> old_pool = GetPoolUnlocked(old_pool_id);
  std::shared_ptr<Pool> new_pool = GetPoolUnlocked(new_pool_id);
  if (!old_pool || !new_pool) return NimbErr::UnknownPool;
  return MoveStandbyUnlocked(old_pool, new_pool, group_id, members) ? NimbErr::OK
                                                                    : NimbErr::UnknownOsd;
}

// "Unlocked" refers to rwlock, which the caller holds exclusively. RmOsd and AddOsd each lock
// their pool themselves, so this must not run under a PairLock on these pools. Between the two
// calls the OSD is in neither pool.
bool PoolStore::MoveOsdUnlocked(const std::shared_ptr<Pool>& old_pool,
                                const std::shared_ptr<Pool>& new_pool, uint16_t osd_id,
                                uint32_t node_id) {
  if (!old_pool->RmOsd(osd_id)) {
    NIMB_LOG(LogTopic::pool, kLogWarn,
             "Failed to move osd from one pool to another. Osd does not exist in old pool. "
             "osd_pool_id={}, new_pool_id={}, osd_id={}",
             old_pool->GetId(), new_pool->GetId(), osd_id);
    return false;
  }
  new_pool->AddOsd(osd_id, node_id);
  dirty = true;
  return true;
}

bool PoolStore::MoveGroupUnlocked(const std::shared_ptr<Pool>& old_pool,
                                  const std::shared_ptr<Pool>& new_pool, uint16_t group_id,
                                  const GroupMembers& members) {
  // A move within one pool changes nothing; it succeeds when the pool holds
  // the group.
  if (old_pool == new_pool) return old_pool->HasGroup(group_id);
  // The group and its two OSDs change pools under both mutexes, so a reader that has only a pool
  // pointer, and not rwlock, cannot look into either pool while the move is half done. PairLock
  // needs two different pools, which the return above ensures.
  Pool::PairLock both(*old_pool, *new_pool);
  if (!old_pool->removeMirrorGroupUnlocked(group_id)) {
    NIMB_LOG(LogTopic::pool, kLogWarn,
             "Failed to move mirror group from one pool to another, because mirror group "
             "doesn't exist in old pool. osd_pool_id={}, new_pool_id={}, group_id={}",
             old_pool->GetId(), new_pool->GetId(), group_id);
    return false;
  }
  new_pool->addMirrorGroupUnlocked(group_id);
  dirty = true;
  if (mirror_mapper == nullptr) return true;
  // Master and slave move one by one. If master 10 is in the old pool and slave 11 is not, the
  // group and 10 end up in the new pool and the result is still false; nothing is rolled back.
  if (Pool::MoveOsdsUnlocked(
          *old_pool, *new_pool,
          {{members.master_id, members.master_node}, {members.slave_id, members.slave_node}})) {
    return true;
  }
  NIMB_LOG(LogTopic::pool, kLogWarn,
           "Failed to move osds of mirror group from one pool to another, because at least one "
           "osd doesn't exist in old pool. osd_pool_id={}, new_pool_id={}, mirror_group_id={}, "
           "master_osd_id={}, slave_osd_id={}",
           old_pool->GetId(), new_pool->GetId(), group_id, members.master_id, members.slave_id);
  return false;
}

// Takes the same steps as MoveGroupUnlocked with the standby sets and the standby map; here too
// the result can be false after the group id has moved.
bool PoolStore::MoveStandbyUnlocked(const std::shared_ptr<Pool>& old_pool,
                                    const std::shared_ptr<Pool>& new_pool, uint16_t group_id,
                                    const GroupMembers& members) {
  if (old_pool == new_pool) return old_pool->HasStandby(group_id);
  Pool::PairLock both(*old_pool, *new_pool);
  if (!old_pool->removeStandbyGroupUnlocked(group_id)) {
    NIMB_LOG(LogTopic::pool, kLogWarn,
             "Failed to move standby group from one pool to another, because standby group "
             "doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}",
             old_pool->GetId(), new_pool->GetId(), group_id);
    return false;
  }
  new_pool->addStandbyGroupUnlocked(group_id);
  dirty = true;
  if (standby_mapper == nullptr) return true;
  if (Pool::MoveOsdsUnlocked(
          *old_pool, *new_pool,
          {{members.master_id, members.master_node}, {members.slave_id, members.slave_node}})) {
    return true;
  }
  NIMB_LOG(LogTopic::pool, kLogWarn,
           "Could not move osds of standby group from one pool to another, because at least "
           "one osd doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}, "
           "master_osd_id={}, slave_osd_id={}",
           old_pool->GetId(), new_pool->GetId(), group_id, members.master_id, members.slave_id);
  return false;
}

// A null set means no members of that kind to move. The returned id is 0 when no pool was made.
// InvalidArgument comes with a real id, because the pool exists and at least one listed member was
// not in the default pool.
std::pair<NimbErr, uint16_t> PoolStore::CreatePool(uint16_t pool_id, const std::string& description,
                                                   const std::set<uint16_t>* osds,
                                                   const std::set<uint16_t>* groups,
                                                   const std::set<uint16_t>* standbys) {
  // Everything the moves need from the other maps, before this store locks.
  std::map<uint16_t, GroupMembers> group_members;
  std::map<uint16_t, GroupMembers> standby_members;
  std::map<uint16_t, uint32_t> osd_nodes;
  if (groups != nullptr) {
    for (uint16_t g : *groups) group_members[g] = LookUpGroup(g);
  }
  if (standbys != nullptr) {
    for (uint16_t g : *standbys) standby_members[g] = LookUpStandby(g);
  }
  if (osds != nullptr) {
    for (uint16_t o : *osds) osd_nodes[o] = LookUpNode(o);
  }

  WriterLock lock(rwlock);
  uint16_t id = pool_id;
  if (id == INVALID_POOL_ID) {
    id = FindFreeID();
    if (id == INVALID_POOL_ID) {
      NIMB_LOG(LogTopic::pool, kLogWarn,
               "Failed to generate pool id. Probably all valid id are in use");
      return {NimbErr::NoSpaceLeft, 0};
    }
    NIMB_LOG(LogTopic::pool, kLogDbg, "Generated new osd pool. pool_id={}", id);
  }
  std::shared_ptr<Pool> created = MakePool(id, description);
  if (!pools.emplace(id, created).second) {
    NIMB_LOG(LogTopic::pool, kLogWarn,
             "Failed to insert new pool, because a pool with the given id already exists. "
             "pool_id={}",
             id);
    return {NimbErr::AlreadyExist, 0};
  }
  bool refused = false;
  // Members come only from the default pool. `from` is null in a store without one and equals
  // `created` while the default pool itself is made; in both cases each listed member is refused.
  std::shared_ptr<Pool> from = GetPoolUnlocked(DEFAULT_POOL_ID);
  for (const auto& [g, members] : group_members) {
    if (from && from != created && from->HasGroup(g)) {
      MoveGroupUnlocked(from, created, g, members);
    } else {
      NIMB_LOG(LogTopic::pool, kLogWarn,
               "Failed to move mirror group to newly created pool, because mirror group id is "
               "not a member of the default pool. new_pool_id={}, mirror_group_id={}",
               id, g);
      refused = true;
    }
  }
  for (const auto& [g, members] : standby_members) {
    if (from && from != created && from->HasStandby(g)) {
      MoveStandbyUnlocked(from, created, g, members);
    } else {
      NIMB_LOG(LogTopic::pool, kLogWarn,
               "Failed to move standby group to newly created pool, because standby group id "
               "is not a member of the default pool. new_pool_id={}, standby_group_id={}",
               id, g);
      refused = true;
    }
  }
  // OSDs come after the groups, since a group's move needs its OSDs still in the default pool. An
  // OSD listed here that has already left with its group is refused: with master 10 in a moved
  // group, a listed 10 is logged and the result is InvalidArgument.
  for (const auto& [o, node] : osd_nodes) {
    if (from && from != created && from->HasOsd(o)) {
      MoveOsdUnlocked(from, created, o, node);
    } else {
      NIMB_LOG(LogTopic::pool, kLogWarn,
               "Failed to move osd to newly created pool, because osd id is not a member of the "
               "default pool. new_pool_id={}, osd_id={}",
               id, o);
      refused = true;
    }
  }
  dirty = true;
  return {refused ? NimbErr::InvalidArgument : NimbErr::OK, id};
}

void PoolStore::SyncFromVector(const std::vector<std::shared_ptr<Pool>>& new_pools) {
  WriterLock lock(rwlock);
  pools.clear();
  for (const auto& pool : new_pools) {
    // The pools are shared with the caller's vector, not copied. Of two with the same id the later
    // one stays, and null entries are passed over.
    if (pool) pools[pool->GetId()] = pool;
  }
}

void PoolStore::Encode(Encoder& e) const {
  e % static_cast<uint64_t>(pools.size());
  for (const auto& [id, pool] : pools) pool->EncodeEntry(e);
}

void PoolStore::Decode(Decoder& d) {
  uint64_t count = 0;
  d % count;
  // Decoded into a map of its own, so that a corrupt record never empties
  // the store (and a later save never persists the loss).
  std::map<uint16_t, std::shared_ptr<Pool>> decoded;
  // `count` comes from the data and only bounds the loop; nothing is sized by it. With a count of
  // 5 and bytes for 2 pools, the third entry fails the decoder and the loop ends.
  for (uint64_t i = 0; i < count && d.Good(); ++i) {
    std::shared_ptr<Pool> pool = MakePool();
    if (!pool->InitFromDesBuf(d)) {
      d.MarkFailed();
      break;
    }
    decoded[pool->GetId()] = std::move(pool);
  }
  if (!d.Good()) return;
  pools.swap(decoded);
  // The previous pools are released with `decoded`.
}

bool PoolStore::EncodeRecord(std::vector<char>* out) const {
  ReaderLock lock(rwlock);
  return EncodeRecordUnlocked(out);
}

bool PoolStore::EncodeRecordUnlocked(std::vector<char>* out) const {
  // Members are added and removed under the shared lock, each pool under
  // its own lock, so a pool may change between the measuring pass and the
  // writing pass: measure again until both passes agree.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // With a null buffer the pass only measures: position() then gives the bytes the record needs.
    Encoder measure(nullptr, 0);
    Encode(measure);
    out->assign(measure.position(), 0);
    Encoder e(out->data(), out->size());
    Encode(e);
    // A pool that grew since the measuring leaves too little room and fails the encoder; one that
    // shrank ends short, say at 96 of 100 bytes. A change that keeps the size passes, as each
    // entry is written under its pool's mutex.
    if (e.Good() && e.position() == out->size()) return true;
  }
  // Reached after 16 attempts without a match; `out` then holds the last attempt's bytes, which
  // the caller must not use.
  return false;
}

bool PoolStore::DecodeRecord(const char* data, size_t length) {
  // Exclusive, because Decode swaps the map. When the result is false, the store still has the
  // pools it had before.
  WriterLock lock(rwlock);
  Decoder d(data, length);
  Decode(d);
  return d.Good();
}
