// S3LinkCfg: one bucket-link configuration as the management service hands
// it to every node. A plain copyable value.
#pragma once

#include <cstdint>

struct S3LinkCfg {
  uint32_t link_id = 0;
};
