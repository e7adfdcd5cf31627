/*
 * Formats a file request, printing the message's own parent entry when parent_info is null.
 */
#include "s3link/msgs/bucket_link_file_op_msg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkFileOpMsg::ToStr() const {
  EntryInfo const& parent = parent_info != nullptr ? *parent_info : own_parent_info;
  return fmt::format("(pei={} f={})", parent.str(), file_name);
}

}  // namespace s3link
