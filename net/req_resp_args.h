// ReqRespArgs: the arguments and results of one request/response exchange
// through the executor. The caller fills the request side; the exchange
// fills the reply and the connection outcome. The peer node and the request
// are borrowed; the reply (buffer and message, net/reply.h) is owned by
// `reply` and released with the arguments, or by the next exchange on them.
// Callers zero every field they do not set.
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"
#include "net/reply.h"
#include "net/rpc_timeout_cfg.h"

class NetMessage;
class Node;
class Socket;

// Run after the request went out and before the reply is read; a result
// other than OK ends the exchange with that result.
using AfterSendFn = NimbErr (*)(Socket* stream, void* data);

struct ReqRespArgs {
  // Bits of req_flags.
  static constexpr uint8_t kTryAgainLogged = 0x01;
  static constexpr uint8_t kIndirectErrLogged = 0x02;
  static constexpr uint8_t kQuietConnect = 0x08;

  // conn_state values.
  static constexpr uint8_t kConnPooled = 0;
  static constexpr uint8_t kConnNew = 1;
  static constexpr uint8_t kConnFailed = 2;

  ReqRespArgs() = default;
  ReqRespArgs(Node* peer, NetMessage* request, uint32_t response_type, RpcTimeoutCfg timeout = {})
      : node(peer), req_msg(request), resp_type(response_type), timeout_cfg(timeout) {}

  ReqRespArgs(ReqRespArgs const&) = delete;
  ReqRespArgs& operator=(ReqRespArgs const&) = delete;

  // The received reply bytes and the reply message built from them (which
  // may point into them), as held by `reply`.
  char* resp_buf() const { return reply.buf(); }
  NetMessage* resp_msg() const { return reply.msg(); }

  // The local node for the channel set-up; null: the application's.
  Node* local_node = nullptr;
  Node* node = nullptr;
  // The request; the exchange sets bit 0 of its msgFlags.
  NetMessage* req_msg = nullptr;
  uint32_t resp_type = 0;
  // The reply of the latest exchange on these arguments.
  Reply reply;
  RpcTimeoutCfg timeout_cfg;
  // kTryAgainLogged, kIndirectErrLogged: set by the exchange so that each of
  // those control answers is logged once per request; kQuietConnect: set by
  // the caller to keep connect failures out of the log; other bits belong
  // to the caller.
  uint8_t req_flags = 0;
  AfterSendFn after_send = nullptr;
  void* after_send_data = nullptr;
  uint8_t conn_state = kConnPooled;
};
