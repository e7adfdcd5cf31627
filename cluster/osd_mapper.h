// OsdMapper: the OSD map, from 16-bit OSD id to the 32-bit id of the node
// that serves it, under a reader-writer lock. It keeps an attached per-OSD
// quota set in step with its mappings (taking the quota set's lock inside its
// own) and tells an attached pool store when an OSD leaves the map.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>

class ExceededQuotaPerOsd;
class PoolStore;

class OsdMapper {
 public:
  void AttachExceededQuotaStores(ExceededQuotaPerOsd* stores);
  void AttachPoolStore(PoolStore* pools);

  // Maps one OSD to its node (replacing an earlier node); true when the OSD
  // was not mapped before.
  bool MapOsd(uint16_t osd, uint32_t node);
  // Replaces the whole map, as loading or synchronising it does.
  void SyncOsdsFromMap(const std::map<uint16_t, uint32_t>& osd_nodes);
  // Removes the OSD's entry; true when it was there.
  bool UnmapOsd(uint16_t osd);
  // Removes every OSD of the node; returns how many.
  size_t UnmapNode(uint32_t node);

  // The node that serves the OSD, 0 when it is not mapped.
  uint32_t node_id(uint16_t osd) const;
  bool HasOsd(uint16_t osd) const;
  // Appends the node's OSD ids in ascending order.
  void GetOsdsByNode(uint32_t node, std::list<uint16_t>& out) const;

 private:
  mutable std::shared_mutex rwlock_;
  std::map<uint16_t, uint32_t> osds_;
  ExceededQuotaPerOsd* quota_stores_ = nullptr;
  PoolStore* pool_store_ = nullptr;
};
