// MkFileWithPatternMsg (2053): creates a regular file with a given stripe
// pattern and object-store fields; answered by MkFileWithPatternRespMsg
// (2054). Payload: u32 uid, u32 gid, i32 mode, i32 mask, parent entry, name
// (string aligned to 4), stripe pattern, object key (string aligned to 4),
// u32 link id, i64 object size, [0x1] etag, [0x8] a further text (both
// without padding). Features 0x2 and 0x4 select no field; a forwarded request
// carries only the mirror trailer. The name is held as pointer and length; a
// decoded name points into the receive buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/msgs/pattern_field.h"
#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class MkFileWithPatternMsg : public MirroredMessageBase<MkFileWithPatternMsg> {
 public:
  static constexpr uint16_t kType = 2053;
  static constexpr uint16_t kFeatureEtag = 0x1;
  static constexpr uint16_t kFeatureText = 0x8;

  MkFileWithPatternMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.uid % m.gid % m.mode % m.mask;
    encdec::Record(c, m.parent_info, m.own_parent_info);
    c % encdec::RawStr(m.name, m.name_len, 4);
    encdec::Pattern(c, m.pattern, m.own_pattern);
    c % encdec::Str(m.object_key, 4) % m.link_id % m.object_size;
    if (m.msgFeatureFlags & kFeatureEtag) c % encdec::Str(m.etag);
    if (m.msgFeatureFlags & kFeatureText) c % encdec::Str(m.text);
  }

  std::string ToStr() const override;
  uint32_t GetFeatureMask() const override { return 0xf; }

  char const* name = "";
  uint32_t name_len = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t mode = 0;
  int32_t mask = 0;
  EntryInfo const* parent_info = nullptr;
  StripePattern const* pattern = nullptr;
  EntryInfo own_parent_info;
  std::unique_ptr<StripePattern> own_pattern;
  std::string object_key;
  uint32_t link_id = 0;
  int64_t object_size = 0;
  std::string etag;  // feature 0x1
  std::string text;  // feature 0x8, an option for the service
};

class MkFileWithPatternRespMsg : public ResultRespMsg<MkFileWithPatternRespMsg> {
 public:
  static constexpr uint16_t kType = 2054;
  explicit MkFileWithPatternRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
