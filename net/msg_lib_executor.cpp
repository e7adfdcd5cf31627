#include "net/msg_lib_executor.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "foundation/abstract_app.h"
#include "foundation/exception.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "msgs/abstract_net_message_factory.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/op_code_kv.h"
#include "net/local_node.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/req_resp_args.h"
#include "net/socket.h"
#include "net/standard_socket.h"

IMsgLibExecutor* MsgLib::executor_ = nullptr;

MsgLib::ExecutorInit::ExecutorInit() {
  static std::once_flag once;
  std::call_once(once, [] { executor_ = new MsgLibExecutor(); });
}

bool MsgLib::SendReq(Node& node, NetMessage& req, uint32_t resp_type, Reply& reply,
                     RpcTimeoutCfg timeout) {
  reply.Reset();
  IMsgLibExecutor* executor = executor_;
  if (executor == nullptr) return false;
  char* buf = nullptr;
  NetMessage* msg = nullptr;
  const bool ok = executor->SendReq(node, &req, resp_type, &buf, &msg, timeout);
  reply = Reply(buf, msg);
  return ok;
}

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr int kPlainRecvTimeoutMs = 120000;

std::string OpName(NetMessage const* msg) { return OpCodeKV::toStr(msg->msgType); }

// What the receive failure line names besides the stream (the texts are
// made only when the line is written); node and request may be null.
struct RecvContext {
  Node const* node;
  NetMessage const* request;
  char const* function;
};

void LogRecvFailed(Socket* sock, RecvContext const& ctx) {
  NIMB_LOG_AS(LogTopic::general, kLogInfo, ctx.function,
              "Failed to receive resp peer={} from={} op={} local={}",
              ctx.node != nullptr ? ctx.node->ToStr() : std::string(), sock->peer_name,
              ctx.request != nullptr ? OpName(ctx.request) : std::string(), sock->local_endpoint);
}

// Receives header and body into a new malloc'ed *buf. Answers the length,
// or 0 with *buf freed when the buffer cannot be had or the length is 0 or
// too large. A socket exception frees *buf and passes on.
uint32_t RecvReply(Socket* sock, char** buf, int timeout_ms, RecvContext const& ctx) {
  *buf = static_cast<char*>(malloc(MsgLibExecutor::kReplyBufLen));
  if (*buf == nullptr) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, ctx.function,
                "Failed to alloc memory for response peer={}", sock->peer_name);
    LogRecvFailed(sock, ctx);
    return 0;
  }
  auto give_up = [&] {
    free(*buf);
    *buf = nullptr;
    LogRecvFailed(sock, ctx);
    return 0u;
  };
  try {
    sock->RecvExactT(*buf, kHeaderLen, 0, timeout_ms);
    uint32_t len;
    std::memcpy(&len, *buf, 4);
    if (len > MsgLibExecutor::kMaxReplyLen) {
      NIMB_LOG_AS(LogTopic::general, kLogWarn, ctx.function,
                  "Received a overbig msg size={} from={}", len, sock->peer_name);
      return give_up();
    }
    if (len > MsgLibExecutor::kReplyBufLen) {
      char* bigger = static_cast<char*>(realloc(*buf, len));
      if (bigger == nullptr) {
        NIMB_LOG_AS(LogTopic::general, kLogWarn, ctx.function,
                    "Failed to realloc for response len={} peer={}", len, sock->peer_name);
        return give_up();
      }
      *buf = bigger;
    }
    if (len > kHeaderLen) sock->RecvExactT(*buf + kHeaderLen, len - kHeaderLen, 0, timeout_ms);
    if (len == 0) return give_up();
    return len;
  } catch (SocketException const&) {
    free(*buf);
    *buf = nullptr;
    throw;
  }
}

