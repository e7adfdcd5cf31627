/*
 * Formats the record fields whatever op is, so for op 1 they show values the payload did not
 * carry.
 */
#include "msgs/recycle_msg.h"

#include <fmt/format.h>

namespace recycle {

std::string RecycleMsg::ToStr() const {
  std::string record = fmt::format(
      "(codever={} path={} active={} expire_time={} inode_used={} space_used={} threads={})",
      codever, path, active, expire_time, inode_used, space_used, threads);
  return fmt::format("(op={}, msg='{}')", op, record);
}

}  // namespace recycle
