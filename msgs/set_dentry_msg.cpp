/*
 * The constructor stores the parent pointer without copying the entry, which must outlive
 * encoding; ToStr prints own_parent_info, which decoding fills.
 */
#include "msgs/set_dentry_msg.h"

#include <fmt/format.h>

SetDentryMsg::SetDentryMsg(EntryInfo* parent, std::string name, unsigned int link_id)
    : MirroredMessageBase(kType), parent_info(parent), name(std::move(name)), link_id(link_id) {}

std::string SetDentryMsg::ToStr() const {
  return fmt::format("(parent={} name={} linkid={})", own_parent_info.str(), name, link_id);
}