// Whether the stream still holds bytes (or the peer's end of stream) after
// a complete reply. Only kernel streams can be looked at without reading;
// a failed look counts as bytes left. A signal that interrupts the look
// says nothing about the stream, so the look is made once more.
bool HasUnreadBytes(Socket* stream) {
  auto* kernel = dynamic_cast<StandardSocket*>(stream);
  if (kernel == nullptr) return false;
  for (int attempt = 0;; ++attempt) {
    try {
      return kernel->WaitForIncomingData(0);
    } catch (SocketInterruptedPollException const&) {
      if (attempt > 0) return false;
    } catch (SocketException const&) {
      return true;
    }
  }
}

// Gives the stream of a complete exchange back to its pool. Bytes the peer
// sent beyond the reply's length would be read as the next exchange's
// reply, so such a stream is closed instead; the pool's other streams are
// not affected by one peer's stray bytes and stay.
void GiveBack(NodeConnPool* pool, Socket* stream) {
  if (HasUnreadBytes(stream)) {
    pool->InvalidateSpecificStreamSocket(stream);
  } else {
    pool->ReleaseStreamSocket(stream);
  }
}

}  // namespace

bool MsgLibExecutor::IsSyncRespType(uint32_t resp_type) {
  switch (resp_type) {
    case 2084:  // ResyncLocalFileResp
    case 2090:  // ListChunkDirIncrementalResp
    case 2092:  // RmChunkPathsResp
    case 2114:  // ResyncSessionStoreResp
    case 2116:  // ResyncRawInodesResp
      return true;
    default:
      return false;
  }
}

std::vector<char> MsgLibExecutor::CreateMsgBuf(NetMessage& msg) {
  try {
    std::vector<char> buf(kSendBufLen, 0);
    auto [fit, len] = msg.EncodeMessage(buf.data(), buf.size());
    if (!fit) {
      buf.resize(len, 0);
      len = msg.EncodeMessage(buf.data(), buf.size()).second;
    }
    buf.resize(len);
    return buf;
  } catch (std::bad_alloc const&) {
    return {};
  }
}

NimbErr MsgLibExecutor::HandleCommResp(ReqRespArgs* args) {
  auto const* resp = args->reply.As<GenericRespMsg const>();
  const uint32_t code = resp != nullptr ? resp->GetControlCode() : UINT32_MAX;
  const std::string details = resp != nullptr ? std::string(resp->GetDetails()) : std::string();
  const std::string node = args->node->ToStr();
  const std::string op = OpName(args->req_msg);
  switch (code) {
    case CtrlTryAgain:
      if ((args->req_flags & ReqRespArgs::kTryAgainLogged) == 0) {
        NIMB_LOG(LogTopic::communication, kLogDbg,
                 "Peer is asking for a retry. Returning AGAIN to caller. peer={}, reason={}, "
                 "op_code={}",
                 node, details, op);
        args->req_flags |= ReqRespArgs::kTryAgainLogged;
      }
      return NimbErr::TryAgain;
    case CtrlIndirectCommError:
      if ((args->req_flags & ReqRespArgs::kIndirectErrLogged) == 0) {
        NIMB_LOG(LogTopic::general, kLogInfo,
                 "Peer reported indirect comm error. node={}, details={}, op_code={}", node,
                 details, op);
        args->req_flags |= ReqRespArgs::kIndirectErrLogged;
      }
      return NimbErr::RpcSendFailed;
    case CtrlNewSeqNoBase:
      NIMB_LOG(LogTopic::general, kLogInfo,
               "Peer reported NEW seq No base. node={}, details={}, op_code={}", node, details, op);
      return NimbErr::NewSeqNoBase;
    case CtrlDeniedBySlaveMgr:
      NIMB_LOG(LogTopic::general, kLogWarn, "Request denied by slave mgr={}", node);
      return NimbErr::MgrNotMaster;
    case CtrlS3WorkerBusy:
      NIMB_LOG(LogTopic::general, kLogWarn, "Mds S3 reload worker busy. peer={}", node);
      return NimbErr::S3WorkerBusy;
    default:
      NIMB_LOG(LogTopic::general, kLogInfo,
               "Peer replied with unknown control code. node={}, code={}, details={}, op_code={}",
               node, code, details, op);
      return NimbErr::InternalError;
  }
}

