// SetFileS3InfoMsg (1186): sets the object-store information of a file;
// answered by SetFileS3InfoRespMsg (1187). Payload: the entry, i32 layer,
// etag, s3 key, then the path with feature 0x1 and the key with feature 0x2
// (all texts without padding; the path travels before the key).
#pragma once

#include <fmt/format.h>

#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class SetFileS3InfoMsg : public MirroredMessageBase<SetFileS3InfoMsg> {
 public:
  static constexpr uint16_t kType = 1186;
  static constexpr uint16_t kFeaturePath = 0x1;
  static constexpr uint16_t kFeatureKey = 0x2;

  SetFileS3InfoMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    encdec::Record(c, m.entry_info, m.own_entry_info);
    c % m.layer % encdec::Str(m.etag) % encdec::Str(m.s3_key);
    if (m.msgFeatureFlags & kFeaturePath) c % encdec::Str(m.path);
    if (m.msgFeatureFlags & kFeatureKey) c % encdec::Str(m.key);
  }

  std::string ToStr() const override {
    return fmt::format("(layer={}, etag={}, s3_key={}, key={}, path={})", layer, etag, s3_key, key,
                       path);
  }
  uint32_t GetFeatureMask() const override { return 0x3; }

  EntryInfo const* entry_info = nullptr;
  EntryInfo own_entry_info;
  int32_t layer = 0;
  std::string etag;
  std::string s3_key;
  std::string key;
  std::string path;
};

class SetFileS3InfoRespMsg : public ResultRespMsg<SetFileS3InfoRespMsg> {
 public:
  static constexpr uint16_t kType = 1187;
  explicit SetFileS3InfoRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
