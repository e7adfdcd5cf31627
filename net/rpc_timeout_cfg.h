// RpcTimeoutCfg: the receive time-out passed by value with every
// request/response exchange. With `exact` the wait is timeout_ms as given;
// else with `floored` it is no limit for a negative timeout_ms and at least
// 120000 ms otherwise; with neither flag the receive does not wait at all (a
// reply that has not arrived yet fails at once). The time-out applies to
// each receive call on its own (the header, then the rest).
#pragma once

#include <cstdint>

struct RpcTimeoutCfg {
  static constexpr int32_t kFloorMs = 120000;

  int32_t timeout_ms = 0;
  bool floored = false;
  bool exact = false;

  // The time-out of one receive call in milliseconds; -1 means no limit.
  int32_t RecvTimeoutMs() const {
    if (exact) return timeout_ms;
    if (floored) return timeout_ms < 0 ? -1 : (timeout_ms > kFloorMs ? timeout_ms : kFloorMs);
    return 0;
  }
};
