// tiering::ObjectMeta: one listed object of a bucket, as a listing page or a
// head request describes it. A plain copyable value: the bucket link queues
// copies of it between its pipeline stages.
#pragma once

#include <cstdint>
#include <string>

namespace tiering {

struct ObjectMeta {
  std::string key;
  int64_t size = 0;              // bytes
  std::string extra;             // left empty by a listing; nothing in the object layer reads it
  int64_t last_modified_ms = 0;  // milliseconds since the Unix epoch
  std::string etag;              // without surrounding double quotes
  bool create_flag_1 =
      false;  // false in a listing; set by the bucket link before it creates the file
  bool create_flag_2 = false;
};

}  // namespace tiering
