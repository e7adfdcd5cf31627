/*
 * Formats a link request by joining its operation and record texts.
 */
#include "s3link/msgs/bucket_link_op_msg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkOpMsg::ToStr() const {
  return fmt::format("(op={} link={})", op.ToStr(), link.ToStr());
}

}  // namespace s3link
