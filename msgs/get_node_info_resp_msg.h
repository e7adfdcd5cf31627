// GetNodeInfoRespMsg: a service's node description (type 6008). Only the
// numeric node id is read by this program; the other fields are carried in
// their order and widths as the service fills them.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/net_message_enc_dec.h"

class GetNodeInfoRespMsg : public NetMessageEncDec<GetNodeInfoRespMsg> {
 public:
  static constexpr uint16_t kType = 6008;

  GetNodeInfoRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % encdec::Str(m.firstText) % m.nodeNumID % encdec::Str(m.secondText) % m.value1 % m.value2 %
        m.value3 % m.value4 % encdec::Str(m.thirdText);
  }

  std::string firstText;
  uint32_t nodeNumID = 0;
  std::string secondText;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  uint32_t value4 = 0;
  std::string thirdText;
};
