/*
 * Keeps the map from OSD to its shared quota store, with lookups under the reader lock and changes
 * under the writer lock.
 */
#include "cluster/exceeded_quota_per_osd.h"

#include "foundation/logger.h"

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::get(uint16_t osd) const {
  ReaderLock lock(rwlock_);
  auto it = stores_.find(osd);
  return it == stores_.end() ? nullptr : it->second;
}

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::add(uint16_t osd, bool quiet) {
  // Built before the lock is taken to keep the exclusive section short; when the OSD already has a
  // store, emplace leaves that one and this is discarded.
  auto fresh = std::make_shared<ExceededQuotaStore>();
  WriterLock lock(rwlock_);
  auto [it, inserted] = stores_.emplace(osd, fresh);
  if (!inserted && !quiet) {
    NIMB_LOG_AS(LogTopic::quota, kLogInfo, "add",
                "Tried to add exceeded quota store, which already exists.osd_id={}", osd);
  }
  return it->second;
}

void ExceededQuotaPerOsd::remove(uint16_t osd) {
  WriterLock lock(rwlock_);
  stores_.erase(osd);
}
