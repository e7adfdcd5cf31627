/*
 * Renders an entry as text, set flags following the type as letters: type 1 with flags 0x3 gives
 * type=1im.
 */
#include "msgs/entry_info.h"

#include <fmt/format.h>

std::string EntryInfo::str() const {
  std::string letters;
  if (flags & kFlagI) letters += 'i';
  if (flags & kFlagMirrored) letters += 'm';
  if (flags & kFlagU) letters += 'u';
  return fmt::format("(owner={} peid={} eid={} f={} type={}{})", owner_node_id, parent_entry_id,
                     entry_id, file_name, entry_type, letters);
}
