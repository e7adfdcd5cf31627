// NodeType: the kind of a cluster node, carried on the wire as an unsigned
// 32-bit value. 0 means that the kind is not known.
#pragma once

#include <cstdint>

enum class NodeType : uint32_t {
  mds = 1,  // metadata service
  oss = 2,  // storage service
  client = 3,
  mgr = 4,  // management service
  agent = 5,
};
