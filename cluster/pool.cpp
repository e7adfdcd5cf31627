#include "cluster/pool.h"

#include <mutex>
#include <shared_mutex>

#include "cluster/pool_record.h"
#include "msgs/field_codecs.h"

namespace {

using Lock = std::lock_guard<boost::mutex>;

const DynamicPoolLimits kNoLimits{};

}  // namespace

Pool::Pool(uint16_t pool_id, const std::string& text)
    : id(pool_id),
      description_(text),
      osdCapacityPools(std::make_shared<OsdCapacityPools>(false, kNoLimits, kNoLimits)),
      groupCapacityPools(std::make_shared<NodeCapacityPools>(false, kNoLimits, kNoLimits)),
      standbyCapacityPools(std::make_shared<NodeCapacityPools>(false, kNoLimits, kNoLimits)) {}

std::string Pool::description() const {
  Lock lock(mutex);
  return description_;
}

void Pool::set_description(const std::string& text) {
  Lock lock(mutex);
  description_ = text;
}

void Pool::AddOsd(uint16_t osd, uint32_t node) {
  Lock lock(mutex);
  addOsdUnlocked(osd, node);
}

void Pool::AddGroup(uint16_t group) {
  Lock lock(mutex);
  addMirrorGroupUnlocked(group);
}

void Pool::AddStandby(uint16_t standby) {
  Lock lock(mutex);
  addStandbyGroupUnlocked(standby);
}

bool Pool::RmOsd(uint16_t osd) {
  Lock lock(mutex);
  return removeOsdUnlocked(osd);
}

bool Pool::RmGroup(uint16_t group) {
  Lock lock(mutex);
  return removeMirrorGroupUnlocked(group);
}

bool Pool::RmStandby(uint16_t standby) {
  Lock lock(mutex);
  return removeStandbyGroupUnlocked(standby);
}

bool Pool::HasOsd(uint16_t osd) const {
  Lock lock(mutex);
  return members.osds.count(osd) != 0;
}

bool Pool::HasGroup(uint16_t group) const {
  Lock lock(mutex);
  return members.groups.count(group) != 0;
}

bool Pool::HasStandby(uint16_t standby) const {
  Lock lock(mutex);
  return members.standbys.count(standby) != 0;
}

std::set<uint16_t> Pool::osds() const {
  Lock lock(mutex);
  return members.osds;
}

std::set<uint16_t> Pool::groups() const {
  Lock lock(mutex);
  return members.groups;
}

std::set<uint16_t> Pool::standbys() const {
  Lock lock(mutex);
  return members.standbys;
}

std::set<uint16_t> Pool::GetAndRmOsds() {
  Lock lock(mutex);
  std::set<uint16_t> moved;
  moved.swap(members.osds);
  for (uint16_t osd : moved) osdCapacityPools->remove(osd);
  return moved;
}

std::set<uint16_t> Pool::GetAndRmGroups() {
  Lock lock(mutex);
  std::set<uint16_t> moved;
  moved.swap(members.groups);
  for (uint16_t group : moved) groupCapacityPools->remove(group);
  return moved;
}

std::set<uint16_t> Pool::GetAndRmStandbys() {
  Lock lock(mutex);
  std::set<uint16_t> moved;
  moved.swap(members.standbys);
  for (uint16_t standby : moved) standbyCapacityPools->remove(standby);
  return moved;
}

void Pool::addOsdUnlocked(uint16_t osd, uint32_t node) {
  if (members.osds.insert(osd).second) {
    osdCapacityPools->AddIfNotExists(osd, node, CapacityPoolType::Low);
  }
}

void Pool::addMirrorGroupUnlocked(uint16_t group) {
  if (members.groups.insert(group).second) {
    groupCapacityPools->AddIfNotExists(group, CapacityPoolType::Low);
  }
}

void Pool::addStandbyGroupUnlocked(uint16_t standby) {
  if (members.standbys.insert(standby).second) {
    standbyCapacityPools->AddIfNotExists(standby, CapacityPoolType::Low);
  }
}

bool Pool::removeOsdUnlocked(uint16_t osd) {
  if (members.osds.erase(osd) == 0) return false;
  osdCapacityPools->remove(osd);
  return true;
}

bool Pool::removeMirrorGroupUnlocked(uint16_t group) {
  if (members.groups.erase(group) == 0) return false;
  groupCapacityPools->remove(group);
  return true;
}

bool Pool::removeStandbyGroupUnlocked(uint16_t standby) {
  if (members.standbys.erase(standby) == 0) return false;
  standbyCapacityPools->remove(standby);
  return true;
}

void Pool::EncodeEntry(Encoder& e) const {
  Lock lock(mutex);
  e % id % encdec::Str(description_);
  pool_record::PutIdSet(e, members.osds);
  pool_record::PutIdSet(e, members.groups);
  pool_record::PutIdSet(e, members.standbys);
  {
    std::shared_lock caps(osdCapacityPools->rwlock);
    pool_record::PutLayerList(e, osdCapacityPools->layers);
    pool_record::PutNodeGrouping(e, osdCapacityPools->layersByNode);
    pool_record::PutNodeMap(e, osdCapacityPools->osdNodes);
  }
  {
    std::shared_lock caps(groupCapacityPools->rwlock);
    pool_record::PutLayerList(e, groupCapacityPools->layers);
  }
  {
    std::shared_lock caps(standbyCapacityPools->rwlock);
    pool_record::PutLayerList(e, standbyCapacityPools->layers);
  }
}

bool Pool::InitFromDesBuf(Decoder& d) {
  // Nobody else sees this pool yet: the members and the capacity objects
  // are filled without their locks.
  d % id % encdec::Str(description_);
  pool_record::GetIdSet(d, members.osds);
  pool_record::GetIdSet(d, members.groups);
  pool_record::GetIdSet(d, members.standbys);
  pool_record::GetLayerList(d, osdCapacityPools->layers);
  pool_record::GetNodeGrouping(d, osdCapacityPools->layersByNode);
  pool_record::GetNodeMap(d, osdCapacityPools->osdNodes);
  pool_record::GetLayerList(d, groupCapacityPools->layers);
  pool_record::GetLayerList(d, standbyCapacityPools->layers);
  return d.Good();
}
