// s3link::BucketLinkOpRespMsg (2184): the management service's answer to a
// link operation. Payload: u32 link id (the id CreateLink assigned), u32
// result as a Linux errno value, u32 count and that many (u32 link id, link
// record) pairs (ListLinks, StatLink, HistoryLink), u32 count and that many
// history records (HistoryLink). The records use the link message's form.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "foundation/nimb_err.h"
#include "msgs/net_message_enc_dec.h"
#include "s3link/bucket_link.h"

namespace s3link {

class BucketLinkOpRespMsg : public NetMessageEncDec<BucketLinkOpRespMsg> {
 public:
  static constexpr uint16_t kType = 2184;

  BucketLinkOpRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c);

  // The errno result as a NimbErr (the bucket-link errno table).
  NimbErr RpcResult() const;

  uint32_t link_id = 0;
  uint32_t result = 0;  // errno; 0 for success
  std::map<uint32_t, BucketLink> links;
  std::list<LinkHistory> histories;
};

}  // namespace s3link
