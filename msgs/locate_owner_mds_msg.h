// LocateOwnerMDSMsg (2035): one step of the search for the metadata service
// that owns a path; its answer (2036) is read by the owner lookup. Payload:
// u32 search depth, u32 current depth, the entry, the path text (no
// padding). A decoded path is normalised like every Path.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "foundation/path.h"
#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"

class LocateOwnerMDSMsg : public NetMessageEncDec<LocateOwnerMDSMsg> {
 public:
  static constexpr uint16_t kType = 2035;
  static constexpr uint16_t kRespType = 2036;

  LocateOwnerMDSMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.search_depth % m.curr_depth;
    encdec::Record(c, m.entry_info, m.own_entry_info);
    if constexpr (encdec::kDecoding<Coder>) {
      std::string text;
      c % encdec::Str(text);
      m.own_path = c.Good() ? Path(text) : Path();
      m.path = &m.own_path;
    } else {
      c % encdec::Str(m.path->str());
    }
  }

  std::string ToStr() const override {
    return fmt::format("(path={} ei={} search_depth={} curr_depth={})",
                       path == nullptr ? std::string() : path->str(),
                       entry_info == nullptr ? EntryInfo().str() : entry_info->str(), search_depth,
                       curr_depth);
  }

  uint32_t search_depth = 0;
  uint32_t curr_depth = 0;
  Path const* path = nullptr;
  EntryInfo const* entry_info = nullptr;
  Path own_path;
  EntryInfo own_entry_info;
};
