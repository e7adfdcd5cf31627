#include "cluster/node_store_servers.h"

#include <mutex>

#include "cluster/node_capacity_pools.h"
#include "net/node.h"

std::shared_ptr<Node> NodeStoreServers::RefNode(uint32_t id) const {
  if (id == 0) return nullptr;
  std::shared_lock lock(lock_);
  if (local_node_ != nullptr && local_node_->num_id == id) return local_node_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

void NodeStoreServers::SetLocalNode(std::shared_ptr<Node> node) {
  std::unique_lock lock(lock_);
  if (node != nullptr) nodes_.erase(node->num_id);
  local_node_ = std::move(node);
}

bool NodeStoreServers::InsertNode(std::shared_ptr<Node> node) {
  if (node == nullptr || node->num_id == 0) return false;
  std::unique_lock lock(lock_);
  if (local_node_ != nullptr && local_node_->num_id == node->num_id) return false;
  node->type = type_;
  nodes_[node->num_id] = std::move(node);
  return true;
}

bool NodeStoreServers::DelNode(uint32_t id) {
  std::unique_lock lock(lock_);
  if (nodes_.erase(id) == 0) return false;
  if (capacity_pools_ != nullptr && id <= 0xFFFF) {
    capacity_pools_->remove(static_cast<uint16_t>(id));
  }
  return true;
}

void NodeStoreServers::AttachCapacityPools(NodeCapacityPools* layers) {
  std::unique_lock lock(lock_);
  capacity_pools_ = layers;
}
