// RmDirMsg (2003): removes a directory; answered by RmDirRespMsg (2004).
// Payload: [0x4] u64, [0x8] u64, [0x10] u32, parent entry, name (string
// aligned to 4), [0x1] audit block, [mirror] timestamps (with nanoseconds
// under feature 0x02). Feature 0x20 selects no field.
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

class RmDirMsg : public MirroredMessageBase<RmDirMsg> {
 public:
  static constexpr uint16_t kType = 2003;
  static constexpr uint16_t kFeatureAudit = 0x1;
  static constexpr uint16_t kFeatureNanoseconds = 0x2;
  static constexpr uint16_t kFeatureValueA = 0x4;
  static constexpr uint16_t kFeatureValueB = 0x8;
  static constexpr uint16_t kFeatureValueC = 0x10;

  RmDirMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    if (m.msgFeatureFlags & kFeatureValueA) c % m.value_a;
    if (m.msgFeatureFlags & kFeatureValueB) c % m.value_b;
    if (m.msgFeatureFlags & kFeatureValueC) c % m.value_c;
    encdec::Record(c, m.parent_info, m.own_parent_info);
    c % encdec::Str(m.name, 4);
    if (m.msgFeatureFlags & kFeatureAudit) AuditBlock::Encode(&m.audit, c);
    if (m.HasMirrorTrailer()) {
      MirroredTimestamps::EncodeFmt(
          MirroredTimestamps::FormatFor(m.msgFeatureFlags & kFeatureNanoseconds), &m.timestamps, c);
    }
  }

  std::string ToStr() const override {
    return fmt::format("name={} pei={}", name, own_parent_info.str());
  }
  uint32_t GetFeatureMask() const override { return 0x3f; }

  std::string name;
  AuditBlock audit;      // feature 0x1
  uint64_t value_a = 0;  // feature 0x4, an option for the service
  uint64_t value_b = 0;  // feature 0x8, an option for the service
  uint32_t value_c = 0;  // feature 0x10, an option for the service
  EntryInfo const* parent_info = nullptr;
  EntryInfo own_parent_info;
  MirroredTimestamps timestamps;
};

class RmDirRespMsg : public ResultRespMsg<RmDirRespMsg> {
 public:
  static constexpr uint16_t kType = 2004;
  explicit RmDirRespMsg(NimbErr r = NimbErr::OK) : ResultRespMsg(kType, r) {}
};
