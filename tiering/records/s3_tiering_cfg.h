// S3TieringCfg: one tiering configuration as the management service hands
// it to every node: a file-system path tiered to a local bucket and,
// optionally, a second bucket, with the local bucket's state and its
// consistency with the second one. A plain copyable value.
#pragma once

#include <cstdint>
#include <string>

struct S3TieringCfg {
  uint32_t tiering_id = 0;
  uint32_t local_bucket_id = 0;
  uint32_t second_bucket_id = 0;  // 0: the tiering has none
  uint8_t state = 3;              // state of the local bucket
  uint8_t consistency = 0;        // 0 clean, 1 full resync needed, 2 incremental resync needed
  std::string path;               // the tiered file-system path
};
