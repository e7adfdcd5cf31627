// SetFileHotSizeMsg (1190): sets the hot (locally present) size of a file;
// answered by SetFileHotSizeRespMsg (1191). Payload: the entry, i64 hot size.
#pragma once

#include <fmt/format.h>

#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

// The entry comes first in the payload, then the size, and the base appends the mirror trailer
// when its header flag is set.
class SetFileHotSizeMsg : public MirroredMessageBase<SetFileHotSizeMsg> {
 public:
  static constexpr uint16_t kType = 1190;

  SetFileHotSizeMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    // Encoding reads through entry_info, so a sender must set it first; decoding fills
    // own_entry_info instead.
    encdec::Record(c, m.entry_info, m.own_entry_info);
    c % m.hot_size;
  }

  std::string ToStr() const override { return fmt::format("(hot_size={})", hot_size); }

  // After decoding this points into the same object, so a plain member copy would still refer to
  // the original's entry.
  EntryInfo const* entry_info = nullptr;
  EntryInfo own_entry_info;
  int64_t hot_size = 0;
};

class SetFileHotSizeRespMsg : public ResultRespMsg<SetFileHotSizeRespMsg> {
 public:
  static constexpr uint16_t kType = 1191;
  explicit SetFileHotSizeRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
