// AuthenticateChannelMsg: the first message on a new stream when the process
// has a connection authentication hash (type 4007, "AuthChannel"); carries
// the 64-bit hash. Not answered. The hash is a credential: the class keeps
// the base ToStr so that it never shows in logs.
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class AuthenticateChannelMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kType = 4007;

  explicit AuthenticateChannelMsg(uint64_t auth_hash = 0) : SimpleInt64Msg(kType, auth_hash) {}
};
