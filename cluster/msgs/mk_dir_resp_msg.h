// MkDirRespMsg (2002): the answer to MkDirMsg: u32 result, then the entry of
// the directory that now has the asked name (the new one, or with
// AlreadyExist the entry that held the name already). Both are always
// present; a payload that does not decode leaves the message as it was.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/nimb_err.h"
#include "msgs/entry_info.h"
#include "msgs/net_message.h"

class MkDirRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 2002;

  explicit MkDirRespMsg(NimbErr r = NimbErr::OK)
      : NetMessage(kType), result(static_cast<uint32_t>(r)) {}

  void EncodePayload(Encoder& e) const override {
    e % result;
    EntryInfo::Encode(&entry, e);
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    uint32_t read_result = 0;
    EntryInfo read_entry;
    d % read_result;
    EntryInfo::Encode(&read_entry, d);
    if (!d.Good()) return false;
    result = read_result;
    entry = std::move(read_entry);
    return true;
  }

  // The result code that the typed send returns for this answer.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }

  uint32_t result;
  EntryInfo entry;
};
