// GetNodesRespMsg (1018): the management service's answer to GetNodesMsg:
// the root node id, whether the root is a mirror group, the listed nodes and,
// for a paged listing, whether this page is the last one.
//
// Payload: u32 root id, u8 root-mirrored flag, u32 node count, the nodes,
// u8 last-page flag. One node: id text, u32 numeric id, u32 NodeType, u16
// datagram port, u16 TCP port, u32 version, version text, feature bits
// (BitStore wire form), u32 NIC count and per NIC u32 address family
// (IpAddrType), 16 address bytes, i32 NicAddrType and the interface name
// text. Decoded nodes get both connection pools over the NICs received when
// the decoding thread has an application object (Node's rule).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "msgs/net_message.h"

class Node;

class GetNodesRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 1018;

  GetNodesRespMsg() : NetMessage(kType) {}

  void EncodePayload(Encoder& e) const override;
  // Fails on a short payload and on counts that the payload cannot hold,
  // before anything is built for them, and when the nodes would pass the
  // decoder's memory budget.
  bool DecodePayload(char const* buf, unsigned long len) override;

  uint32_t root_id = 0;
  bool root_mirrored = false;
  std::vector<std::shared_ptr<Node>> nodes;
  bool last_page = true;
};
