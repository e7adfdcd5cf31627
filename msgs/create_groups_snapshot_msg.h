// CreateGroupsSnapshotMsg (1109): asks the management service to take the
// switch-over snapshot of the mirror groups; answered by type 1110. Payload:
// u32 node type, then a text supplied by the caller (string padded to a
// multiple of 4 bytes; copied when decoded).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/node_type.h"
#include "msgs/net_message_enc_dec.h"

class CreateGroupsSnapshotMsg : public NetMessageEncDec<CreateGroupsSnapshotMsg> {
 public:
  static constexpr uint16_t kType = 1109;

  explicit CreateGroupsSnapshotMsg(NodeType node_type = NodeType::oss, std::string text = {})
      : NetMessageEncDec(kType),
        node_type(static_cast<uint32_t>(node_type)),
        text(std::move(text)) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.node_type % encdec::Str(m.text, 4);
  }

  uint32_t node_type;
  std::string text;
};
