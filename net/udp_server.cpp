#include "net/udp_server.h"

#include <string>
#include <utility>

#include "foundation/logger.h"
#include "msgs/ack_msg.h"
#include "msgs/net_message.h"
#include "msgs/op_code_kv.h"
#include "net/resp_ctx.h"
#include "net/socket_tk.h"
#include "net/standard_socket.h"

namespace {

constexpr uint16_t kHeartbeatType = 1020;
constexpr uint16_t kAckType = 4003;
constexpr uint16_t kDumpType = 4005;

NetMessage::RespCtx MakeCtx(sockaddr* from, UdpSocket* sock) {
  NetMessage::RespCtx ctx;
  ctx.from = from;
  ctx.sock = sock->sock.get();
  ctx.resp_buf = sock->send_buf.get();
  ctx.resp_buf_len = UdpSocket::kBufLen;
  return ctx;
}

// An Ack counts only when it comes from an address of the node its id was
// sent to; the store is told here, with the sender, instead of through the
// message's own processing, which does not know the sender's node.
bool ProcessAck(AbstractUDPServer& server, sockaddr* from, NetMessage* msg,
                NetMessage::RespCtx& ctx) {
  auto* ack = dynamic_cast<AckMsg*>(msg);
  if (ack == nullptr) return msg->Process(ctx);
  server.ReportAckFromPeer(std::string(ack->GetAckID()), from);
  return true;
}

// The types a server accepts: Acks and Dumps always, heartbeats only with
// `heartbeats`. The receive step asks before it decodes, so a handler sees
// only these types.
bool Accepts(uint16_t type, bool heartbeats) {
  return type == kAckType || type == kDumpType || (heartbeats && type == kHeartbeatType);
}

// Processes `msg`, of a type the server accepts; false when processing
// failed. The caller logs the failure.
bool Dispatch(AbstractUDPServer& server, sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  NetMessage::RespCtx ctx = MakeCtx(from, sock);
  return msg->msgType == kAckType ? ProcessAck(server, from, msg, ctx) : msg->Process(ctx);
}

}  // namespace

UDPServer::UDPServer(NetFilter* netFilter, const std::list<NicAddress>& nics,
                     AcknowledgmentStore* ackStore, uint16_t port, bool portShift,
                     uint16_t portShiftMax, std::string localIp)
    : AbstractUDPServer("DGramLis", netFilter, nics, ackStore, port, portShift, portShiftMax,
                        std::move(localIp)) {}

bool UDPServer::HandlesType(uint16_t type) const { return Accepts(type, false); }

void UDPServer::RejectType(sockaddr* from, uint16_t type) {
  NIMB_LOG(LogTopic::general, kLogErr,
           "Received a msg that is invalid within the current context. from={}, msg_type={}",
           SocketTk::SockaddrToStr(from), OpCodeKV::toStr(type));
}

void UDPServer::HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  if (!Dispatch(*this, from, msg, sock) && AllowDatagramLine()) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to handle the incoming msg. msg_type={}",
             OpCodeKV::toStr(msg->msgType));
  }
}

RegistrationUDPServer::RegistrationUDPServer(NetFilter* netFilter,
                                             const std::list<NicAddress>& nics,
                                             AcknowledgmentStore* ackStore, uint16_t port,
                                             uint16_t portShift)
    : AbstractUDPServer("regudp", netFilter, nics, ackStore, port, portShift != 0, 0, "") {}

bool RegistrationUDPServer::HandlesType(uint16_t type) const { return Accepts(type, true); }

void RegistrationUDPServer::RejectType(sockaddr* from, uint16_t type) {
  NIMB_LOG(LogTopic::general, kLogWarn,
           "Received invalid msg within the current context. peer={}, msg_type={}",
           SocketTk::SockaddrToStr(from), OpCodeKV::toStr(type));
}

void RegistrationUDPServer::HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  if (!Dispatch(*this, from, msg, sock) && AllowDatagramLine()) {
    NIMB_LOG(LogTopic::general, kLogWarn,
             "Encountered error during handling incoming msg. msg_type={}",
             OpCodeKV::toStr(msg->msgType));
  }
}
