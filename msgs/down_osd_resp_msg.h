// DownOsdRespMsg (1136): the management service's answer to DownOsdMsg.
// Payload: the u32 result code (a NimbErr; 0 when the service took note).
#pragma once

#include <cstdint>

#include "msgs/net_message_enc_dec.h"

class DownOsdRespMsg : public NetMessageEncDec<DownOsdRespMsg> {
 public:
  static constexpr uint16_t kType = 1136;

  explicit DownOsdRespMsg(uint32_t result = 0) : NetMessageEncDec(kType), result(result) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.result;
  }

  uint32_t result;
};
