// AckMsgEx: the class the factory builds for a received Ack; processing it
// reports the ack id to the application's acknowledgement store.
#pragma once

#include <string_view>

#include "msgs/ack_msg.h"

class AckMsgEx : public AckMsg {
 public:
  using AckMsg::AckMsg;

  // Hands the ack id (up to its terminating 0x00) to the acknowledgement
  // store of Program::app; nothing is sent back. Returns true.
  bool Process(RespCtx& ctx) override;
};
