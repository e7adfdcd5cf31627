/*
 * Sends one stat request for an OSD to a node and copies the four figures of the answer into the
 * caller's variables, handing back the result code it carries.
 */
#include "cluster/osd_info.h"

#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/reply.h"

NimbErr OsdInfo::StatOsdPath(Node& node, uint16_t osd_id, int64_t* free_space, int64_t* total_space,
                             int64_t* free_inodes, int64_t* total_inodes, bool set_feature_flag,
                             RpcTimeoutCfg timeout) {
  StatStoragePathMsg req(osd_id);
  if (set_feature_flag) req.msgFeatureFlags |= 0x1;
  Reply reply;
  const bool answered = MsgLib::SendReq(node, req, StatStoragePathRespMsg::kType, reply, timeout);
  auto* resp = answered ? reply.As<StatStoragePathRespMsg>() : nullptr;
  // Both a failed exchange and a reply that yields no response object end here, before any output
  // pointer is written.
  if (resp == nullptr) return NimbErr::RpcSendFailed;
  *total_space = static_cast<int64_t>(resp->value1);
  *free_space = static_cast<int64_t>(resp->value2);
  *total_inodes = static_cast<int64_t>(resp->value3);
  *free_inodes = static_cast<int64_t>(resp->value4);
  return static_cast<NimbErr>(resp->result);
}
