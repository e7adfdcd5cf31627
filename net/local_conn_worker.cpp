/*
 * Runs two kinds of worker thread on one base. LocalConnWorker makes a socket pair, then on its
 * own thread allocates two buffers and loops: it polls its end, and HandleNewData reads one
 * length-prefixed message into the input buffer, has the factory build it and lets its handler
 * reply through the output buffer. A false result ends the loop, and by then HandleNewData has
 * already tried to shut the connection down. CacheConnWorker connects a named socket in its
 * constructor, and its thread then just waits to be stopped.
 */
#include "net/local_conn_worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time.h"
#include "msgs/abstract_net_message_factory.h"
#include "msgs/op_code_kv.h"
#include "net/named_socket.h"
#include "net/resp_ctx.h"
#include "net/standard_socket.h"
#include "workqueue/worker.h"

namespace {

constexpr uint32_t kSlowMs = 1000;

// Null when there is no current application. LocalConnWorker refuses to be built without a
// factory, while CacheConnWorker accepts null because it builds no messages.
AbstractNetMessageFactory* AppFactory() {
  AbstractApp* app = PThread::GetCurrentApp();
  return app != nullptr ? app->net_msg_factory() : nullptr;
}

}  // namespace

UnixConnWorker::UnixConnWorker(std::string name)
    : PThread(std::move(name)), msg_factory(AppFactory()) {}

void UnixConnWorker::Run() {
  GuardedRun([this] {
    if (!InitBuffers()) {
      // Without buffers no message can be read: end like after a bad message.
      InvalidateConnection();
      return;
    }
    RunLoop();
  });
}

void UnixConnWorker::SetSocketOptions(StandardSocket* sock) {
  try {
    sock->SetSoKeepAlive(true);
  } catch (SocketException const&) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to enable SoKeepAlive");
  }
}

LocalConnWorker::LocalConnWorker(std::string const& suffix, std::list<NicAddress> const& nics)
    : UnixConnWorker("localconnw" + suffix) {
  if (msg_factory == nullptr)
    throw ModuleInitException("No message factory for the local connection worker");
  StandardSocket* worker_end = nullptr;
  StandardSocket* client_end = nullptr;
  try {
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, nics, &worker_end, &client_end);
  } catch (SocketException const& e) {
    throw ModuleInitException(e.what());
  }
  worker_socket.reset(worker_end);
  client_socket.reset(client_end);
  SetSocketOptions(worker_socket.get());
  SetSocketOptions(client_socket.get());
}

// Defined here because the header only forward-declares StandardSocket, and unique_ptr needs the
// complete type to delete it.
LocalConnWorker::~LocalConnWorker() = default;

bool LocalConnWorker::InitBuffers() {
  if (in_buf == nullptr) in_buf.reset(AllocPageAligned(kBufLen));
  if (out_buf == nullptr) out_buf.reset(AllocPageAligned(kBufLen));
  if (in_buf != nullptr && out_buf != nullptr) return true;
  NIMB_LOG(LogTopic::general, kLogErr, "Failed to allocate the message buffers. size={}", kBufLen);
  return false;
}

Socket* LocalConnWorker::client_endpoint() { return client_socket.get(); }

void LocalConnWorker::InvalidateConnection() {
  try {
    worker_socket->ShutdownAndRecvDisconnect(kShutdownWaitMs);
  } catch (SocketException const&) {
  }
}

void LocalConnWorker::RunLoop() {
  NIMB_LOG(LogTopic::general, kLogDbg, "Ready (thread_id={})", static_cast<long>(gettid()));
  while (!GetSelfTerminate()) {
    try {
      // A wait that ends without data goes back to the stop check, as does an interrupted poll, so
      // an idle worker notices a stop after at most about 5000 ms.
      if (!worker_socket->WaitForIncomingData(kRecvTimeoutMs)) continue;
      if (!HandleNewData(in_buf.get(), kBufLen, out_buf.get(), kBufLen)) return;
    } catch (SocketInterruptedPollException const&) {
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Error occurred on the workerEndpoint socket. err={}",
               e.what());
      return;
    }
  }
  // Stopped before the requester's end was seen closing (the stop request
  // can come before the loop first waits): close this side too, so that the
  // pool's wait for the disconnect ends at once.
  InvalidateConnection();
}

