// Pool: one storage pool: its id, a free-text description, the OSDs, storage
// mirror groups and standby groups that belong to it, and the capacity
// layers of each of the three kinds of member. A new member enters its
// capacity layers in Low; only the layer operations move it on.
//
// `mutex` guards the description and the three sets; the store holds the
// mutexes of two pools through a PairLock to move members and then calls the
// `Unlocked` forms. Lock order: the pool store's lock, a pool's mutex, a
// capacity object's lock. Pools are made by the store's factories with
// std::make_shared and shared by shared_ptr; `InitFromDesBuf` reads one
// entry of the pool record into a pool that nobody else sees yet.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cluster/node_capacity_pools.h"
#include "cluster/osd_capacity_pools.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "msgs/decoder.h"
#include "msgs/encoder.h"

class Pool {
 public:
  // Holds the mutexes of two different pools, the lower pool id first, so
  // that two moves in opposite directions cannot wait on each other; for a
  // caller of the `Unlocked` operations of both.
  class NIMB_SCOPED_CAPABILITY PairLock {
   public:
    PairLock(Pool& a, Pool& b) NIMB_ACQUIRE(a.mutex, b.mutex);
    ~PairLock() NIMB_RELEASE();
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

   private:
    Pool* first_;
    Pool* second_;
  };

  Pool(uint16_t id, const std::string& description);
  // Not virtual: a pool is made by std::make_shared for its concrete class
  // and destroyed through that shared_ptr.
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint16_t GetId() const { return id; }
  std::string description() const;
  void set_description(const std::string& text);

  // Adds a member; its capacity object is told only when it is new.
  void AddOsd(uint16_t osd, uint32_t node);
  void AddGroup(uint16_t group);
  void AddStandby(uint16_t standby);
  // Removes a member; true when it was there.
  bool RmOsd(uint16_t osd);
  bool RmGroup(uint16_t group);
  bool RmStandby(uint16_t standby);
  bool HasOsd(uint16_t osd) const;
  bool HasGroup(uint16_t group) const;
  bool HasStandby(uint16_t standby) const;
  std::set<uint16_t> osds() const;
  std::set<uint16_t> groups() const;
  std::set<uint16_t> standbys() const;
  // Moves the whole set out (the pool's set ends empty) and removes its ids
  // from the capacity object.
  std::set<uint16_t> GetAndRmOsds();
  std::set<uint16_t> GetAndRmGroups();
  std::set<uint16_t> GetAndRmStandbys();

  // The same without locking; the caller holds `mutex`.
  void addOsdUnlocked(uint16_t osd, uint32_t node) NIMB_REQUIRES(mutex);
  void addMirrorGroupUnlocked(uint16_t group) NIMB_REQUIRES(mutex);
  void addStandbyGroupUnlocked(uint16_t standby) NIMB_REQUIRES(mutex);
  bool removeOsdUnlocked(uint16_t osd) NIMB_REQUIRES(mutex);
  bool removeMirrorGroupUnlocked(uint16_t group) NIMB_REQUIRES(mutex);
  bool removeStandbyGroupUnlocked(uint16_t standby) NIMB_REQUIRES(mutex);
  // Moves OSDs with their nodes from `from` to `to`: each one that `from`
  // holds leaves it and enters `to`; false when any was not in `from` (the
  // others move all the same). The caller holds both pools' mutexes.
  static bool MoveOsdsUnlocked(Pool& from, Pool& to,
                               std::initializer_list<std::pair<uint16_t, uint32_t>> osds)
      NIMB_REQUIRES(from.mutex, to.mutex);

  // Reads one entry of the pool record into this pool; true when the
  // decoder is still good afterwards.
  virtual bool InitFromDesBuf(Decoder& d);
  // Writes this pool's entry of the pool record, holding its mutex and each
  // capacity object's shared lock while it writes from them.
  void EncodeEntry(Encoder& e) const;

  struct Members {
    std::set<uint16_t> osds;
    std::set<uint16_t> groups;
    std::set<uint16_t> standbys;
  };

  uint16_t id;  // 0 while still to be decoded

 private:
  // Moves `set` out (it ends empty) and removes its ids from `caps`, in
  // ascending order.
  template <typename Caps>
  std::set<uint16_t> TakeAllUnlocked(std::set<uint16_t>& set, Caps& caps) NIMB_REQUIRES(mutex);
  // Erases `member` from `set`; when it was there, from `caps` too.
  template <typename Caps>
  bool RemoveUnlocked(std::set<uint16_t>& set, Caps& caps, uint16_t member) NIMB_REQUIRES(mutex);
  // Inserts a group id; when new, offers it to `caps` in the Low layer.
  void AddGroupIdUnlocked(std::set<uint16_t>& set, NodeCapacityPools& caps, uint16_t group)
      NIMB_REQUIRES(mutex);

  std::string description_ NIMB_GUARDED_BY(mutex);
  mutable Mutex mutex;  // a Boost mutex

 public:
  Members members NIMB_GUARDED_BY(mutex);
  // Created with the pool and never replaced.
  std::shared_ptr<OsdCapacityPools> osdCapacityPools;
  std::shared_ptr<NodeCapacityPools> groupCapacityPools;
  std::shared_ptr<NodeCapacityPools> standbyCapacityPools;
};
