// RPC<Resp>: one typed request to a metadata service (by node id or by
// metadata mirror-group id) or to the master management service, repeated
// after a growing pause while the result is RpcSendFailed or TryAgain.
//
// One object serves one request in the calling thread: build it from the
// caller's ClusterMap and the expected response type, adjust the public
// settings, call SendWithRetry, read `resp` when the result is OK, destroy
// it. The object owns the latest answer in `reply` (net/reply.h; its message
// is `resp_msg()`, its buffer `resp_buf()`); a later exchange releases the
// earlier answer first, and so does the destructor.
//
// Resp must offer `NimbErr RpcResult() const`, the result code that the
// answer carries; the request class needs only its ToStr() text.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "cluster/cluster_map.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/nimb_err.h"
#include "msgs/net_message.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/reply.h"
#include "net/rpc_timeout_cfg.h"

template <typename Resp>
class RPC {
 public:
  RPC(ClusterMap& map, int resp_type)
      : cluster_map(map), resp_type(static_cast<uint32_t>(resp_type)) {}

  RPC(RPC const&) = delete;
  RPC& operator=(RPC const&) = delete;

  // Sends `req` with retries and returns the call's result: that of the last
  // try that reached a node, RpcSendFailed when none did or when the
  // application is missing or stopping. `to_mgmt` sends to the master
  // management node; else `id` is a metadata node id, or with `id_is_group`
  // a metadata mirror-group id in its low 16 bits.
  template <typename Req>
  NimbErr SendWithRetry(Req& req, bool to_mgmt, unsigned int id, bool id_is_group) {
    NimbErr result = NimbErr::RpcSendFailed;
    int retried = 0;
    auto pause = [&]() {
      const int secs = PauseSecs(retried, max_sleep_secs);
      if (secs > 0) sleep(static_cast<unsigned>(secs));
      ++retried;
      NIMB_LOG(LogTopic::s3, kLogWarn, "Send failed msg={} retried={}", resp_type, retried);
    };
    for (;;) {
      AbstractApp* app = cluster_map.app;
      if (app == nullptr || app->GetSelfTerminate()) return NimbErr::RpcSendFailed;
      std::shared_ptr<Node> node =
          to_mgmt ? app->RefMasterMgmt(0) : cluster_map.RefMds(id, id_is_group);
      if (node != nullptr) {
        result = SendOp(node, req);
        if (result != NimbErr::RpcSendFailed && result != NimbErr::TryAgain) return result;
      } else {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Node is invalid when send msg={}", req.ToStr());
      }
      pause();
      if (!retry || retried > max_retries) return result;
    }
  }

  // One exchange with `node`; returns its result code.
  template <typename Req>
  NimbErr SendOp(std::shared_ptr<Node> node, Req& req) {
    resp = nullptr;
    const bool answered = MsgLib::SendReq(*node, req, resp_type, reply, timeout_cfg);
    Resp* typed = answered ? reply.As<Resp>() : nullptr;
    if (typed == nullptr) {
      // No answer, or an answer of another class under the expected type.
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to rpc with {} rsptype={}", node->ToStr(),
               resp_type);
      return NimbErr::RpcSendFailed;
    }
    resp = typed;
    const NimbErr err = resp->RpcResult();
    if (err == NimbErr::OK || (err == NimbErr::DontExist && !log_dont_exist) ||
        (err == NimbErr::NotEmpty && !log_not_empty)) {
      return err;
    }
    NIMB_LOG(LogTopic::s3, kLogWarn, "Result has err={} rsptype={} node={}", err, resp_type,
             node->ToStr());
    return err;
  }

  // Whole seconds of the pause after a failed try when `retried` tries had
  // failed before it: the smaller of `retried` and the cap, never below 0.
  static int PauseSecs(int retried, int max_sleep_secs) {
    const int secs = retried < max_sleep_secs ? retried : max_sleep_secs;
    return secs > 0 ? secs : 0;
  }

  ClusterMap cluster_map;
  bool retry = true;
  int32_t max_retries = 16;     // repeats after the first try
  int32_t max_sleep_secs = 10;  // cap of the pause between tries
  bool log_dont_exist = true;
  bool log_not_empty = true;
  RpcTimeoutCfg timeout_cfg{0, true, false};
  Reply reply;  // the latest exchange's answer
  uint32_t resp_type;
  Resp* resp = nullptr;  // resp_msg() as the response class

  // The latest answer's receive buffer and message, as held by `reply`.
  char* resp_buf() const { return reply.buf(); }
  NetMessage* resp_msg() const { return reply.msg(); }
};
