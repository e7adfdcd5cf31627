// StatStoragePathRespMsg: the answer to StatStoragePathMsg (type 2032): a
// NimbErr result (UnknownOsd when the service does not serve the OSD) and
// four values the service fills, 36 bytes in all.
#pragma once

#include <cstdint>

#include "msgs/net_message_enc_dec.h"

class StatStoragePathRespMsg : public NetMessageEncDec<StatStoragePathRespMsg> {
 public:
  static constexpr uint16_t kType = 2032;

  StatStoragePathRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.result % m.value1 % m.value2 % m.value3 % m.value4;
  }

  uint32_t result = 0;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint64_t value3 = 0;
  uint64_t value4 = 0;
};
