// PoolStore: all storage pools of the cluster, by pool id, under one
// reader-writer lock, with the pool record that keeps them in etcd as one
// binary value. Pool 1 is "Default". The store shares its pools: a pool
// removed from the map lives on while a caller still holds it.
//
// Lock order: OSD map, then mirror map, then this store's lock, then a
// pool's mutex (two pools in ascending pool id), then a capacity object's
// lock. The OSD map calls AddOsd and RmOsd, the mirror map AddGroup and
// RmGroup, while they hold their own locks exclusively; so this store never
// calls the OSD map or the mirror map while it holds its lock or a pool's:
// node ids and group members are looked up before it locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/pool.h"
#include "foundation/nimb_err.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "msgs/decoder.h"
#include "msgs/encoder.h"

namespace etcd {
class ETCDClient;
}
class MirrorMapper;
class OsdMapper;
class StandbyMapper;
struct OsdGroup;

class PoolStore {
 public:
  static constexpr uint16_t DEFAULT_POOL_ID = 1;
  static constexpr uint16_t INVALID_POOL_ID = 0;
  static constexpr uint16_t MAX_POOL_ID = 65535;
  static constexpr const char* DEFAULT_POOL_NAME = "Default";

  // Hold the store's lock shared or exclusively, for a caller of its
  // `...Unlocked` operations and of Encode and Decode.
  using ReadGuard = OwnerReadGuard<PoolStore>;
  using WriteGuard = OwnerWriteGuard<PoolStore>;

  // An empty store without pools.
  explicit PoolStore(std::shared_ptr<etcd::ETCDClient> etcd_client = nullptr)
      : etcd_client(std::move(etcd_client)) {}
  // A store with pool 1 "Default" unless `without_default_pool`. The
  // borrowed maps (may be null) give group members and the nodes of OSDs.
  PoolStore(MirrorMapper* mirror_mapper, StandbyMapper* standby_mapper, OsdMapper* osd_mapper,
            bool without_default_pool, std::shared_ptr<etcd::ETCDClient> etcd_client);
  virtual ~PoolStore();
  PoolStore(const PoolStore&) = delete;
  PoolStore& operator=(const PoolStore&) = delete;

  // Pool factories; Decode makes every pool through the one without
  // arguments, and CreatePool through the other, so that a subclass can
  // supply its own kind of pool.
  virtual std::shared_ptr<Pool> MakePool(uint16_t id, const std::string& description) const;
  virtual std::shared_ptr<Pool> MakePool() const;

  // Adds a new empty pool; AlreadyExist when the id is taken, InvalidArgument
  // for id 0.
  NimbErr AddPool(uint16_t id, const std::string& description);
  // The smallest unused id from 1 to 65534, 0 when none; the caller holds
  // the lock.
  uint16_t FindFreeID() const NIMB_REQUIRES_SHARED(rwlock);
  std::shared_ptr<Pool> GetPoolUnlocked(uint16_t id) const NIMB_REQUIRES_SHARED(rwlock);
  std::shared_ptr<Pool> GetPool(uint16_t pool_id) const;
  // The first pool (ascending id) that holds the OSD, empty when none does.
  std::shared_ptr<Pool> GetPoolByOsdId(uint16_t osd) const;
  bool IsPoolExists(uint16_t id) const;
  bool IsMapperDirty() const { return dirty.load(); }
  size_t GetSize() const;
  std::vector<std::shared_ptr<Pool>> GetPoolAsVec() const;
  // UnknownPool when there is no such pool; does not make the store dirty.
  NimbErr SetPoolDescription(uint16_t id, const std::string& description);

