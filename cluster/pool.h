// Pool: one storage pool: its id, a free-text description, the OSDs, storage
// mirror groups and standby groups that belong to it, and the capacity
// layers of each of the three kinds of member. A new member enters its
// capacity layers in Low; only the layer operations move it on.
//
// `mutex` guards the description and the three sets; the store locks the
// mutexes of two pools (source first) to move members and then calls the
// `Unlocked` forms. Lock order: the pool store's lock, a pool's mutex, a
// capacity object's lock. Pools are made by the store's factories with
// std::make_shared and shared by shared_ptr; `InitFromDesBuf` reads one
// entry of the pool record into a pool that nobody else sees yet.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "cluster/node_capacity_pools.h"
#include "cluster/osd_capacity_pools.h"
#include "msgs/decoder.h"
#include "msgs/encoder.h"

class Pool {
 public:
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
  void addOsdUnlocked(uint16_t osd, uint32_t node);
  void addMirrorGroupUnlocked(uint16_t group);
  void addStandbyGroupUnlocked(uint16_t standby);
  bool removeOsdUnlocked(uint16_t osd);
  bool removeMirrorGroupUnlocked(uint16_t group);
  bool removeStandbyGroupUnlocked(uint16_t standby);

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
  std::string description_;
  mutable boost::mutex mutex;
  Members members;
  std::shared_ptr<OsdCapacityPools> osdCapacityPools;
  std::shared_ptr<NodeCapacityPools> groupCapacityPools;
  std::shared_ptr<NodeCapacityPools> standbyCapacityPools;
};
