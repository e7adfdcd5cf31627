// OsdCapacityPools: capacity layers of OSD ids that also keep, for every
// layer, its OSDs grouped by the node that serves them, and the map from
// OSD id to node id. Node id 0 stands for an OSD without a node: grouping
// and removal leave the grouping alone for such an OSD. Every storage pool
// holds one for its OSDs. The choice of targets and the lock are those of
// CapacityPools.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cluster/capacity_pools.h"

class OsdCapacityPools : public CapacityPools {
 public:
  using NodeGrouping = std::map<uint32_t, std::set<uint16_t>>;

  OsdCapacityPools(bool use_dynamic_limits, const DynamicPoolLimits& space,
                   const DynamicPoolLimits& inodes)
      : CapacityPools(use_dynamic_limits, space, inodes), layersByNode(kNumCapacityLayers) {}

  // Puts the OSD of `node` into `layer` unless it is known with that node
  // already; a known OSD with another node keeps its layer and takes the new
  // node. True when something changed.
  bool AddIfNotExists(uint16_t osd, uint32_t node, CapacityPoolType layer);
  bool AddOrUpd(uint16_t osd, uint32_t node, CapacityPoolType layer);
  // Files the OSD in `layer` under `node`, takes it out of the other layers
  // and records its node; the caller holds the lock exclusively.
  bool AddOrUpdUnlocked(uint16_t osd, uint32_t node, CapacityPoolType layer) NIMB_REQUIRES(rwlock);
  // Erases the OSD from the first layer other than `layer` that holds it,
  // and from the entry of `prev_node` in that layer's grouping.
  void RmFromOthersUnlocked(uint16_t osd, uint32_t prev_node, CapacityPoolType layer)
      NIMB_REQUIRES(rwlock);
  // Erases the OSD from the first layer that holds it and from its node's
  // entry there (an entry left empty is deleted); its node record stays.
  void remove(uint16_t osd);

  // Replaces the layers by the four lists and the node map by `osd_nodes`,
  // which ends empty.
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                           std::map<uint16_t, uint32_t>& osd_nodes);
  // Groups the OSDs of each layer by their node in `osd_nodes` (OSDs without
  // a node are left out) into the four maps of `grouping`.
  static void GroupOsdsByNode(const std::vector<std::set<uint16_t>>& layer_sets,
                              const std::map<uint16_t, uint32_t>& osd_nodes,
                              std::vector<NodeGrouping>* grouping);
  // The node of the OSD in `osd_nodes`, 0 when it has none.
  static uint32_t GetNodeIDFromOsdID(uint16_t osd, const std::map<uint16_t, uint32_t>& osd_nodes);
  // Replaces both limit records and turns the dynamic limits off; the
  // caller holds the lock exclusively.
  void UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space,
                                        const DynamicPoolLimits& inodes) NIMB_REQUIRES(rwlock);

  std::string GetStateAsStr() const;

  // The layers with their grouping by node and the node map, as the pool
  // record holds them.
  struct Record {
    std::vector<Layer> layers;
    std::vector<NodeGrouping> layers_by_node;
    std::map<uint16_t, uint32_t> osd_nodes;
  };
  // A copy of the three, taken under the shared lock.
  Record RecordSnapshot() const;
  // Replaces the three by those of `record`, under the exclusive lock.
  void RestoreRecord(Record record);

  std::vector<NodeGrouping> layersByNode NIMB_GUARDED_BY(rwlock);  // four, one per layer
  std::map<uint16_t, uint32_t> osdNodes NIMB_GUARDED_BY(rwlock);
};
