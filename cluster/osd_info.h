// OsdInfo: questions to a storage node about one of its OSDs.
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"
#include "net/rpc_timeout_cfg.h"

class Node;

class OsdInfo {
 public:
  // Asks `node` for the space and inode figures of `osd_id`
  // (StatStoragePathMsg, with feature flag 0x1 when `set_feature_flag`).
  // RpcSendFailed, with the outputs untouched, when no answer arrived;
  // otherwise the outputs take the answer's figures and the result is the
  // answer's, error or not.
  static NimbErr StatOsdPath(Node& node, uint16_t osd_id, int64_t* free_space, int64_t* total_space,
                             int64_t* free_inodes, int64_t* total_inodes, bool set_feature_flag,
                             RpcTimeoutCfg timeout);
};
