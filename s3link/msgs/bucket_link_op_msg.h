// s3link::BucketLinkOpMsg (2183): a link operation with the whole link
// record, sent to the master management service; answered by
// BucketLinkOpRespMsg (2184). Payload: u8 op, u8 sub, the link record (its
// fields gated by its version), then the two subscription parameters for
// SubscribeLink and the history option for History. Feature bits (mask 0xd)
// carry options of DeleteLink (0x1), UpdateLink (0x4) and SubscribeLink
// (0x8) for the service.
#pragma once

#include <string>

#include "msgs/net_message_enc_dec.h"
#include "s3link/bucket_link.h"
#include "s3link/msgs/link_fields.h"

namespace s3link {

class BucketLinkOpMsg : public NetMessageEncDec<BucketLinkOpMsg> {
 public:
  static constexpr uint16_t kType = 2183;

  BucketLinkOpMsg() : NetMessageEncDec(kType) {}
  BucketLinkOpMsg(BucketLinkOp op, BucketLink const& link)
      : NetMessageEncDec(kType), op(op), link(link) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op.op % m.op.sub;
    BucketLinkFields(m.link, c);
    if (m.op.op == BucketLinkOp::SubscribeLink) {
      c % encdec::Str(m.link.subscribe_param_first) % encdec::Str(m.link.subscribe_param_second);
    }
    if (m.op.op == BucketLinkOp::History) c % m.history_option;
  }

  // "(op=<operation> link=<link record>)"
  std::string ToStr() const override;
  uint32_t GetFeatureMask() const override { return 0xd; }

  BucketLinkOp op;
  BucketLink link;
  bool history_option = false;
};

}  // namespace s3link
