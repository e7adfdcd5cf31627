// DummyMsg: the empty datagram (type 4005) a datagram server sends to itself
// to wake its receive loop.
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class DummyMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 4005;

  DummyMsg() : SimpleMsg(kType) {}
};
