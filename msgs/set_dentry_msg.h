// SetDentryMsg (2049): sets a directory entry: the parent entry, the entry's
// name and a bucket link's id; answered by SetDentryRespMsg (2050).
// Payload: parent entry, name (string aligned to 4), u32 link id.
#pragma once

#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class SetDentryMsg : public MirroredMessageBase<SetDentryMsg> {
 public:
  static constexpr uint16_t kType = 2049;

  SetDentryMsg() : MirroredMessageBase(kType) {}
  SetDentryMsg(EntryInfo* parent, std::string name, unsigned int link_id);

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    encdec::Record(c, m.parent_info, m.own_parent_info);
    c % encdec::Str(m.name, 4) % m.link_id;
  }

  std::string ToStr() const override;

  EntryInfo const* parent_info = nullptr;
  EntryInfo own_parent_info;
  std::string name;
  uint32_t link_id = 0;
};

class SetDentryRespMsg : public ResultRespMsg<SetDentryRespMsg> {
 public:
  static constexpr uint16_t kType = 2050;
  explicit SetDentryRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
