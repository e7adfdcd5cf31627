/*
 * Sorts node ids into capacity layers, one id set per layer, and guards the sets and the limits
 * with one reader-writer lock. Ids are added, moved or removed singly, or all layers are replaced
 * at once by swapping in four prepared sets. Helpers ending in Unlocked take no lock themselves,
 * so their callers hold it.
 */
#include "cluster/node_capacity_pools.h"

#include <utility>

#include "foundation/logger.h"

bool NodeCapacityPools::AddIfNotExists(uint16_t id, CapacityPoolType layer) {
  {
    ReaderLock lock(rwlock);
    if (FindLayerUnlocked(id) != kNumCapacityLayers) return false;
  }
  WriterLock lock(rwlock);
  // Another thread may have added the id between the two locks, so the check under the reader lock
  // must be repeated.
  if (FindLayerUnlocked(id) != kNumCapacityLayers) return false;
  layers.at(static_cast<size_t>(layer)).insert(id);
  return true;
}

bool NodeCapacityPools::AddOrUpd(uint16_t id, CapacityPoolType layer) {
  WriterLock lock(rwlock);
  // False means the id was already in this layer. Moving id 7 from layer 0 to layer 2 inserts it
  // in 2, erases it from 0 and returns true, all under one writer lock, so no reader sees it in
  // both.
  if (!layers.at(static_cast<size_t>(layer)).insert(id).second) return false;
  RmFromOthersUnlocked(id, layer);
  return true;
}

void NodeCapacityPools::RmFromOthersUnlocked(uint16_t id, CapacityPoolType layer) {
  const size_t i = FindLayerUnlocked(id, static_cast<size_t>(layer));
  if (i != kNumCapacityLayers) layers[i].erase(id);
}

void NodeCapacityPools::remove(uint16_t id) {
  WriterLock lock(rwlock);
  const size_t i = FindLayerUnlocked(id);
  if (i != kNumCapacityLayers) layers[i].erase(id);
}

void NodeCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                                            bool refuse_empty) {
  // Exactly four layers are kept: missing lists give empty layers, lists
  // beyond the fourth are ignored.
  std::vector<Layer> fresh(kNumCapacityLayers);
  bool all_empty = true;
  for (size_t i = 0; i < kNumCapacityLayers && i < lists.size(); ++i) {
    fresh[i].insert(lists[i].begin(), lists[i].end());
    all_empty = all_empty && lists[i].empty();
  }
  // Only the first four lists count: five lists with just the fifth filled are still empty. A
  // refused update returns before the swap, keeping the current layers.
  if (all_empty && refuse_empty) {
    NIMB_LOG_AS(LogTopic::general, kLogInfo, "SyncLayersFromLists",
                "CapacityPool can't be empty unless mgr is restarting or mds is initializing");
    return;
  }
  {
    WriterLock lock(rwlock);
    layers.swap(fresh);
  }
  // The previous layers are freed here, after the lock was released.
}

void NodeCapacityPools::syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets) {
  // Keep exactly four layers, whatever the caller passes.
  sets.resize(kNumCapacityLayers);
  WriterLock lock(rwlock);
  // The caller's sets receive the previous layers, so they are not freed under the lock.
  layers.swap(sets);
}

void NodeCapacityPools::UpdateNodeCapacityPools(bool use_dynamic_limits,
                                                const DynamicPoolLimits& space,
                                                const DynamicPoolLimits& inodes) {
  WriterLock lock(rwlock);
  useDynamicLimits = use_dynamic_limits;
  spaceLimits = space;
  inodesLimits = inodes;
}

std::string NodeCapacityPools::GetStateAsStr() const {
  ReaderLock lock(rwlock);
  std::string text = StateHeadUnlocked();
  for (size_t i = 0; i < kNumCapacityLayers; ++i) {
    text += " pool ";
    text += LayerTypeToStr(static_cast<CapacityPoolType>(i));
    text += ":\n";
    for (uint16_t id : layers[i]) text += "  " + std::to_string(id);
    text += "\n";
  }
  return text;
}
