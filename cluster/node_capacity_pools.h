// NodeCapacityPools: capacity layers of plain ids (storage mirror groups and
// standby groups of a pool, metadata mirror groups, the nodes of a registry).
// The choice of targets and the lock are those of CapacityPools. Owners hold
// it by shared_ptr (pools) or by plain pointer (registries, mirror map);
// nothing here calls back into them.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "cluster/capacity_pools.h"

class NodeCapacityPools : public CapacityPools {
 public:
  NodeCapacityPools(bool use_dynamic_limits, const DynamicPoolLimits& space,
                    const DynamicPoolLimits& inodes)
      : CapacityPools(use_dynamic_limits, space, inodes) {}

  // Puts `id` into `layer` unless some layer holds it already; true when
  // added.
  bool AddIfNotExists(uint16_t id, CapacityPoolType layer);
  // Moves or puts `id` into `layer`; false (nothing changed) when it is
  // there already.
  bool AddOrUpd(uint16_t id, CapacityPoolType layer);
  // Erases `id` from the first other layer that holds it; the caller holds
  // the lock exclusively.
  void RmFromOthersUnlocked(uint16_t id, CapacityPoolType layer) NIMB_REQUIRES(rwlock);
  // Erases `id` from the first layer that holds it.
  void remove(uint16_t id);

  // Replaces all four layers by the given lists. Four empty lists with
  // `refuse_empty` leave the layers as they are (and log it).
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, bool refuse_empty);
  // Exchanges the four given sets with the layers.
  void syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets);
  // Replaces the dynamic-limits flag and both limit records.
  void UpdateNodeCapacityPools(bool use_dynamic_limits, const DynamicPoolLimits& space,
                               const DynamicPoolLimits& inodes);

  // The limits and the layers as text, one layer per block.
  std::string GetStateAsStr() const;
};
