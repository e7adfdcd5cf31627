// LocalNode: the process's own node, built by the application. It is a Node
// with a TCP port of its own (0 when the process serves no streams) and two
// pools that serve the process itself (LocalNodeConnPool), created by the
// constructor that takes the local NIC list; a local node built without it
// has no pools until AttachPools.
#pragma once

#include <list>
#include <string>

#include "net/local_node_conn_pool.h"
#include "net/node.h"

class LocalNode : public Node {
 public:
  LocalNode(std::string id, unsigned num_id, unsigned short port_udp, unsigned short port_tcp)
      : Node(std::move(id), num_id, port_udp), local_port_tcp(port_tcp) {}
  // A local node with both pools (normal and sync) serving the process
  // itself over in-process socket pairs; `nics` is the local NIC list.
  LocalNode(std::string id, unsigned num_id, unsigned short port_udp, unsigned short port_tcp,
            std::list<NicAddress> const& nics)
      : LocalNode(std::move(id), num_id, port_udp, port_tcp) {
    AttachPools(std::make_unique<LocalNodeConnPool>(*this, nics),
                std::make_unique<LocalNodeConnPool>(*this, nics));
  }
  ~LocalNode() override = default;

  unsigned short port_tcp() override { return local_port_tcp; }

  uint16_t local_port_tcp;
};
