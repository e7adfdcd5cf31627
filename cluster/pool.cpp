/*
 * Keeps a pool's three member sets in step with the capacity objects beside them. The locking add
 * and remove methods take the mutex and call an Unlocked form, and these go through helpers that
 * touch the capacity object only when the set really changed. A move between pools takes a
 * PairLock and then uses the Unlocked forms of both. EncodeEntry and InitFromDesBuf handle the
 * same fields in the same order, so a change to one needs the same change in the other.
 */
#include "cluster/pool.h"

#include <utility>
#include <vector>

#include "cluster/pool_record.h"
#include "msgs/field_codecs.h"

namespace {

const DynamicPoolLimits kNoLimits{};

}  // namespace

// With pools 7 and 3, in either argument order, 3 becomes first_ and is locked first. second_ is
// worked out from first_, so first_ must stay declared ahead of it. The two pools must differ,
// else the second Lock would ask for a mutex this thread already holds, and both must outlive this
// object, which keeps plain pointers.
Pool::PairLock::PairLock(Pool& a, Pool& b)
    : first_(a.GetId() <= b.GetId() ? &a : &b), second_(first_ == &a ? &b : &a) {
  first_->mutex.Lock();
  second_->mutex.Lock();
}

Pool::PairLock::~PairLock() {
  second_->mutex.Unlock();
  first_->mutex.Unlock();
}

Pool::Pool(uint16_t pool_id, const std::string& text)
    : id(pool_id),
      description_(text),
      osdCapacityPools(std::make_shared<OsdCapacityPools>(false, kNoLimits, kNoLimits)),
      groupCapacityPools(std::make_shared<NodeCapacityPools>(false, kNoLimits, kNoLimits)),
      standbyCapacityPools(std::make_shared<NodeCapacityPools>(false, kNoLimits, kNoLimits)) {}

std::string Pool::description() const {
  MutexLock lock(mutex);
  return description_;
}

void Pool::set_description(const std::string& text) {
  MutexLock lock(mutex);
  description_ = text;
}

void Pool::AddOsd(uint16_t osd, uint32_t node) {
  MutexLock lock(mutex);
  addOsdUnlocked(osd, node);
}

void Pool::AddGroup(uint16_t group) {
  MutexLock lock(mutex);
  addMirrorGroupUnlocked(group);
}

void Pool::AddStandby(uint16_t standby) {
  MutexLock lock(mutex);
  addStandbyGroupUnlocked(standby);
}

bool Pool::RmOsd(uint16_t osd) {
  MutexLock lock(mutex);
  return removeOsdUnlocked(osd);
}

bool Pool::RmGroup(uint16_t group) {
  MutexLock lock(mutex);
  return removeMirrorGroupUnlocked(group);
}

bool Pool::RmStandby(uint16_t standby) {
  MutexLock lock(mutex);
  return removeStandbyGroupUnlocked(standby);
}

bool Pool::HasOsd(uint16_t osd) const {
  MutexLock lock(mutex);
  return members.osds.count(osd) != 0;
}

bool Pool::HasGroup(uint16_t group) const {
  MutexLock lock(mutex);
  return members.groups.count(group) != 0;
}

bool Pool::HasStandby(uint16_t standby) const {
  MutexLock lock(mutex);
  return members.standbys.count(standby) != 0;
}

std::set<uint16_t> Pool::osds() const {
  MutexLock lock(mutex);
  return members.osds;
}

std::set<uint16_t> Pool::groups() const {
  MutexLock lock(mutex);
  return members.groups;
}

std::set<uint16_t> Pool::standbys() const {
  MutexLock lock(mutex);
  return members.standbys;
}

template <typename Caps>
std::set<uint16_t> Pool::TakeAllUnlocked(std::set<uint16_t>& set, Caps& caps) {
  // Swapping empties the pool's set in one step and leaves the ids in a local set to walk: with
  // {3, 5} the capacity object drops 3, then 5, and the caller gets both.
  std::set<uint16_t> moved;
  moved.swap(set);
  for (uint16_t member : moved) caps.remove(member);
  return moved;
}

std::set<uint16_t> Pool::GetAndRmOsds() {
  MutexLock lock(mutex);
  return TakeAllUnlocked(members.osds, *osdCapacityPools);
}

std::set<uint16_t> Pool::GetAndRmGroups() {
  MutexLock lock(mutex);
  return TakeAllUnlocked(members.groups, *groupCapacityPools);
}

std::set<uint16_t> Pool::GetAndRmStandbys() {
  MutexLock lock(mutex);
  return TakeAllUnlocked(members.standbys, *standbyCapacityPools);
}

