// UnlinkFileMsg (2007): removes a file's directory entry; answered by
// UnlinkFileRespMsg (2008). Payload: [0x4] u64, parent entry, name (string
// aligned to 4), [0x1] audit block; then, mirror only: timestamps, the
// file's entry, timestamps again (with nanoseconds under feature 0x02) and
// with feature 0x40 a u32. Features 0x08 and 0x10 select no field.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "msgs/audit_block.h"
#include "msgs/entry_info.h"
#include "msgs/mirrored_timestamps.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"
#include "msgs/result_resp_msg.h"

class UnlinkFileMsg : public MirroredMessageBase<UnlinkFileMsg> {
 public:
  static constexpr uint16_t kType = 2007;
  static constexpr uint16_t kFeatureAudit = 0x1;
  static constexpr uint16_t kFeatureNanoseconds = 0x2;
  static constexpr uint16_t kFeatureValue64 = 0x4;
  static constexpr uint16_t kFeatureMirrorValue = 0x40;

  UnlinkFileMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    if (m.msgFeatureFlags & kFeatureValue64) c % m.value64;
    encdec::Record(c, m.parent_info, m.own_parent_info);
    c % encdec::Str(m.name, 4);
    if (m.msgFeatureFlags & kFeatureAudit) AuditBlock::Encode(&m.audit, c);
    if (m.HasMirrorTrailer()) {
      const auto format = MirroredTimestamps::FormatFor(m.msgFeatureFlags & kFeatureNanoseconds);
      MirroredTimestamps::EncodeFmt(format, &m.timestamps, c);
      EntryInfo::Encode(&m.file_info, c);
      MirroredTimestamps::EncodeFmt(format, &m.timestamps2, c);
      if (m.msgFeatureFlags & kFeatureMirrorValue) c % m.mirror_value;
    }
  }

  std::string ToStr() const override {
    return fmt::format("name={} ei={} pei={}", name, file_info.str(), own_parent_info.str());
  }
  uint32_t GetFeatureMask() const override { return 0x5f; }

  uint32_t mirror_value = 0;  // feature 0x40, forwarded requests only
  std::string name;
  AuditBlock audit;      // feature 0x1
  uint64_t value64 = 0;  // feature 0x4, an option for the service
  EntryInfo const* parent_info = nullptr;
  EntryInfo own_parent_info;
  MirroredTimestamps timestamps;
  EntryInfo file_info;  // the file's own entry, forwarded requests only
  MirroredTimestamps timestamps2;
};

class UnlinkFileRespMsg : public ResultRespMsg<UnlinkFileRespMsg> {
 public:
  static constexpr uint16_t kType = 2008;
  explicit UnlinkFileRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
