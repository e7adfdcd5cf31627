// SetMirrorGroupMsg (1045): asks the management service to create or change
// a mirror group; acknowledged, answered by type 1046. Payload: u32 node type,
// u16 master id, u16 slave id, u16 group id (0: the service chooses), u8
// flag, then the acknowledgement id (string, no padding; a decoded id points
// into the receive buffer).
#pragma once

#include <cstdint>

#include "foundation/node_type.h"
#include "msgs/acknowledgeable_msg.h"

class SetMirrorGroupMsg : public AcknowledgeableMsgEncDec<SetMirrorGroupMsg> {
 public:
  static constexpr uint16_t kType = 1045;

  SetMirrorGroupMsg(NodeType node_type = NodeType::oss, uint16_t master_id = 0,
                    uint16_t slave_id = 0, uint16_t group_id = 0, bool flag = true)
      : AcknowledgeableMsgEncDec(kType),
        node_type(static_cast<uint32_t>(node_type)),
        master_id(master_id),
        slave_id(slave_id),
        group_id(group_id),
        flag(flag) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.node_type % m.master_id % m.slave_id % m.group_id % m.flag;
  }

  uint32_t node_type;
  uint16_t master_id;
  uint16_t slave_id;
  uint16_t group_id;
  bool flag;
};