// A repeated add stops at the set, so the OSD keeps the node and the capacity layer it already
// has, even when the call names another node.
void Pool::addOsdUnlocked(uint16_t osd, uint32_t node) {
  if (members.osds.insert(osd).second) {
    osdCapacityPools->AddIfNotExists(osd, node, CapacityPoolType::Low);
  }
}

void Pool::AddGroupIdUnlocked(std::set<uint16_t>& set, NodeCapacityPools& caps, uint16_t group) {
  if (set.insert(group).second) caps.AddIfNotExists(group, CapacityPoolType::Low);
}

void Pool::addMirrorGroupUnlocked(uint16_t group) {
  AddGroupIdUnlocked(members.groups, *groupCapacityPools, group);
}

void Pool::addStandbyGroupUnlocked(uint16_t standby) {
  AddGroupIdUnlocked(members.standbys, *standbyCapacityPools, standby);
}

template <typename Caps>
bool Pool::RemoveUnlocked(std::set<uint16_t>& set, Caps& caps, uint16_t member) {
  if (set.erase(member) == 0) return false;
  caps.remove(member);
  return true;
}

bool Pool::removeOsdUnlocked(uint16_t osd) {
  return RemoveUnlocked(members.osds, *osdCapacityPools, osd);
}

bool Pool::removeMirrorGroupUnlocked(uint16_t group) {
  return RemoveUnlocked(members.groups, *groupCapacityPools, group);
}

bool Pool::removeStandbyGroupUnlocked(uint16_t standby) {
  return RemoveUnlocked(members.standbys, *standbyCapacityPools, standby);
}

bool Pool::MoveOsdsUnlocked(Pool& from, Pool& to,
                            std::initializer_list<std::pair<uint16_t, uint32_t>> osds) {
  bool moved = true;
  // If 10 is in `from` and 11 is not, 10 moves and the result is false; nothing is moved back. The
  // capacity object of `to` is offered the OSD in Low, whatever layer it had in `from`.
  for (auto [osd, node] : osds) {
    if (from.removeOsdUnlocked(osd)) {
      to.addOsdUnlocked(osd, node);
    } else {
      moved = false;
    }
  }
  return moved;
}

void Pool::EncodeEntry(Encoder& e) const {
  MutexLock lock(mutex);
  e % id % encdec::Str(description_);
  pool_record::PutIdSet(e, members.osds);
  pool_record::PutIdSet(e, members.groups);
  pool_record::PutIdSet(e, members.standbys);
  // Each capacity object is copied under its shared lock.
  const OsdCapacityPools::Record osd_layers = osdCapacityPools->RecordSnapshot();
  pool_record::PutLayerList(e, osd_layers.layers);
  pool_record::PutNodeGrouping(e, osd_layers.layers_by_node);
  pool_record::PutNodeMap(e, osd_layers.osd_nodes);
  pool_record::PutLayerList(e, groupCapacityPools->LayersSnapshot());
  pool_record::PutLayerList(e, standbyCapacityPools->LayersSnapshot());
}

bool Pool::InitFromDesBuf(Decoder& d) {
  // Nobody else sees this pool yet, so none of the locks taken here is
  // contended. A field that runs short leaves what it would fill as it was.
  MutexLock lock(mutex);
  d % id % encdec::Str(description_);
  pool_record::GetIdSet(d, members.osds);
  pool_record::GetIdSet(d, members.groups);
  pool_record::GetIdSet(d, members.standbys);
  // The readers leave their target alone when its head runs short, so the targets start as copies
  // of what the capacity objects hold now.
  OsdCapacityPools::Record osd_layers = osdCapacityPools->RecordSnapshot();
  std::vector<CapacityPools::Layer> group_layers = groupCapacityPools->LayersSnapshot();
  std::vector<CapacityPools::Layer> standby_layers = standbyCapacityPools->LayersSnapshot();
  pool_record::GetLayerList(d, osd_layers.layers);
  pool_record::GetNodeGrouping(d, osd_layers.layers_by_node);
  pool_record::GetNodeMap(d, osd_layers.osd_nodes);
  pool_record::GetLayerList(d, group_layers);
  pool_record::GetLayerList(d, standby_layers);
  // Stored even when the decoder has failed, so the caller has to drop the pool when the result is
  // false, as the store's Decode does.
  osdCapacityPools->RestoreRecord(std::move(osd_layers));
  groupCapacityPools->syncPoolsFromSets(group_layers);
  standbyCapacityPools->syncPoolsFromSets(standby_layers);
  return d.Good();
}
