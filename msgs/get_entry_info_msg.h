// GetEntryInfoMsg (2045): asks a metadata service for an entry's information;
// answered by GetEntryInfoRespMsg (2046, cluster/msgs: it carries a stripe
// pattern). Payload: the entry. The feature bits
// are options for the service and select no field.
#pragma once

#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"

class GetEntryInfoMsg : public NetMessageEncDec<GetEntryInfoMsg> {
 public:
  static constexpr uint16_t kType = 2045;

  GetEntryInfoMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    encdec::Record(c, m.entry_info, m.own_entry_info);
  }

  std::string ToStr() const override { return "ei=" + own_entry_info.str(); }
  uint32_t GetFeatureMask() const override { return 0xbe; }

  EntryInfo const* entry_info = nullptr;
  EntryInfo own_entry_info;
};
