// AbstractNodeMap: the interface of a node registry (the known nodes of one
// NodeType). The datagram servers send through it to every known node and the
// NIC detector walks its nodes; the registry of the cluster-state layer
// implements it. Operations named Ref... return shared pointers, so a caller
// keeps a node alive after the registry has dropped it; an empty pointer
// means none. The virtual operations are listed in slot order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Node;

class AbstractNodeMap {
 public:
  // slot 0: adds or updates a node; see the registry for the rules.
  virtual bool AddNode(std::shared_ptr<Node> node) = 0;
  // slot 1: the same; `out_id`, when given, receives the node's id.
  virtual bool AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) = 0;
  // slots 2 and 3: walking the nodes in ascending id order.
  virtual std::shared_ptr<Node> RefFirstNode() const = 0;
  virtual std::shared_ptr<Node> RefNextNode(std::shared_ptr<Node> const& node) const = 0;
  // slot 4: every node, the local one included, in ascending id order.
  virtual std::vector<std::shared_ptr<Node>> RefAllNodes() const = 0;
  // slot 5
  virtual std::vector<std::shared_ptr<Node>> RefNodesOffset(uint32_t offset,
                                                            uint32_t count) const = 0;
  // slot 6
  virtual uint32_t GetSize() const = 0;
  // slot 7: the connection report of one node.
  virtual std::string SocketConn(uint32_t id, bool detail, bool ages) const = 0;
  // slots 8 and 9
  virtual ~AbstractNodeMap() = default;
};
