// EntryInfo: the reference to one file-system entry that metadata requests
// carry (owning metadata node or mirror group, parent and own entry ids, name,
// type and flags), and EntryInfoWithDepth, the same with the entry's depth in
// the directory tree as an owner lookup reports it. Plain values owned by
// their holder; a request points at the sender's EntryInfo and owns the one it
// decodes.
//
// Wire form: u32 entry type, u32 flags, parent entry id, entry id and file
// name (each a string aligned to 4), u32 owner id, 2 reserved zero bytes.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/field_codecs.h"

class EntryInfo {
 public:
  // Flag bits, printed as the letters i, m and u after the type.
  static constexpr uint32_t kFlagI = 0x1;
  // The owner id names a metadata mirror group, not a node.
  static constexpr uint32_t kFlagMirrored = 0x2;
  static constexpr uint32_t kFlagU = 0x4;

  // Entry types as this system's callers test them.
  static constexpr uint32_t kTypeDirectory = 1;
  static constexpr uint32_t kTypeRegularFile = 2;

  EntryInfo() = default;
  EntryInfo(EntryInfo const&) = default;
  EntryInfo& operator=(EntryInfo const&) = default;
  virtual ~EntryInfo() = default;

  // Moves the wire form between `obj` (const when encoding) and the coder.
  template <typename This, typename Ctx>
  static void Encode(This obj, Ctx& ctx) {
    uint16_t reserved = 0;  // written as 0, read past unlooked at
    ctx % obj->entry_type % obj->flags % encdec::Str(obj->parent_entry_id, 4) %
        encdec::Str(obj->entry_id, 4) % encdec::Str(obj->file_name, 4) % obj->owner_node_id %
        reserved;
  }

  // "(owner=.. peid=.. eid=.. f=.. type=..)" with the flag letters after the
  // type.
  std::string str() const;

  bool IsMirrored() const { return (flags & kFlagMirrored) != 0; }

  uint32_t owner_node_id = 0;
  std::string parent_entry_id;
  std::string entry_id;
  std::string file_name;
  // Filled by the bucket link from answers it receives; never encoded or
  // printed.
  std::string extra;
  uint32_t entry_type = 0;
  uint32_t flags = 0;
};

class EntryInfoWithDepth : public EntryInfo {
 public:
  EntryInfoWithDepth() = default;
  EntryInfoWithDepth(EntryInfo const& entry, uint32_t depth) : EntryInfo(entry), depth(depth) {}

  uint32_t depth = 0;
};
