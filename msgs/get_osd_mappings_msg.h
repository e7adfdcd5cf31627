// GetOsdMappingsMsg (1025): asks the management service for the OSD-to-node map.
// No payload; the answer is type 1026. Built and sent by the management-node
// queries; this program never receives it.
#pragma once

#include "msgs/simple_msg.h"

class GetOsdMappingsMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1025;

  GetOsdMappingsMsg() : SimpleMsg(kType) {}
};