bool LocalConnWorker::HandleNewData(char* in, uint32_t in_len, char* out, uint32_t out_len) {
  std::unique_ptr<NetMessage> msg;
  const std::string& peer = worker_socket->peer_name;
  try {
    // Header and body each get their own 5000 ms, so a sender that stalls between them is dropped
    // as timed out.
    worker_socket->RecvExactT(in, NetMessage::kHeaderSize, 0, kRecvTimeoutMs);
    uint32_t len = 0;
    std::memcpy(&len, in, sizeof(len));  // msgLength, little-endian like the host
    // Tested before the body is read, so that the body cannot overrun the buffer: a length of
    // 4194304 still fits, 4194305 is refused.
    if (len > in_len) {
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Received a msg that is too large. Disconnecting to node. peer={}", peer);
      InvalidateConnection();
      return false;
    }
    // A length at or below the header size skips this read; the unsigned difference would
    // otherwise wrap, 8 minus 40 giving about 4 billion bytes.
    if (len > NetMessage::kHeaderSize)
      worker_socket->RecvExactT(in + NetMessage::kHeaderSize, len - NetMessage::kHeaderSize, 0,
                                kRecvTimeoutMs);

    msg.reset(msg_factory->ConstructFromRawBuf(in, len));
    if (msg->msgType == 0) {
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Received an invalid msg. Disconnecting to node. peer={}", peer);
      InvalidateConnection();
      return false;
    }

    // Record and context live on the stack for this one message, so a handler must not keep
    // pointers to them; the output buffer is reused by the next message.
    MsgRecord record;
    NetMessage::RespCtx ctx;
    ctx.from = nullptr;
    ctx.sock = worker_socket.get();
    ctx.resp_buf = out;
    ctx.resp_buf_len = out_len;
    ctx.msg_record = &record;
    ctx.is_stream = true;
    const TimeFine start;
    const bool handled = msg->Process(ctx);
    const uint32_t used_ms = start.ElapsedMS();
    if (used_ms > kSlowMs) {
      NIMB_LOG(LogTopic::workqueues, kLogInfo, "Processed used={}ms msg={}", used_ms,
               OpCodeKV::toStr(msg->msgType));
    }
    // This is the one path that keeps the connection. An unhandled message and the socket
    // exceptions caught below all reach the shared shutdown at the end; other exception types
    // leave this method.
    if (handled) return true;
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to handle msg={} peer={}",
             OpCodeKV::toStr(msg->msgType), peer);
  } catch (SocketTimeoutException const&) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Connection timed out. peer={}", peer);
  } catch (SocketDisconnectException const& e) {
    NIMB_LOG(LogTopic::general, kLogInfo, "err={}", e.what());
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Connection error. peer={}, err={}", peer, e.what());
  }
  InvalidateConnection();
  return false;
}

CacheConnWorker::CacheConnWorker(std::string const& suffix, std::string const& path,
                                 std::list<NicAddress> const& nics)
    : UnixConnWorker("CacheConnWorker" + suffix) {
  try {
    named_socket = std::make_unique<NamedSocket>(path, nics);
    SetSocketOptions(named_socket.get());
    named_socket->ConnectToPath();
  } catch (SocketException const& e) {
    named_socket.reset();
    throw ModuleInitException(e.what());
  }
}

CacheConnWorker::~CacheConnWorker() = default;

void CacheConnWorker::Run() {
  GuardedRun([this] {
    RunLoop();
    NIMB_LOG_AS(LogTopic::general, kLogDbg, "Run", "Module stopped");
  });
}

void CacheConnWorker::RunLoop() {
  NIMB_LOG(LogTopic::general, kLogDbg, "Ready (thread_id={})", static_cast<long>(gettid()));
  while (!GetSelfTerminate()) WaitForSelfTerminateOrder(kRecvTimeoutMs);
}

bool CacheConnWorker::HandleNewData(char*, uint32_t, char*, uint32_t) { return false; }

// A fully constructed worker has its socket, because the constructor throws when connecting fails,
// so no null check is needed.
void CacheConnWorker::InvalidateConnection() {
  try {
    named_socket->ShutdownAndRecvDisconnect(kShutdownWaitMs);
  } catch (SocketException const&) {
  }
}

// The worker keeps ownership, so the pointer is valid only while the worker lives. It is the same
// socket that InvalidateConnection shuts down, not a second end.
Socket* CacheConnWorker::client_endpoint() { return named_socket.get(); }
