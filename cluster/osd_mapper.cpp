#include "cluster/osd_mapper.h"

#include <mutex>
#include <vector>

#include "cluster/exceeded_quota_per_osd.h"
#include "cluster/pool_store.h"

void OsdMapper::AttachExceededQuotaStores(ExceededQuotaPerOsd* stores) {
  std::unique_lock lock(rwlock_);
  quota_stores_ = stores;
}

void OsdMapper::AttachPoolStore(PoolStore* pools) {
  std::unique_lock lock(rwlock_);
  pool_store_ = pools;
}

bool OsdMapper::MapOsd(uint16_t osd, uint32_t node) {
  std::unique_lock lock(rwlock_);
  const bool added = osds_.insert_or_assign(osd, node).second;
  if (added && quota_stores_ != nullptr) quota_stores_->add(osd, false);
  return added;
}

void OsdMapper::SyncOsdsFromMap(const std::map<uint16_t, uint32_t>& osd_nodes) {
  std::unique_lock lock(rwlock_);
  if (quota_stores_ != nullptr) {
    for (const auto& [osd, node] : osds_) {
      if (osd_nodes.count(osd) == 0) quota_stores_->remove(osd);
    }
    for (const auto& [osd, node] : osd_nodes) quota_stores_->add(osd, true);
  }
  osds_ = osd_nodes;
}

bool OsdMapper::UnmapOsd(uint16_t osd) {
  PoolStore* pools = nullptr;
  {
    std::unique_lock lock(rwlock_);
    if (osds_.erase(osd) == 0) return false;
    if (quota_stores_ != nullptr) quota_stores_->remove(osd);
    pools = pool_store_;
  }
  // The pool store takes its own lock; this map's lock is released first.
  if (pools != nullptr) pools->RmOsd(osd);
  return true;
}

size_t OsdMapper::UnmapNode(uint32_t node) {
  std::vector<uint16_t> removed;
  PoolStore* pools = nullptr;
  {
    std::unique_lock lock(rwlock_);
    for (auto it = osds_.begin(); it != osds_.end();) {
      if (it->second != node) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      if (quota_stores_ != nullptr) quota_stores_->remove(it->first);
      it = osds_.erase(it);
    }
    pools = pool_store_;
  }
  if (pools != nullptr) {
    for (uint16_t osd : removed) pools->RmOsd(osd);
  }
  return removed.size();
}

uint32_t OsdMapper::node_id(uint16_t osd) const {
  std::shared_lock lock(rwlock_);
  auto it = osds_.find(osd);
  return it == osds_.end() ? 0 : it->second;
}

bool OsdMapper::HasOsd(uint16_t osd) const {
  std::shared_lock lock(rwlock_);
  return osds_.count(osd) != 0;
}

void OsdMapper::GetOsdsByNode(uint32_t node, std::list<uint16_t>& out) const {
  std::shared_lock lock(rwlock_);
  for (const auto& [osd, n] : osds_) {
    if (n == node) out.push_back(osd);
  }
}
