// GetGroupsSnapshotMsg (1111): asks the management service for the mirror
// groups' switch-over snapshot of one node type.
// Payload: the u32 node type whose records are asked for (NodeType number).
// The answer is type 1112.
#pragma once

#include "foundation/node_type.h"
#include "msgs/simple_msg.h"

class GetGroupsSnapshotMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kType = 1111;

  explicit GetGroupsSnapshotMsg(NodeType node_type = NodeType::mds)
      : SimpleIntMsg(kType, static_cast<uint32_t>(node_type)) {}
};
