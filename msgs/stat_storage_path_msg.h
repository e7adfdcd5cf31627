// StatStoragePathMsg: asks a service to check the storage path of an OSD
// (type 2031, catalogue name "StatOsdPath"); 0 for a service without OSDs.
// The payload is the OSD id; a sender that routes the request to that OSD
// also sets msgTargetID itself. Accepts feature flag bit 0.
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class StatStoragePathMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kType = 2031;

  explicit StatStoragePathMsg(uint16_t osd_id = 0) : SimpleUInt16Msg(kType, osd_id) {}

  uint32_t GetFeatureMask() const override { return 0x1; }
};
