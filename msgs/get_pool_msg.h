// GetPoolMsg (1066): asks the management service for the storage pools.
// No payload; the answer is type 1067. Built and sent by the management-node
// queries; this program never receives it.
#pragma once

#include "msgs/simple_msg.h"

class GetPoolMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1066;

  GetPoolMsg() : SimpleMsg(kType) {}
};
