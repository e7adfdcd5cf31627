// GetStandbyGroupsMsg (1079): asks the management service for the standby groups.
// No payload; the answer is type 1080. Built and sent by the management-node
// queries; this program never receives it.
#pragma once

#include "msgs/simple_msg.h"

class GetStandbyGroupsMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1079;

  GetStandbyGroupsMsg() : SimpleMsg(kType) {}
};
