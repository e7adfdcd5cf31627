// SetDirTieringMsg (1155): binds a directory to a tiering and a bucket link
// with a mode; answered by SetDirTieringRespMsg (1156). Payload: u32 tiering
// id, u32 link id, u8 mode, the entry.
#pragma once

#include <fmt/format.h>

#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class SetDirTieringMsg : public MirroredMessageBase<SetDirTieringMsg> {
 public:
  static constexpr uint16_t kType = 1155;

  SetDirTieringMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.tiering_id % m.link % m.mode;
    encdec::Record(c, m.entry_info, m.own_entry_info);
  }

  std::string ToStr() const override {
    return fmt::format("ei={} tiering_id={} link={} mode={}", own_entry_info.str(), tiering_id,
                       link, unsigned{mode});
  }
  uint32_t GetFeatureMask() const override { return 0x1; }

  uint32_t tiering_id = 0;
  uint32_t link = 0;  // the bucket link's id
  uint8_t mode = 0;
  EntryInfo const* entry_info = nullptr;
  EntryInfo own_entry_info;
};

class SetDirTieringRespMsg : public ResultRespMsg<SetDirTieringRespMsg> {
 public:
  static constexpr uint16_t kType = 1156;
  explicit SetDirTieringRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
