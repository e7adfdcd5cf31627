// SetChannelDirectMsg: tells the peer the channel mode of a new stream (type
// 4001); sent with 0 on the streams of pools whose channels are not direct.
// Not answered.
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class SetChannelDirectMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kType = 4001;

  explicit SetChannelDirectMsg(uint32_t mode = 0) : SimpleIntMsg(kType, mode) {}
};
