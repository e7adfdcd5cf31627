// GetEntryInfoRespMsg (2046): the answer to GetEntryInfoMsg. Payload: u32
// result, the entry's stripe pattern, u32 S3 state (2 and 3: the data lies
// in the object store), u32 aux_2, u64 project id, u32 aux_1, the parent
// entry id, i64 size, u32 link id, the object key and the ETag (texts
// aligned to 4), u64 aux_3. An error answer may end after its result. The
// answer owns the pattern it decoded; a payload that does not decode leaves
// every member as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/stripe_pattern.h"
#include "foundation/nimb_err.h"
#include "msgs/field_codecs.h"
#include "msgs/net_message.h"

class GetEntryInfoRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 2046;

  explicit GetEntryInfoRespMsg(NimbErr r = NimbErr::OK)
      : NetMessage(kType), result(static_cast<uint32_t>(r)) {}

  // Without a pattern only the result is written (an error answer).
  void EncodePayload(Encoder& e) const override {
    e % result;
    if (pattern == nullptr) return;
    pattern->Encode(e);
    e % s3_state % aux_2 % project_id % aux_1 % encdec::Str(parent_entry_id, 4) % size % link_id %
        encdec::Str(s3_key, 4) % encdec::Str(etag, 4) % aux_3;
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    GetEntryInfoRespMsg read;
    d % read.result;
    if (!d.Good()) return false;
    if (d.Remaining() == 0 && read.result != 0) {
      result = read.result;  // an error answer without the other members
      return true;
    }
    read.own_pattern.reset(StripePattern::Decode(d));
    if (read.own_pattern == nullptr) return false;
    d % read.s3_state % read.aux_2 % read.project_id % read.aux_1 %
        encdec::Str(read.parent_entry_id, 4) % read.size % read.link_id %
        encdec::Str(read.s3_key, 4) % encdec::Str(read.etag, 4) % read.aux_3;
    if (!d.Good()) return false;
    result = read.result;
    own_pattern = std::move(read.own_pattern);
    pattern = own_pattern.get();
    s3_state = read.s3_state;
    aux_2 = read.aux_2;
    project_id = read.project_id;
    aux_1 = read.aux_1;
    parent_entry_id = std::move(read.parent_entry_id);
    size = read.size;
    link_id = read.link_id;
    s3_key = std::move(read.s3_key);
    etag = std::move(read.etag);
    aux_3 = read.aux_3;
    return true;
  }

  // The result code that the typed send returns for this answer.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }
  // Whether the S3 state says the data lies in the object store.
  bool DataOnS3() const { return s3_state == 2 || s3_state == 3; }

  uint32_t result;
  StripePattern const* pattern = nullptr;  // the sender's, or own_pattern
  std::unique_ptr<StripePattern> own_pattern;
  uint32_t s3_state = 0;
  uint32_t aux_2 = 0;
  uint64_t project_id = 0;
  uint32_t aux_1 = 0;
  std::string parent_entry_id;
  int64_t size = 0;
  uint32_t link_id = 0;
  std::string s3_key;
  std::string etag;
  uint64_t aux_3 = 0;
};
