// DownOsdMsg (1135): announces that a server (or, with feature bit 0x1, one
// OSD) goes down; answered by type 1136. Payload with feature bit 0x1: the
// u16 OSD id alone; without it: u32 node type and u32 node id. Decoding fills
// only the members of its form.
#pragma once

#include <cstdint>

#include "msgs/net_message_enc_dec.h"

class DownOsdMsg : public NetMessageEncDec<DownOsdMsg> {
 public:
  static constexpr uint16_t kType = 1135;
  static constexpr uint16_t kFeatureOsd = 0x1;

  DownOsdMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    if (m.msgFeatureFlags & kFeatureOsd) {
      c % m.osd_id;
    } else {
      c % m.node_type % m.node_id;
    }
  }

  uint32_t GetFeatureMask() const override { return 0x1; }

  uint16_t osd_id = 0;
  uint32_t node_type = 0;
  uint32_t node_id = 0;
};
