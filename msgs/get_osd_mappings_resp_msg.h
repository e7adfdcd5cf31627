// GetOsdMappingsRespMsg (1026): the management service's answer to
// GetOsdMappingsMsg: the OSD-to-node map as two lists paired by position.
// Payload: the OSD ids (u16 list), then the node ids (u32 list).
#pragma once

#include <cstdint>
#include <list>

#include "msgs/int_list_codec.h"
#include "msgs/net_message_enc_dec.h"

class GetOsdMappingsRespMsg : public NetMessageEncDec<GetOsdMappingsRespMsg> {
 public:
  static constexpr uint16_t kType = 1026;

  GetOsdMappingsRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.osd_ids % m.node_ids;
  }

  std::list<uint16_t> osd_ids;
  std::list<uint32_t> node_ids;
};
