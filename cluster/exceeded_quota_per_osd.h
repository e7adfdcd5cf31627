// ExceededQuotaPerOsd: one shared ExceededQuotaStore per OSD that the OSD
// map knows. The OSD map adds a store when it maps an OSD and removes it when
// it unmaps one, holding its own lock first; holders keep a store alive
// after its OSD was removed. Passive: every call runs on the caller's
// thread under `rwlock`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "cluster/exceeded_quota_store.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

class ExceededQuotaPerOsd {
 public:
  // The OSD's store, empty when it has none.
  std::shared_ptr<ExceededQuotaStore> get(uint16_t osd) const;
  // Creates a store for the OSD unless it has one (then INFO, unless
  // `quiet`); returns the store the OSD has afterwards.
  std::shared_ptr<ExceededQuotaStore> add(uint16_t osd, bool quiet);
  void remove(uint16_t osd);

 private:
  std::map<uint16_t, std::shared_ptr<ExceededQuotaStore>> stores_ NIMB_GUARDED_BY(rwlock_);
  mutable SharedMutex rwlock_;
};
