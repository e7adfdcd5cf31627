// s3link::BucketLinkFileOpMsg (2189): a per-file bucket-link request to the
// metadata service that owns the file; answered by BucketLinkFileOpRespMsg
// (2190), whose first u32 is the NimbErr result. Payload: u32 op (1 drop the
// file's local data, 2 check that the file is unused), the file name (string
// aligned to 4), the parent's entry. No feature bits.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

namespace s3link {

class BucketLinkFileOpMsg : public NetMessageEncDec<BucketLinkFileOpMsg> {
 public:
  static constexpr uint16_t kType = 2189;
  static constexpr uint32_t kOpDropLocalData = 1;
  static constexpr uint32_t kOpCheckUnused = 2;

  BucketLinkFileOpMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op % encdec::Str(m.file_name, 4);
    encdec::Record(c, m.parent_info, m.own_parent_info);
  }

  // "(pei=<parent entry> f=<file name>)"
  std::string ToStr() const override;

  uint32_t op = 0;
  std::string file_name;
  EntryInfo const* parent_info = nullptr;
  EntryInfo own_parent_info;
};

class BucketLinkFileOpRespMsg : public ResultRespMsg<BucketLinkFileOpRespMsg> {
 public:
  static constexpr uint16_t kType = 2190;
  explicit BucketLinkFileOpRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};

}  // namespace s3link
