// tiering::ObjectMeta: one object of a bucket: its key, size, modification
// time and ETag, plus a further text and two flags that no code here sets or
// reads. A plain copyable value with no behaviour of its own.
#pragma once

#include <cstdint>
#include <string>

namespace tiering {

struct ObjectMeta {
  std::string key;
  int64_t size = 0;              // bytes
  std::string extra;             // empty unless set
  int64_t last_modified_ms = 0;  // milliseconds since the Unix epoch
  std::string etag;              // without surrounding double quotes
  bool create_flag_1 = false;
  bool create_flag_2 = false;
};

}  // namespace tiering
