// LinkKvRespMsg (1227): the answer to LinkKvMsg. Payload: a u32 that does
// not count for the result, the u32 NimbErr result, the returned entries
// (string list) and the last key returned (text, no padding), after which
// the next page of a listing starts. An error answer may end after its
// result. A payload that does not decode (an entry list that runs past the
// payload) fails and leaves the message as it was.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "foundation/nimb_err.h"
#include "msgs/field_codecs.h"
#include "msgs/net_message.h"

class LinkKvRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 1227;

  explicit LinkKvRespMsg(NimbErr r = NimbErr::OK)
      : NetMessage(kType), result(static_cast<uint32_t>(r)) {}

  void EncodePayload(Encoder& e) const override {
    e % value % result % entries % encdec::Str(last_key);
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    uint32_t read_value = 0;
    uint32_t read_result = 0;
    d % read_value % read_result;
    if (!d.Good()) return false;
    if (d.Remaining() == 0 && read_result != 0) {
      // An error answer without entries.
      value = read_value;
      result = read_result;
      entries.clear();
      last_key.clear();
      return true;
    }
    std::list<std::string> read_entries;
    std::string read_key;
    d % read_entries % encdec::Str(read_key);
    if (!d.Good()) return false;
    value = read_value;
    result = read_result;
    entries = std::move(read_entries);
    last_key = std::move(read_key);
    return true;
  }

  // The result code that the typed send returns for this answer: the second
  // field, whatever the first holds.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }

  uint32_t value = 0;
  uint32_t result;
  std::list<std::string> entries;  // the records' keys (file paths)
  std::string last_key;
};
