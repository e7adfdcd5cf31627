/*
 * Renders a file-creation request as one line of text, taking the name by its stored length and
 * printing a null name as empty.
 */
#include "cluster/msgs/mk_file_with_pattern_msg.h"

#include <fmt/format.h>

#include <string_view>

std::string MkFileWithPatternMsg::ToStr() const {
  std::string_view file = name == nullptr ? std::string_view() : std::string_view(name, name_len);
  return fmt::format("(name={} uid={} gid={} mode={} mask={} pei={} s3={}.{}.{}.{})", file, uid,
                     gid, mode, mask, own_parent_info.str(), link_id, object_key, object_size,
                     etag);
}
