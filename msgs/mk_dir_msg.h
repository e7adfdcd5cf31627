// MkDirMsg (2001): creates a directory; answered by MkDirRespMsg (2002,
// cluster/msgs).
// Payload: u32 uid, u32 gid, [0x10] u64, [0x20] bool, i32 mode, i32 umask,
// parent entry, [mirror] mirror entry, [mirror] timestamps (with nanoseconds
// under feature 0x08), name (string aligned to 4), list of 16-bit ids,
// [0x04] audit block, [0x100] u32. Features 0x01 and 0x40 select no field.
// The name is held as pointer and length; a decoded name points into the
// receive buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgs/audit_block.h"
#include "msgs/entry_info.h"
#include "msgs/id_list.h"
#include "msgs/mirrored_timestamps.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"

class MkDirMsg : public MirroredMessageBase<MkDirMsg> {
 public:
  static constexpr uint16_t kType = 2001;
  static constexpr uint16_t kFeatureAudit = 0x04;
  static constexpr uint16_t kFeatureNanoseconds = 0x08;
  static constexpr uint16_t kFeatureValue64 = 0x10;
  static constexpr uint16_t kFeatureFlag = 0x20;
  static constexpr uint16_t kFeatureLinkId = 0x100;

  MkDirMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.uid % m.gid;
    if (m.msgFeatureFlags & kFeatureValue64) c % m.value64;
    if (m.msgFeatureFlags & kFeatureFlag) c % m.flag;
    c % m.mode % m.umask;
    encdec::Record(c, m.parent_info, m.own_parent_info);
    if (m.HasMirrorTrailer()) {
      encdec::Record(c, m.mirror_info, m.own_mirror_info);
      MirroredTimestamps::EncodeFmt(
          MirroredTimestamps::FormatFor(m.msgFeatureFlags & kFeatureNanoseconds), &m.timestamps, c);
    }
    c % encdec::RawStr(m.name, m.name_len, 4);
    if constexpr (encdec::kDecoding<Coder>) {
      encdec::DecodeIdList(c, m.own_ids);
      m.ids = &m.own_ids;
    } else {
      encdec::EncodeIdList(c, *m.ids);
    }
    if (m.msgFeatureFlags & kFeatureAudit) AuditBlock::Encode(&m.audit, c);
    if (m.msgFeatureFlags & kFeatureLinkId) c % m.link_id;
  }

  std::string ToStr() const override;
  uint32_t GetFeatureMask() const override { return 0x17d; }

  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t value64 = 0;  // feature 0x10, an option for the service
  int32_t mode = 0;
  int32_t umask = 0;
  bool flag = false;  // feature 0x20, an option for the service
  AuditBlock audit;   // feature 0x04
  char const* name = "";
  uint32_t name_len = 0;
  EntryInfo const* parent_info = nullptr;
  std::vector<uint16_t> const* ids = nullptr;
  EntryInfo const* mirror_info = nullptr;
  EntryInfo own_parent_info;
  std::vector<uint16_t> own_ids;
  uint32_t link_id = 0;  // feature 0x100, the bucket link's id
  EntryInfo own_mirror_info;
  MirroredTimestamps timestamps;
};