NimbErr MsgLibExecutor::SendReqComm(ReqRespArgs* args) {
  AbstractApp* app = PThread::GetCurrentApp();
  Node* app_local = app != nullptr ? app->local_node() : nullptr;
  if (args->local_node == nullptr) args->local_node = app_local;
  Node& node = *args->node;
  NodeConnPool* pool =
      IsSyncRespType(args->resp_type) ? node.sync_pool.get() : node.conn_pool.get();
  // A reply that an earlier exchange left in args is released here, so a
  // caller that repeats the exchange with the same args loses nothing.
  args->reply.Reset();
  // The request's type name, for the log lines (made only when one is written).
  auto op = [&] { return OpName(args->req_msg); };

  Socket* stream = nullptr;
  // The clean-up of every failed way out.
  auto fail = [&](NimbErr err) {
    if (stream != nullptr) {
      NIMB_LOG_AS(LogTopic::general, kLogInfo, "operator()",
                  "err={} node={} op={} peer={} local={}", err, node.ToStr(), op(),
                  stream->peer_name, stream->local_endpoint);
      pool->InvalidateStreamSocket(stream);
      stream = nullptr;
    }
    args->reply.Reset();
    return err;
  };

  if (pool == nullptr) {
    NIMB_LOG(LogTopic::general, kLogErr, "Node has no connection pool node={} op={}", node.ToStr(),
             op());
    return NimbErr::RpcSendFailed;
  }

  try {
    std::shared_ptr<std::list<NicAddress>> nics =
        app != nullptr ? app->local_nic_list_ptr() : nullptr;
    const std::list<NicAddress> no_nics;
    stream = pool->AcquireTcpSocket(args->local_node, nics != nullptr ? *nics : no_nics, true);
    if (stream->first_used()) args->conn_state = ReqRespArgs::kConnNew;
    args->req_msg->msgFlags |= 0x01;

    const std::vector<char> send_buf = CreateMsgBuf(*args->req_msg);
    if (send_buf.empty()) {
      NIMB_LOG(LogTopic::general, kLogErr, "Failed to alloc memory for send buffer");
      return fail(NimbErr::OutOfMemory);
    }
    stream->Send(send_buf.data(), send_buf.size(), 0);
    if (args->after_send != nullptr) {
      const NimbErr r = args->after_send(stream, args->after_send_data);
      if (r != NimbErr::OK) return fail(r);
    }

    const RecvContext ctx{&node, args->req_msg, "SendReqComm"};
    char* buf = nullptr;
    const uint32_t len = RecvReply(stream, &buf, args->timeout_cfg.RecvTimeoutMs(), ctx);
    args->reply = Reply(buf, nullptr);
    if (len == 0) return fail(NimbErr::RpcSendFailed);

    AbstractNetMessageFactory* factory = app != nullptr ? app->net_msg_factory() : nullptr;
    if (factory == nullptr) {
      NIMB_LOG(LogTopic::general, kLogErr, "No message factory to decode resp op={}", op());
      return fail(NimbErr::RpcSendFailed);
    }
    // The type is compared before the payload is decoded, so an answer of
    // another type is refused without building anything from it.
    uint16_t type = AbstractNetMessageFactory::MsgTypeOf(args->reply.buf(), len);
    if (type == GenericRespMsg::kType || type == args->resp_type) {
      type = args->reply.Decode(*factory, len)->msgType;
    }
    if (type == GenericRespMsg::kType) {
      const NimbErr r = HandleCommResp(args);
      if (r == NimbErr::NewSeqNoBase) {
        GiveBack(pool, stream);
        return r;
      }
      if (r != NimbErr::InternalError && r != NimbErr::MgrNotMaster) {
        GiveBack(pool, stream);
        stream = nullptr;
      }
      return fail(r);
    }
    if (type == args->resp_type) {
      GiveBack(pool, stream);
      return NimbErr::OK;
    }
    NIMB_LOG(LogTopic::general, kLogErr, "Received invalid resp op={} expected={} peer={}@{}",
             OpCodeKV::toStr(type), OpCodeKV::toStr(static_cast<int>(args->resp_type)),
             node.ToStr(), stream->peer_name);
    return fail(NimbErr::RpcSendFailed);
  } catch (SocketConnectException const& e) {
    if ((args->req_flags & ReqRespArgs::kQuietConnect) == 0) {
      NIMB_LOG(LogTopic::general, kLogInfo, "Failed to connect node={} op={}", node.ToStr(), op());
    }
    args->conn_state = ReqRespArgs::kConnFailed;
    return fail(NimbErr::RpcSendFailed);
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed rpc err='{}' peer={} op={}", e.what(),
             node.ToStr(), op());
    return fail(NimbErr::RpcSendFailed);
  } catch (Exception const& e) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Unknown exception err='{}' peer={} op={}", e.what(),
             node.ToStr(), op());
    return fail(NimbErr::RpcSendFailed);
  } catch (...) {
    // Any other exception reaches the caller; the stream it interrupted is
    // in an unknown state and must not stay out of the pool for good.
    if (stream != nullptr) pool->InvalidateStreamSocket(stream);
    throw;
  }
}

