// CreateGroupsSnapshotRespMsg (1110): the management service's answer to
// CreateGroupsSnapshotMsg. Payload: the u32 result code (a NimbErr; 0 when
// the snapshot was taken).
#pragma once

#include <cstdint>

#include "msgs/net_message_enc_dec.h"

class CreateGroupsSnapshotRespMsg : public NetMessageEncDec<CreateGroupsSnapshotRespMsg> {
 public:
  static constexpr uint16_t kType = 1110;

  explicit CreateGroupsSnapshotRespMsg(uint32_t result = 0)
      : NetMessageEncDec(kType), result(result) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.result;
  }

  uint32_t result;
};
