// GetNodeInfoMsg: the empty request (type 6007) that asks any service to
// identify itself; answered by GetNodeInfoRespMsg.
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class GetNodeInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 6007;

  GetNodeInfoMsg() : SimpleMsg(kType) {}
};
