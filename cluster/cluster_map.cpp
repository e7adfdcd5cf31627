/*
 * Turns a node or mirror-group id into a metadata node; without a group map, groups become id 0.
 */
#include "cluster/cluster_map.h"

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"

std::shared_ptr<Node> ClusterMap::RefMds(uint32_t id, bool is_group) const {
  if (is_group) id = mds_groups == nullptr ? 0 : mds_groups->master_id(id & 0xFFFF);
  if (mds_nodes == nullptr) return nullptr;
  return mds_nodes->RefNode(id);
}