  // Adds a member to pool `pool_id` unless a pool already holds it (then OK
  // with `ignore_existing`, else AlreadyExist); UnknownPool for a missing
  // pool. The test and the add run under the exclusive lock as one step.
  virtual NimbErr AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id, bool ignore_existing);
  // Removes the member from the pool that holds it; that pool's id, 0 when
  // none did.
  virtual uint16_t RmOsd(uint16_t osd_id);
  virtual NimbErr AddGroup(uint16_t group_id, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmGroup(uint16_t group_id);
  virtual NimbErr AddStandby(uint16_t group_id, uint16_t pool_id, bool ignore_existing);
  virtual uint16_t RmStandby(uint16_t group_id);

  // Moves a member between two pools: OK, UnknownOsd when the old pool
  // lacks it, UnknownPool when a pool is missing. A group's member OSDs
  // move with it. The moves hold the lock exclusively, so that no add or
  // removal sees the member in neither pool.
  NimbErr MoveOsd(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t osd_id);
  NimbErr MoveGroup(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t group_id);
  NimbErr MoveStandby(uint16_t old_pool_id, uint16_t new_pool_id, uint16_t group_id);

  // What a move needs from the OSD map and the group maps, looked up before
  // any lock of this store is taken.
  struct GroupMembers {
    uint16_t master_id = 0;
    uint16_t slave_id = 0;
    uint32_t master_node = 0;
    uint32_t slave_node = 0;
  };
  GroupMembers LookUpGroup(uint16_t group_id) const;
  GroupMembers LookUpStandby(uint16_t group_id) const;
  uint32_t LookUpNode(uint16_t osd_id) const;
  GroupMembers MembersWithNodes(const OsdGroup& group) const;

  // The moves themselves; the caller holds the lock. True when moved.
  bool MoveOsdUnlocked(const std::shared_ptr<Pool>& old_pool, const std::shared_ptr<Pool>& new_pool,
                       uint16_t osd_id, uint32_t node_id) NIMB_REQUIRES_SHARED(rwlock);
  bool MoveGroupUnlocked(const std::shared_ptr<Pool>& old_pool,
                         const std::shared_ptr<Pool>& new_pool, uint16_t group_id,
                         const GroupMembers& members) NIMB_REQUIRES_SHARED(rwlock);
  bool MoveStandbyUnlocked(const std::shared_ptr<Pool>& old_pool,
                           const std::shared_ptr<Pool>& new_pool, uint16_t group_id,
                           const GroupMembers& members) NIMB_REQUIRES_SHARED(rwlock);

  // Creates a pool (id 0 takes a free id) and moves the given members out
  // of the default pool. Returns the code and the new pool's id: NoSpaceLeft
  // or AlreadyExist with id 0; InvalidArgument (pool created) when a member
  // was not in the default pool.
  std::pair<NimbErr, uint16_t> CreatePool(uint16_t pool_id, const std::string& description,
                                          const std::set<uint16_t>* osds,
                                          const std::set<uint16_t>* groups,
                                          const std::set<uint16_t>* standbys);
  // Replaces the pool set (a later pool with the same id wins).
  void SyncFromVector(const std::vector<std::shared_ptr<Pool>>& new_pools);

  // The stored value in etcd. A failed save keeps the store dirty, so that
  // the change is saved again later; a value that does not decode is
  // refused (1, store unchanged).
  NimbErr SaveToETCD();
  NimbErr LoadFromETCD();

  // Writes the pool record of all pools; the caller holds the lock (shared
  // is enough). A pass over a null buffer measures.
  void Encode(Encoder& e) const NIMB_REQUIRES_SHARED(rwlock);
  // Replaces the pools by those of a record; the caller holds the lock
  // exclusively and tests the decoder afterwards. The pools are replaced
  // only when the whole record decoded: a failed decoder leaves the store
  // as it was.
  void Decode(Decoder& d) NIMB_REQUIRES(rwlock);

  // The pool record of all pools under the shared lock, as the store saves
  // it; false when encoding failed.
  bool EncodeRecord(std::vector<char>* out) const;
  // Replaces the pools by those of a record under the exclusive lock; false
  // (store unchanged) when the record does not decode.
  bool DecodeRecord(const char* data, size_t length);

  std::shared_ptr<etcd::ETCDClient> etcd_client;
  std::map<uint16_t, std::shared_ptr<Pool>> pools NIMB_GUARDED_BY(rwlock);
  std::atomic<bool> dirty{false};
  MirrorMapper* mirror_mapper = nullptr;
  StandbyMapper* standby_mapper = nullptr;
  OsdMapper* osd_mapper = nullptr;

 private:
  bool EncodeRecordUnlocked(std::vector<char>* out) const NIMB_REQUIRES_SHARED(rwlock);

  friend ReadGuard;
  friend WriteGuard;
  SharedMutex& guarded_lock() const NIMB_RETURN_CAPABILITY(rwlock) { return rwlock; }

  mutable SharedMutex rwlock;  // guards `pools`
};
