/*
 * Files OSD ids into capacity layers and mirrors the filing in a per-layer grouping by node;
 * osdNodes tells which group to look in when an OSD changes layer or leaves. AddOrUpd, remove and
 * the snapshot calls take rwlock themselves, while the Unlocked methods rely on a caller that
 * holds it. A single update inserts into the target layer first and then clears the other one. A
 * bulk sync builds complete containers without the lock and swaps them in.
 */
#include "cluster/osd_capacity_pools.h"

#include <utility>

bool OsdCapacityPools::AddIfNotExists(uint16_t osd, uint32_t node, CapacityPoolType layer) {
  {
    ReaderLock lock(rwlock);
    if (FindLayerUnlocked(osd) != kNumCapacityLayers && GetNodeIDFromOsdID(osd, osdNodes) == node) {
      return false;
    }
  }
  // The shared lock is released before this one is taken, so another thread may add or move the
  // OSD in between. The lookup is therefore repeated before anything is written.
  WriterLock lock(rwlock);
  CapacityPoolType target = layer;
  const size_t found = FindLayerUnlocked(osd);
  if (found != kNumCapacityLayers) {
    if (GetNodeIDFromOsdID(osd, osdNodes) == node) return false;
    // The layer found wins over the one asked for: an OSD held in layer 2 and passed with layer 0
    // and a new node goes on with target 2.
    target = static_cast<CapacityPoolType>(found);
  }
  AddOrUpdUnlocked(osd, node, target);
  return true;
}

bool OsdCapacityPools::AddOrUpd(uint16_t osd, uint32_t node, CapacityPoolType layer) {
  WriterLock lock(rwlock);
  return AddOrUpdUnlocked(osd, node, layer);
}

bool OsdCapacityPools::AddOrUpdUnlocked(uint16_t osd, uint32_t node, CapacityPoolType layer) {
  const size_t t = static_cast<size_t>(layer);
  const bool added_to_layer = layers.at(t).insert(osd).second;
  const bool added_to_group = layersByNode.at(t)[node].insert(osd).second;
  if (added_to_layer || added_to_group) {
    // The previous node has to be read before osdNodes is overwritten below; afterwards the lookup
    // would give the new node and miss the old group in the other layer.
    RmFromOthersUnlocked(osd, GetNodeIDFromOsdID(osd, osdNodes), layer);
  }
  osdNodes[osd] = node;
  return added_to_layer || added_to_group;
}

void OsdCapacityPools::RmFromOthersUnlocked(uint16_t osd, uint32_t prev_node,
                                            CapacityPoolType layer) {
  const size_t i = FindLayerUnlocked(osd, static_cast<size_t>(layer));
  if (i == kNumCapacityLayers) return;
  layers[i].erase(osd);
  // Returning for node 0 keeps operator[] below from creating a group for it.
  if (prev_node == 0) return;
  // The entry stays even when it ends empty.
  layersByNode[i][prev_node].erase(osd);
}

void OsdCapacityPools::remove(uint16_t osd) {
  WriterLock lock(rwlock);
  const size_t i = FindLayerUnlocked(osd);
  if (i == kNumCapacityLayers) return;
  layers[i].erase(osd);
  const uint32_t node = GetNodeIDFromOsdID(osd, osdNodes);
  if (node == 0) return;
  auto entry = layersByNode[i].find(node);
  if (entry == layersByNode[i].end()) return;
  if (entry->second.erase(osd) != 0 && entry->second.empty()) layersByNode[i].erase(entry);
}

void OsdCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                                           std::map<uint16_t, uint32_t>& osd_nodes) {
  std::vector<Layer> fresh(kNumCapacityLayers);
  // Layers without a list stay empty, and lists beyond the last layer are ignored.
  for (size_t i = 0; i < kNumCapacityLayers && i < lists.size(); ++i) {
    fresh[i].insert(lists[i].begin(), lists[i].end());
  }
  std::vector<NodeGrouping> grouping(kNumCapacityLayers);
  GroupOsdsByNode(fresh, osd_nodes, &grouping);
  {
    WriterLock lock(rwlock);
    // All three are swapped under one hold of the lock, so no reader pairs new layers with an old
    // grouping or node map.
    layers.swap(fresh);
    layersByNode.swap(grouping);
    osdNodes.swap(osd_nodes);
  }
  // The previous layers, grouping and node map are dropped outside the lock.
  osd_nodes.clear();
}

void OsdCapacityPools::GroupOsdsByNode(const std::vector<std::set<uint16_t>>& layer_sets,
                                       const std::map<uint16_t, uint32_t>& osd_nodes,
                                       std::vector<NodeGrouping>* grouping) {
  // Resizing keeps what the maps already hold and the loop only adds, so an exact grouping needs
  // empty maps on entry, as SyncLayersFromLists passes.
  grouping->resize(kNumCapacityLayers);
  for (size_t i = 0; i < kNumCapacityLayers && i < layer_sets.size(); ++i) {
    for (uint16_t osd : layer_sets[i]) {
      const uint32_t node = GetNodeIDFromOsdID(osd, osd_nodes);
      if (node != 0) (*grouping)[i][node].insert(osd);
    }
  }
}

uint32_t OsdCapacityPools::GetNodeIDFromOsdID(uint16_t osd,
                                              const std::map<uint16_t, uint32_t>& osd_nodes) {
  auto it = osd_nodes.find(osd);
  return it == osd_nodes.end() ? 0 : it->second;
}

void OsdCapacityPools::UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space,
                                                        const DynamicPoolLimits& inodes) {
  spaceLimits = space;
  inodesLimits = inodes;
  useDynamicLimits = false;
}

OsdCapacityPools::Record OsdCapacityPools::RecordSnapshot() const {
  ReaderLock lock(rwlock);
  return Record{layers, layersByNode, osdNodes};
}

// Both vectors of the record need kNumCapacityLayers entries, because methods such as
// GetStateAsStr index them up to that count without a check.
void OsdCapacityPools::RestoreRecord(Record record) {
  WriterLock lock(rwlock);
  layers.swap(record.layers);
  layersByNode.swap(record.layers_by_node);
  osdNodes.swap(record.osd_nodes);
}

std::string OsdCapacityPools::GetStateAsStr() const {
  ReaderLock lock(rwlock);
  std::string text = StateHeadUnlocked();
  for (size_t i = 0; i < kNumCapacityLayers; ++i) {
    text += " pool ";
    text += LayerTypeToStr(static_cast<CapacityPoolType>(i));
    text += ":\n  plain pool contents:\n   ";
    for (uint16_t osd : layers[i]) text += std::to_string(osd) + " ";
    text += "\n  grouped pool contents:\n";
    for (const auto& [node, osds] : layersByNode[i]) {
      text += "   nodeID: " + std::to_string(node) + "\n    ";
      for (uint16_t osd : osds) text += std::to_string(osd) + " ";
      text += "\n";
    }
    text += "\n";
  }
  return text;
}
