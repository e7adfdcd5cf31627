// PeerInfoMsg: tells the peer of a new stream who is calling (type 4011):
// the sending node's type (NodeType as u32) and numeric id. Not answered.
#pragma once

#include <cstdint>

#include "foundation/node_type.h"
#include "msgs/net_message_enc_dec.h"

class PeerInfoMsg : public NetMessageEncDec<PeerInfoMsg> {
 public:
  static constexpr uint16_t kType = 4011;

  PeerInfoMsg() : NetMessageEncDec(kType) {}
  PeerInfoMsg(NodeType node_type, uint32_t node_num_id)
      : NetMessageEncDec(kType),
        nodeType(static_cast<uint32_t>(node_type)),
        nodeNumID(node_num_id) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.nodeType % m.nodeNumID;
  }

  uint32_t nodeType = 0;
  uint32_t nodeNumID = 0;
};
