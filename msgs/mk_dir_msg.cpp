#include "msgs/mk_dir_msg.h"

#include <fmt/format.h>

#include <cstring>

std::string MkDirMsg::ToStr() const {
  // The name up to its terminator, never past its length.
  std::string text = name == nullptr ? std::string() : std::string(name, strnlen(name, name_len));
  return fmt::format("(name={} pei={} u={} g={} m={} umask={})", text, own_parent_info.str(), uid,
                     gid, mode, umask);
}
