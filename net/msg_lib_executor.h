// IMsgLibExecutor: the interface of the synchronous request/response executor,
// and MsgLibExecutor, its implementation. One exchange takes a stream from
// the peer node's pool, sends the encoded request, reads the framed reply
// (header, then the rest, at most 128 MiB), lets the application's message
// factory build the reply, maps a peer's control answer (GeneralResp) to a
// result, and gives the stream back to the pool or invalidates it.
//
// The executor has no state: all per-request state lives in the caller's
// ReqRespArgs, so any number of threads may use it at once. The process has
// one, MsgLib::executor_, created by the first static initialiser of any unit
// that includes this header and never deleted. The virtual operations are
// listed in slot order; each step calls the others through the table, so a
// derived executor can replace a single step. There is no virtual
// destructor: the one executor lives until the process ends.
//
// Callers hold what an exchange answers in a Reply (net/reply.h): the
// exchanges on ReqRespArgs keep it in the arguments' `reply`, and
// MsgLib::SendReq wraps slot 2 so that its out-parameters end in a Reply.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nimb_err.h"
#include "net/rpc_timeout_cfg.h"

class NetMessage;
class Node;
class Reply;
class Socket;
struct ReqRespArgs;
struct ReqRespNode;
struct ReqRespOsd;

class IMsgLibExecutor {
 public:
  // slot 0: one exchange, repeated once on RpcSendFailed.
  virtual NimbErr SendReqRaw(ReqRespArgs* args) = 0;
  // slot 1: SendReqRaw(args) == OK.
  virtual bool SendReq(ReqRespArgs* args) = 0;
  // slot 2: one exchange with `node`, expecting `resp_type`. True only when
  // the factory decoded an answer of that type. Whatever the result, the
  // receive buffer (malloc'ed, release with free) and the answer message
  // (release with delete, before the buffer) go to the caller through the
  // out-parameters, either of which may be null; their previous contents are
  // neither read nor released. Callers use MsgLib::SendReq, which puts both
  // into a Reply.
  virtual bool SendReq(Node& node, NetMessage* req, unsigned int resp_type, char** resp_buf,
                       NetMessage** resp_msg, RpcTimeoutCfg timeout) = 0;
  // slots 3 and 4: routed exchanges.
  virtual NimbErr SendReqToNode(ReqRespNode* target, ReqRespArgs* args) = 0;
  virtual NimbErr SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args) = 0;
  // slots 5 and 6: receive one framed message.
  virtual uint32_t RecvMsgBuf(Socket* sock, char** buf, RpcTimeoutCfg timeout) = 0;
  virtual uint32_t RecvMsgBuf(Socket* sock, char* buf, unsigned long capacity) = 0;
  // slot 7: the encoded message, header and payload.
  virtual std::vector<char> CreateMsgBuf(NetMessage& msg) = 0;
  // slot 8: one exchange; a reply still held by `args` is released first.
  virtual NimbErr SendReqComm(ReqRespArgs* args) = 0;
  // slot 9: maps a received GeneralResp to a result.
  virtual NimbErr HandleCommResp(ReqRespArgs* args) = 0;

 protected:
  ~IMsgLibExecutor() = default;
};

class MsgLibExecutor : public IMsgLibExecutor {
 public:
  // Largest reply, header included.
  static constexpr uint32_t kMaxReplyLen = 134217728;
  static constexpr uint32_t kReplyBufLen = 65536;
  static constexpr size_t kSendBufLen = 2048;

  NimbErr SendReqRaw(ReqRespArgs* args) override;
  bool SendReq(ReqRespArgs* args) override;
  bool SendReq(Node& node, NetMessage* req, unsigned int resp_type, char** resp_buf,
               NetMessage** resp_msg, RpcTimeoutCfg timeout) override;
  // Routing to nodes by id and to OSDs needs the cluster state: the
  // cluster layer's RoutedMsgLibExecutor does it, and takes this executor's
  // place in every program that builds a routing target. Here both answer
  // NotSupported.
  NimbErr SendReqToNode(ReqRespNode* target, ReqRespArgs* args) override;
  NimbErr SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args) override;
  // Receives one reply into a new malloc'ed *buf (the caller owns it); 0
  // when the buffer cannot be had or the length is 0 or over the limit,
  // with *buf freed and null. A socket exception frees *buf and passes on.
  uint32_t RecvMsgBuf(Socket* sock, char** buf, RpcTimeoutCfg timeout) override;
  // Receives one message into the caller's buffer (at least 40 bytes), with
  // 120000 ms per receive; 0 when it is longer than `capacity`.
  uint32_t RecvMsgBuf(Socket* sock, char* buf, unsigned long capacity) override;
  // Empty when the buffer cannot be allocated.
  std::vector<char> CreateMsgBuf(NetMessage& msg) override;
  NimbErr SendReqComm(ReqRespArgs* args) override;
  NimbErr HandleCommResp(ReqRespArgs* args) override;

  // Whether the expected response type goes over the node's sync pool.
  static bool IsSyncRespType(uint32_t resp_type);

 protected:
  ~MsgLibExecutor() = default;
};

namespace MsgLib {
// The process's request executor.
extern IMsgLibExecutor* executor_;

// Creates the executor once; every unit that includes this header runs it
// from its static initialisers, so the executor exists before any of them
// can use it.
struct ExecutorInit {
  ExecutorInit();
};
static ExecutorInit executor_init_;

// Slot 2 of the process's executor with an owned reply: one exchange of
// `req` with `node`, expecting `resp_type`; true as slot 2 says. What
// `reply` held is released first; whatever the result, it then holds what
// the exchange handed out (empty when there is no executor).
bool SendReq(Node& node, NetMessage& req, uint32_t resp_type, Reply& reply, RpcTimeoutCfg timeout);
}  // namespace MsgLib
