// AckMsg: the acknowledgement datagram (type 4003); its text is the ack id of
// the acknowledged message.
#pragma once

#include <cstdint>
#include <string_view>

#include "msgs/simple_msg.h"

class AckMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kType = 4003;

  explicit AckMsg(std::string_view ack_id = {}) : SimpleStringMsg(kType, ack_id) {}

  std::string_view GetAckID() const { return GetText(); }
};