NimbErr MsgLibExecutor::SendReqRaw(ReqRespArgs* args) {
  NimbErr r = SendReqComm(args);
  Node& node = *args->node;
  if (r == NimbErr::RpcSendFailed) {
    NIMB_LOG(LogTopic::general, kLogDbg, "Retrying rpc peer={} msg={}", node.ToStr(),
             OpName(args->req_msg));
    r = SendReqComm(args);
  }
  if ((r == NimbErr::RpcSendFailed || r == NimbErr::MgrNotMaster) && node.type == NodeType::mgr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Mark mgr to slave as rpc failed peer={} msg={}",
             node.ToStr(), OpName(args->req_msg));
    node.is_master.store(false);
  } else if (r == NimbErr::RpcSendFailed) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to rpc peer={} msg={}", node.ToStr(),
             OpName(args->req_msg));
  }
  return r;
}

bool MsgLibExecutor::SendReq(ReqRespArgs* args) { return SendReqRaw(args) == NimbErr::OK; }

bool MsgLibExecutor::SendReq(Node& node, NetMessage* req, unsigned int resp_type, char** resp_buf,
                             NetMessage** resp_msg, RpcTimeoutCfg timeout) {
  ReqRespArgs args(&node, req, resp_type, timeout);
  const bool ok = SendReq(&args);
  args.reply.Release(resp_buf, resp_msg);
  return ok;
}

NimbErr MsgLibExecutor::SendReqToNode(ReqRespNode*, ReqRespArgs* args) {
  NIMB_LOG(LogTopic::general, kLogErr, "Routing by node id is not available op={}",
           args != nullptr && args->req_msg != nullptr ? OpName(args->req_msg) : "");
  return NimbErr::NotSupported;
}

NimbErr MsgLibExecutor::SendReqToOsd(ReqRespOsd*, ReqRespArgs* args) {
  NIMB_LOG(LogTopic::general, kLogErr, "Routing by osd id is not available op={}",
           args != nullptr && args->req_msg != nullptr ? OpName(args->req_msg) : "");
  return NimbErr::NotSupported;
}

uint32_t MsgLibExecutor::RecvMsgBuf(Socket* sock, char** buf, RpcTimeoutCfg timeout) {
  return RecvReply(sock, buf, timeout.RecvTimeoutMs(), RecvContext{nullptr, nullptr, "RecvMsgBuf"});
}

uint32_t MsgLibExecutor::RecvMsgBuf(Socket* sock, char* buf, unsigned long capacity) {
  sock->RecvExactT(buf, kHeaderLen, 0, kPlainRecvTimeoutMs);
  uint32_t len;
  std::memcpy(&len, buf, 4);
  if (len > capacity) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Received a msg that is too large. from={}",
             sock->peer_name);
    return 0;
  }
  if (len > kHeaderLen)
    sock->RecvExactT(buf + kHeaderLen, len - kHeaderLen, 0, kPlainRecvTimeoutMs);
  return len;
}
