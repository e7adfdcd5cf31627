// SetDirPatternMsg (2047): sets the stripe pattern of a directory; answered
// by SetDirPatternRespMsg (2048). Payload: the entry, the stripe pattern,
// and with feature 0x1 the u32 uid.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/msgs/pattern_field.h"
#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class SetDirPatternMsg : public MirroredMessageBase<SetDirPatternMsg> {
 public:
  static constexpr uint16_t kType = 2047;
  static constexpr uint16_t kFeatureUid = 0x1;

  SetDirPatternMsg() : MirroredMessageBase(kType) {}

  // One field list serves both encoding and decoding, so the order of these statements is the
  // payload order, and changing it changes the wire format.
  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    encdec::Record(c, m.entry_info, m.own_entry_info);
    encdec::Pattern(c, m.pattern, m.own_pattern);
    // The flag has to be set before decoding too, since the decoder reads a uid only when
    // msgFeatureFlags already announces one.
    if (m.msgFeatureFlags & kFeatureUid) c % m.uid;
  }

  std::string ToStr() const override {
    return fmt::format("(uid={} ei={})", uid,
                       entry_info == nullptr ? EntryInfo().str() : entry_info->str());
  }
  uint32_t GetFeatureMask() const override { return 0x1; }

  uint32_t uid = 0;
  EntryInfo const* entry_info = nullptr;
  // When sending, this points at the caller's pattern, which must outlive the encoding; after a
  // decode it refers to own_pattern, or is null if the block was bad.
  StripePattern const* pattern = nullptr;
  EntryInfo own_entry_info;
  std::unique_ptr<StripePattern> own_pattern;
};

class SetDirPatternRespMsg : public ResultRespMsg<SetDirPatternRespMsg> {
 public:
  static constexpr uint16_t kType = 2048;
  explicit SetDirPatternRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
