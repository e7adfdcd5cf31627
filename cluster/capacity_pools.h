// CapacityPools: what NodeCapacityPools and OsdCapacityPools share: four
// capacity layers of 16-bit target ids (Normal, Low, Emergency, Abnormal),
// the space and inode limits that govern them (held and printed, never used
// here to move ids), and the choice of targets from the layers: Normal
// first, then Low, Emergency only when too few were found; Abnormal never.
//
// `rwlock` guards every member; choosing and reading take it shared (so
// choices run in parallel and share the random state, whose loads and stores
// are atomic), changes take it exclusively. The pool record reads and
// replaces the layers through the snapshot operations; a caller of the
// `...Unlocked` operations holds the lock through a WriteGuard.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

enum class CapacityPoolType : uint32_t {
  Normal = 0,
  Low = 1,
  Emergency = 2,
  Abnormal = 3,
};

constexpr size_t kNumCapacityLayers = 4;

// Space or inode limits of the layers.
struct DynamicPoolLimits {
  int64_t lowLimit = 0;
  int64_t emergencyLimit = 0;
  int64_t normalSpreadThreshold = 0;
  int64_t lowSpreadThreshold = 0;
  int64_t lowDynamicLimit = 0;
  int64_t emergencyDynamicLimit = 0;
};

class CapacityPools {
 public:
  using Layer = std::set<uint16_t>;

  // Holds an object's lock exclusively, for a caller of its `...Unlocked`
  // operations.
  using WriteGuard = OwnerWriteGuard<CapacityPools>;

  // "Normal", "Low", "Emergency", "Abnormal", else "Unknown/Invalid".
  static const char* LayerTypeToStr(CapacityPoolType type);

  // The layer that holds `id`: true with *out set to it; false with *out
  // set to Emergency when no layer holds it.
  bool GetLayerAssignment(uint16_t id, CapacityPoolType* out) const;
  // The four layers' ids in ascending order.
  std::vector<std::list<uint16_t>> getPoolsAsLists() const;
  // A copy of the four layers, taken under the shared lock.
  std::vector<Layer> LayersSnapshot() const;

  // Appends up to `count` chosen ids to `out` (ids already in it count
  // towards the size the passes aim at). With preferred ids, strict passes
  // take only preferred ids, layer by layer, and relaxed passes fill up from
  // the whole layers when the strict ones found nothing; without, stratified
  // random choice from Normal and then Low, and from Emergency only when
  // Normal is empty and fewer than `min_count` were found.
  void ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                  uint32_t min_count) const;
  // One pass without preferences: min(k, size) ids, one from each of that
  // many windows of the layer rotated by a random start.
  void ChooseOssNodesNoPref(const Layer& layer, uint32_t k, std::vector<uint16_t>* out) const;
  // One pass with preferences: preferred ids that the layer holds and that
  // are not yet `chosen`, from a random start in the list; with `fill`, then
  // any other ids of the layer from a random start.
  void ChooseOssNodesWithPref(const Layer& layer, uint32_t k, const std::list<uint16_t>& preferred,
                              bool fill, std::vector<uint16_t>* out,
                              std::set<uint16_t>& chosen) const;

 protected:
  mutable SharedMutex rwlock;

 private:
  friend WriteGuard;
  SharedMutex& guarded_lock() const NIMB_RETURN_CAPABILITY(rwlock) { return rwlock; }

 public:
  bool useDynamicLimits NIMB_GUARDED_BY(rwlock);
  DynamicPoolLimits spaceLimits NIMB_GUARDED_BY(rwlock);
  DynamicPoolLimits inodesLimits NIMB_GUARDED_BY(rwlock);
  // exactly four, indexed by CapacityPoolType
  std::vector<Layer> layers NIMB_GUARDED_BY(rwlock);
  mutable std::atomic<uint32_t> randSeed;
  uint16_t lastRoundRobinOsd NIMB_GUARDED_BY(rwlock) = 0;

 protected:
  CapacityPools(bool use_dynamic_limits, const DynamicPoolLimits& space,
                const DynamicPoolLimits& inodes);
  ~CapacityPools() = default;
  CapacityPools(const CapacityPools&) = delete;
  CapacityPools& operator=(const CapacityPools&) = delete;

  // One random number drawn with rand_r from `randSeed`.
  uint32_t Draw() const;
  // The lines of the state text before the layer blocks; the caller holds
  // the lock.
  std::string StateHeadUnlocked() const NIMB_REQUIRES_SHARED(rwlock);
  // Index of the first layer (in layer order) that holds `id`, other than
  // `skip`; kNumCapacityLayers when none.
  size_t FindLayerUnlocked(uint16_t id, size_t skip = kNumCapacityLayers) const
      NIMB_REQUIRES_SHARED(rwlock);
};
