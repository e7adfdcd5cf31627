// QueryWorkTimeMsg: asks a service for the operations that have been running
// at least the given number of milliseconds (type 1222).
#pragma once

#include <cstdint>

#include "msgs/simple_msg.h"

class QueryWorkTimeMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kType = 1222;

  explicit QueryWorkTimeMsg(uint32_t min_work_ms = 0) : SimpleIntMsg(kType, min_work_ms) {}
};
