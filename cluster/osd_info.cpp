#include "cluster/osd_info.h"

#include <cstdlib>
#include <memory>

#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"

NimbErr OsdInfo::StatOsdPath(Node& node, uint16_t osd_id, int64_t* free_space, int64_t* total_space,
                             int64_t* free_inodes, int64_t* total_inodes, bool set_feature_flag,
                             RpcTimeoutCfg timeout) {
  StatStoragePathMsg req(osd_id);
  if (set_feature_flag) req.msgFeatureFlags |= 0x1;
  char* buf = nullptr;
  NetMessage* msg = nullptr;
  IMsgLibExecutor* executor = MsgLib::executor_;
  const bool answered =
      executor != nullptr &&
      executor->SendReq(node, &req, StatStoragePathRespMsg::kType, &buf, &msg, timeout);
  // The answer may point into the buffer: the message goes first.
  std::unique_ptr<char, decltype(&free)> own_buf(buf, &free);
  std::unique_ptr<NetMessage> own_msg(msg);
  auto* resp = answered ? dynamic_cast<StatStoragePathRespMsg*>(msg) : nullptr;
  if (resp == nullptr) return NimbErr::RpcSendFailed;
  *total_space = static_cast<int64_t>(resp->value1);
  *free_space = static_cast<int64_t>(resp->value2);
  *total_inodes = static_cast<int64_t>(resp->value3);
  *free_inodes = static_cast<int64_t>(resp->value4);
  return static_cast<NimbErr>(resp->result);
}
