// LocalNode: the process's own node, built by the application. It is a Node
// with a TCP port of its own (0 when the process serves no streams) and two
// pools that serve the process itself; the application creates those pools
// and attaches them with AttachPools (they need the local connection
// workers, which live above the plain node).
#pragma once

#include <string>

#include "net/node.h"

class LocalNode : public Node {
 public:
  LocalNode(std::string id, unsigned num_id, unsigned short port_udp, unsigned short port_tcp)
      : Node(std::move(id), num_id, port_udp), local_port_tcp(port_tcp) {}
  ~LocalNode() override = default;

  unsigned short port_tcp() override { return local_port_tcp; }

  uint16_t local_port_tcp;
};
