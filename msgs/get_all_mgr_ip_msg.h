// GetAllMgrIpMsg (1173): the datagram with which a node asks every
// management address for the management nodes; its sender sets feature bit
// 0x1 when asked to.
// No payload; how the management service answers is its own. The datagram
// is encoded once and sent to every management address.
#pragma once

#include "msgs/simple_msg.h"

class GetAllMgrIpMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1173;

  GetAllMgrIpMsg() : SimpleMsg(kType) {}

  uint32_t GetFeatureMask() const override { return 0x1; }
};
