// s3link::BucketLinkChunkOpRespMsg (2188): a storage service's answer to one
// chunk operation. Payload: u32 answer (CheckDirty: 1 = dirty; CheckExported:
// 1 = exported), u32 NimbErr, the service's message, the parts block (u32
// length of the whole block, u32 count, then per part u32 part number and
// ETag), and with feature bit 0x1 the u64 hot size after a preload. Texts
// without padding. Feature mask 0x1.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "foundation/nimb_err.h"
#include "msgs/net_message_enc_dec.h"

namespace s3link {

class BucketLinkChunkOpRespMsg : public NetMessageEncDec<BucketLinkChunkOpRespMsg> {
 public:
  static constexpr uint16_t kType = 2188;
  static constexpr uint16_t kFeatureHotSize = 0x1;

  using Part = std::pair<uint32_t, std::string>;  // part number, ETag

  BucketLinkChunkOpRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.answer % m.err % encdec::Str(m.msg);
    PartsField(m.parts, c);
    if (m.msgFeatureFlags & kFeatureHotSize) c % m.hot_size;
  }

  // "(err=<number> msg=<message>)"
  std::string ToStr() const override;
  uint32_t GetFeatureMask() const override { return 0x1; }

  NimbErr RpcResult() const { return static_cast<NimbErr>(err); }

  uint32_t answer = 0;
  uint32_t err = 0;
  std::string msg;
  std::list<Part> parts;
  uint64_t hot_size = 0;  // feature 0x1

 private:
  static void PartsField(std::list<Part> const& parts, Encoder& e);
  // Fails the decoder when the block's length differs from what it took.
  static void PartsField(std::list<Part>& parts, Decoder& d);
};

}  // namespace s3link
