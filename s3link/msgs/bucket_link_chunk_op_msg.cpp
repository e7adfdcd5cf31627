/*
 * Renders a chunk operation as one line of text; mirrored, stripe_width, aux_1, peid and key are
 * left out.
 */
#include "s3link/msgs/bucket_link_chunk_op_msg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkChunkOpMsg::ToStr() const {
  return fmt::format(
      "(op={}.{} s3i={} fsize={} osd={} upload={} put_bid={} partno={}.{} project_id={})", op, eid,
      s3i.ToStr(), fsize, osd, upload, put_bid, partno, part_count, project_id);
}

}  // namespace s3link
