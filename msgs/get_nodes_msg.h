// GetNodesMsg (1017): asks the management service for its list of nodes of
// one type; answered by type 1018. Payload: u32 node type; with feature bit
// 0x10 (the paged query) also a u32 paging cursor (0 for the first page, then
// the id of the last node received) and a u32 page size.
#pragma once

#include <cstdint>

#include "foundation/node_type.h"
#include "msgs/net_message_enc_dec.h"

class GetNodesMsg : public NetMessageEncDec<GetNodesMsg> {
 public:
  static constexpr uint16_t kType = 1017;
  static constexpr uint16_t kFeaturePaging = 0x10;

  explicit GetNodesMsg(NodeType node_type = NodeType::mds, uint32_t cursor = 0,
                       uint32_t page_size = 0)
      : NetMessageEncDec(kType),
        node_type(static_cast<uint32_t>(node_type)),
        cursor(cursor),
        page_size(page_size) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.node_type;
    if (m.msgFeatureFlags & kFeaturePaging) c % m.cursor % m.page_size;
  }

  uint32_t GetFeatureMask() const override { return 0x1ff; }

  uint32_t node_type;
  uint32_t cursor;
  uint32_t page_size;
};
