// SetMirrorGroupRespMsg (1046): the management service's answer to
// SetMirrorGroupMsg. Payload: the u32 result code (a NimbErr), then the u16
// id of the group that was set (the id the service chose when the request
// asked for id 0).
#pragma once

#include <cstdint>

#include "msgs/net_message_enc_dec.h"

class SetMirrorGroupRespMsg : public NetMessageEncDec<SetMirrorGroupRespMsg> {
 public:
  static constexpr uint16_t kType = 1046;

  explicit SetMirrorGroupRespMsg(uint32_t result = 0, uint16_t group_id = 0)
      : NetMessageEncDec(kType), result(result), group_id(group_id) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.result % m.group_id;
  }

  uint32_t result;
  uint16_t group_id;
};
