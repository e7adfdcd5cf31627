// NodeStoreServers: the registry of the known nodes of one NodeType, by
// numeric node id, with the process's own node kept apart from the map but
// visible to every lookup. It shares ownership of its nodes: a node removed
// from the store lives on while a caller still holds it. One lock (shared
// for lookups, exclusive for changes) guards the members.
//
// What is here is the map with its lookup; admission rules, root node,
// master tracking and synchronisation join it with the registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "foundation/node_type.h"

class Node;
class NodeCapacityPools;

class NodeStoreServers {
 public:
  explicit NodeStoreServers(NodeType type) : type_(type) {}

  NodeType type() const { return type_; }

  // The local node when the id is its id, else the stored node, else null
  // (always null for id 0).
  std::shared_ptr<Node> RefNode(uint32_t id) const;

  // Makes `node` the process's own node (null clears it).
  void SetLocalNode(std::shared_ptr<Node> node);
  // Stores the node under its numeric id, replacing a node of the same id,
  // and gives it the store's type. A node with id 0 or the local node's id
  // is not stored; returns whether it was.
  bool InsertNode(std::shared_ptr<Node> node);
  // Removes a stored node, and its id from the attached capacity layers;
  // true when one was removed.
  bool DelNode(uint32_t id);
  // Capacity layers of the registry's nodes (may be null); the registry
  // calls them inside its own lock, and they never call back.
  void AttachCapacityPools(NodeCapacityPools* layers);

 private:
  const NodeType type_;
  mutable std::shared_mutex lock_;
  std::map<uint32_t, std::shared_ptr<Node>> nodes_;
  std::shared_ptr<Node> local_node_;
  NodeCapacityPools* capacity_pools_ = nullptr;
};
