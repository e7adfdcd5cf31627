// LocateOwnerMDSRespMsg (2036): the answer to LocateOwnerMDSMsg: a NimbErr
// result and the entry at which the answering metadata service stopped,
// with the depth of that entry (EntryInfoWithDepth). Payload: u32 result,
// the entry, u32 depth. A payload that ends early fails the decode and
// leaves the message's members as they were.
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"
#include "msgs/entry_info.h"
#include "msgs/net_message.h"

class LocateOwnerMDSRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 2036;

  explicit LocateOwnerMDSRespMsg(NimbErr r = NimbErr::OK)
      : NetMessage(kType), result(static_cast<uint32_t>(r)) {}

  void EncodePayload(Encoder& e) const override {
    e % result;
    EntryInfo::Encode(static_cast<EntryInfo const*>(&entry), e);
    e % entry.depth;
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    uint32_t read_result = 0;
    EntryInfoWithDepth read_entry;
    d % read_result;
    EntryInfo::Encode(static_cast<EntryInfo*>(&read_entry), d);
    d % read_entry.depth;
    if (!d.Good()) return false;
    result = read_result;
    entry = std::move(read_entry);
    return true;
  }

  // The result code that the typed send returns for this answer.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }

  uint32_t result;
  EntryInfoWithDepth entry;
};
