// GetStatesAndMirrorGroupsMsg (1053): asks for states and mirror groups
// together; feature bit 0x2 asks the answer for its additional text (the
// request payload is the same).
// Payload: the u32 node type whose records are asked for (NodeType number).
// The answer is type 1054.
#pragma once

#include "foundation/node_type.h"
#include "msgs/simple_msg.h"

class GetStatesAndMirrorGroupsMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kType = 1053;

  explicit GetStatesAndMirrorGroupsMsg(NodeType node_type = NodeType::mds)
      : SimpleIntMsg(kType, static_cast<uint32_t>(node_type)) {}

  uint32_t GetFeatureMask() const override { return 0x3; }
};
