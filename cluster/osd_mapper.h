// OsdMapper: the OSD map, from 16-bit OSD id to the 32-bit id of the node
// that serves it, under a reader-writer lock, stored in etcd as key=value
// text (OSD id in hex = node id in hex, one line per OSD). It keeps the
// attached OSD state store, pool store and per-OSD quota set in step with
// its mappings.
//
// Lock order of the cluster-state stores: OSD map, then pool store, then a
// pool, then a capacity object; OSD map, then state store, then mirror map;
// OSD map, then quota set. The map calls the attached stores while it holds
// its own lock. The pool store never calls back into the map (or the mirror
// map) while it holds its own lock or a pool's: it looks node ids and group
// members up before it locks, so the two stores cannot wait on each other.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/pool_store.h"
#include "foundation/nimb_err.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

namespace etcd {
class ETCDClient;
}
class ExceededQuotaPerOsd;
class OsdStateStore;

class OsdMapper {
 public:
  explicit OsdMapper(std::shared_ptr<etcd::ETCDClient> etcd_client = nullptr);
  OsdMapper(const OsdMapper&) = delete;
  OsdMapper& operator=(const OsdMapper&) = delete;

  // Borrowed stores (null detaches); they must outlive the map or be
  // detached first.
  void AttachStateStore(OsdStateStore* states);
  void AttachPoolStore(PoolStore* pools);
  void AttachExceededQuotaStores(ExceededQuotaPerOsd* stores);

  // Maps one OSD to its node. A known OSD moves to the new node (`existed`
  // true, result OK/false, no store told). A new OSD joins pool `pool_id`
  // of the attached pool store first; when the pool store refuses, the OSD
  // is not mapped and its code is returned. Otherwise it gets a pending
  // state and a quota entry; result OK/true.
  std::pair<NimbErr, bool> MapOsd(uint16_t osd_id, uint32_t node_id,
                                  uint16_t pool_id = PoolStore::DEFAULT_POOL_ID,
                                  bool* existed = nullptr);
  // Removes the OSD's entry and tells the stores; true when it was there.
  bool UnmapOsd(uint16_t osd_id);
  // Removes every OSD of the node and tells the stores; returns how many.
  size_t UnmapNode(uint32_t node_id);
  bool UnmapByNodeID(uint32_t node_id) { return UnmapNode(node_id) != 0; }

  // Replaces the map by the pairs of the two lists (paired by position; a
  // longer list's tail is ignored after an ERR line). Unchanged content
  // changes nothing; otherwise every mapped OSD gets a down state and a
  // quiet quota entry unless it has them. The pool store is not told.
  void SyncOsdsFromLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids);
  // The same from a ready map.
  void SyncOsdsFromMap(const std::map<uint16_t, uint32_t>& osd_nodes);

  void GetMapping(std::map<uint16_t, uint32_t>& out) const;
  void GetMappingAsLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids) const;
  // Appends the node's OSD ids in ascending order.
  void GetOsdsByNode(uint32_t node_id, std::list<uint16_t>& osd_ids) const;
  // The node that serves the OSD, 0 when it is not mapped.
  uint32_t node_id(uint16_t osd_id) const;
  bool HasOsd(uint16_t osd_id) const;
  bool IsDirty() const;

  // The stored value; both hold the exclusive lock across the etcd calls.
  // A failed save keeps the map dirty. A load replaces the map (a value in
  // which a line does not parse is refused whole, InvalidArgument).
  NimbErr SaveToETCD();
  NimbErr LoadFromETCD();

  // The stored text of a map, and its parse (false when a key or value is
  // not a hex number that fits its id; 0 is read like any other id).
  static std::string ToStoredText(const std::map<uint16_t, uint32_t>& mapping);
  static bool ParseStoredText(const std::vector<char>& value,
                              std::map<uint16_t, uint32_t>* mapping);

 private:
  // The caller holds `lock` exclusively.
  void TellStoresUnmappedUnlocked(uint16_t osd_id) NIMB_REQUIRES(lock);
  // Takes a loaded map in place of the current one (`parsed` gets the old
  // one); every OSD without a state gets a pending state and a quiet quota
  // entry, and every OSD is added to the default pool unless it is in one.
  void AdoptStoredMappingUnlocked(std::map<uint16_t, uint32_t>& parsed) NIMB_REQUIRES(lock);

  std::shared_ptr<etcd::ETCDClient> etcd_client;
  mutable SharedMutex lock;
  std::map<uint16_t, uint32_t> mapping NIMB_GUARDED_BY(lock);
  OsdStateStore* state_store NIMB_GUARDED_BY(lock) = nullptr;
  PoolStore* pool_store NIMB_GUARDED_BY(lock) = nullptr;
  ExceededQuotaPerOsd* quota_stores NIMB_GUARDED_BY(lock) = nullptr;
  bool dirty NIMB_GUARDED_BY(lock) = false;
};
