/*
 * Formats the chunk answer and codes its parts block, whose layout both PartsField overloads must
 * share.
 */
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkChunkOpRespMsg::ToStr() const {
  return fmt::format("(err={} msg={})", err, msg);
}

void BucketLinkChunkOpRespMsg::PartsField(std::list<Part> const& parts, Encoder& e) {
  encdec::SizeCountWords words(e);
  uint32_t count = 0;
  for (Part const& p : parts) {
    e % p.first % encdec::Str(p.second);
    ++count;
  }
  // Both words precede the parts on the wire but are known only after the loop.
  words.Finish(count);
}

void BucketLinkChunkOpRespMsg::PartsField(std::list<Part>& parts, Decoder& d) {
  const uint32_t start = d.position();
  uint32_t length = 0;
  uint32_t count = 0;
  d % length % count;
  parts.clear();
  // The count comes from the wire: parts are added only as they decode.
  for (uint32_t i = 0; i < count && d.Good(); ++i) {
    if (!d.Charge(encdec::NodeHeap<std::list<Part>>())) break;
    Part p;
    d % p.first % encdec::Str(p.second);
    if (d.Good()) parts.push_back(std::move(p));
  }
  // The length counts its own two words: two parts with 2-byte ETags give 8 + 2 * 11 = 30.
  if (d.Good() && d.position() - start != length) d.MarkFailed();
}

}  // namespace s3link
