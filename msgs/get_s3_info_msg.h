// GetS3InfoMsg (1145): asks the management service for the S3 buckets,
// tierings and links; its sender sets feature bits 0x1f.
// No payload; the answer is type 1146. Built and sent by the management-node
// queries; this program never receives it.
#pragma once

#include "msgs/simple_msg.h"

class GetS3InfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1145;

  GetS3InfoMsg() : SimpleMsg(kType) {}

  uint32_t GetFeatureMask() const override { return 0x1f; }
};
