// s3link::BucketLinkChunkOpMsg (2187): one chunk's part of a per-file
// bucket-link operation, sent to the storage service of the chunk's OSD;
// answered by BucketLinkChunkOpRespMsg (2188). Payload: u32 op, the chunk's
// object-store placement, flag mirrored, u32 stripe width, u64 file size,
// u16 OSD, entry id, u32 aux value, parent entry id, upload id, u32 put
// bucket id, u32 part number, u16 part count, key (texts aligned to 4), and
// with feature bit 0x4 the u64 project id. Feature mask 0x1f.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/chunk_s3_info.h"
#include "msgs/net_message_enc_dec.h"

namespace s3link {

class BucketLinkChunkOpMsg : public NetMessageEncDec<BucketLinkChunkOpMsg> {
 public:
  static constexpr uint16_t kType = 2187;
  static constexpr uint16_t kFeaturePreload = 0x1;
  static constexpr uint16_t kFeatureUploadPart = 0x2;
  static constexpr uint16_t kFeatureProjectId = 0x4;
  static constexpr uint16_t kFeatureDontUpload = 0x10;

  BucketLinkChunkOpMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op;
    ChunkS3Info::Encode(&m.s3i, c);
    c % m.mirrored % m.stripe_width % m.fsize % m.osd % encdec::Str(m.eid, 4) % m.aux_1 %
        encdec::Str(m.peid, 4) % encdec::Str(m.upload, 4) % m.put_bid % m.partno % m.part_count %
        encdec::Str(m.key, 4);
    if (m.msgFeatureFlags & kFeatureProjectId) c % m.project_id;
  }

  std::string ToStr() const override;
  uint32_t GetFeatureMask() const override { return 0x1f; }

  uint32_t op = 0;  // the file operation's code
  ChunkS3Info s3i;
  bool mirrored = false;  // the file's stripe pattern is a mirror pattern
  uint32_t stripe_width = 0;
  uint64_t fsize = 0;
  uint16_t osd = 0;
  std::string eid;
  uint32_t aux_1 = 0;
  std::string peid;
  std::string upload;
  uint32_t put_bid = 0;
  uint32_t partno = 0;
  uint16_t part_count = 0;
  std::string key;
  uint64_t project_id = 0;  // feature 0x4
};

}  // namespace s3link
