// GetOsdStatesMsg (1049): asks the management service for the reach and
// consistency states of one node type's targets.
// Payload: the u32 node type whose records are asked for (NodeType number).
// The answer is type 1050.
#pragma once

#include "foundation/node_type.h"
#include "msgs/simple_msg.h"

class GetOsdStatesMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kType = 1049;

  explicit GetOsdStatesMsg(NodeType node_type = NodeType::mds)
      : SimpleIntMsg(kType, static_cast<uint32_t>(node_type)) {}
};
