// AuditBlock: which audit event a metadata request stands for and on which
// path(s). A plain value inside MkDirMsg, RmDirMsg and UnlinkFileMsg.
//
// Wire form: u32 event type (the audit log's event numbering), the path
// (string, no padding), a flag byte, and the second path (string, no
// padding) only when the flag byte is not 0.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/field_codecs.h"

struct AuditBlock {
  template <typename This, typename Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->event_type % encdec::Str(obj->path) % obj->has_second_path;
    if (obj->has_second_path) ctx % encdec::Str(obj->second_path);
  }

  uint32_t event_type = 0;
  std::string path;
  bool has_second_path = false;
  std::string second_path;
};
