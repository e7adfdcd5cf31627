/*
 * Receives and sends a node's UDP datagrams. One thread waits in epoll, reads one datagram per
 * event, drops its own, checks the rest against the header and passes the valid ones it handles to
 * HandleRequest, then arms the socket again. Sends go through Sendto, which picks a socket by the
 * destination's CIDR or by a rotating index and moves on after a failure. send_mutex is taken
 * before sock_idx_mutex, and ReleaseSock closes a socket under both, leaving a null slot so that
 * indexes stay valid. Acked sends register their ids in ack_store before the first datagram
 * leaves.
 */
#include "net/abstract_udp_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time.h"
#include "foundation/time_abs.h"
#include "msgs/abstract_net_message_factory.h"
#include "msgs/acknowledgeable_msg.h"
#include "msgs/dummy_msg.h"
#include "msgs/net_message.h"
#include "msgs/op_code_kv.h"
#include "net/abstract_node_map.h"
#include "net/msg_lib_executor.h"
#include "net/net_filter.h"
#include "net/node.h"
#include "net/socket_tk.h"
#include "net/standard_socket.h"
#include "workqueue/worker.h"

// Shared by every server of the process. Either hook may be null, and the senders test each before
// calling it: node_support decides whether a node gets a message, msg_pre_process may change the
// message before it is encoded.
AbstractUDPServer::VersionGate AbstractUDPServer::version_gate_;

UdpSocket::UdpSocket() = default;

UdpSocket::~UdpSocket() = default;

namespace {

std::string ErrText(int err) { return std::strerror(err); }

// The sender's address as an IpAddr; an IPv4-mapped IPv6 sender becomes IPv4.
IpAddr SenderIp(sockaddr const* from) {
  IpAddr ip;
  if (from->sa_family == AF_INET6) {
    auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(from);
    ip.type = IPV6;
    std::memcpy(ip.addr, &in6->sin6_addr, 16);
    if (ip.IsIpv4MappedIpv6()) {
      IpAddr v4;
      // A mapped address ::ffff:a.b.c.d keeps the IPv4 address in its last four bytes. The type is
      // not set, because a default IpAddr counts as IPv4 throughout this code.
      std::memcpy(v4.addr, ip.addr + 12, 4);
      return v4;
    }
    return ip;
  }
  auto const* in4 = reinterpret_cast<sockaddr_in const*>(from);
  std::memcpy(ip.addr, &in4->sin_addr, 4);
  return ip;
}

uint16_t SenderPortNet(sockaddr const* from) {
  if (from->sa_family == AF_INET6) return reinterpret_cast<sockaddr_in6 const*>(from)->sin6_port;
  return reinterpret_cast<sockaddr_in const*>(from)->sin_port;
}

// Same family and address bytes; an IPv4-mapped IPv6 address equals its IPv4 form.
bool SameAddr(IpAddr const& a, IpAddr const& b) {
  auto plain = [](IpAddr const& x) {
    if (x.IsIpv6() && x.IsIpv4MappedIpv6()) {
      IpAddr v4;
      std::memcpy(v4.addr, x.addr + 12, 4);
      return v4;
    }
    return x;
  };
  const IpAddr pa = plain(a);
  const IpAddr pb = plain(b);
  if (pa.type != pb.type) return false;
  return std::memcmp(pa.addr, pb.addr, pa.IsIpv6() ? 16 : 4) == 0;
}

ICommonConfig* Cfg() {
  AbstractApp* app = PThread::GetCurrentApp();
  return app != nullptr ? app->common_config() : nullptr;
}

std::string CidrOf(IpAddr const& ip) {
  AbstractApp* app = PThread::GetCurrentApp();
  if (app == nullptr) return "";
  IpAddr copy = ip;
  return app->QueryCidrByIp(copy);
}

std::string TypeName(NetMessage const* msg) { return OpCodeKV::toStr(msg->msgType); }

// The message of the header's type, as the factory builds it, with only the
// header fields the receive checks read (length and the two 64-bit
// arguments, at their wire offsets); nothing of the payload is decoded. A
// type the factory does not know gives its invalid message unchanged.
NetMessage* HeaderOnlyMsg(AbstractNetMessageFactory& factory, char const* buf, unsigned long len) {
  NetMessage* msg = factory.ConstructFromMsgType(AbstractNetMessageFactory::MsgTypeOf(buf, len));
  if (msg->msgType != 0) {
    std::memcpy(&msg->msgLength, buf, sizeof msg->msgLength);
    // The offset follows from the header layout: length 4, flags 2 + 1 + 1, eight bytes of text,
    // type 2, target 2 and a 32-bit argument make 24; the second 64-bit argument follows at 32.
    std::memcpy(&msg->msgArgU64A, buf + 24, sizeof msg->msgArgU64A);
    std::memcpy(&msg->msgArgU64B, buf + 32, sizeof msg->msgArgU64B);
  }
  return msg;
}

}  // namespace

// Opens the sockets and adds them to epoll, or throws with nothing left open. In multi-channel
// mode each local TCP interface gets its own socket, otherwise one IPv6 wildcard socket serves
// all.
AbstractUDPServer::AbstractUDPServer(const std::string& threadName, NetFilter* netFilter,
                                     const std::list<NicAddress>& nics,
                                     AcknowledgmentStore* ackStore, uint16_t port, bool portShift,
                                     uint16_t portShiftMax, std::string localIp)
    : PThread(threadName),
      net_filter(netFilter),
      ack_store(ackStore),
      nic_list(nics),
      local_ip(std::move(localIp)) {
  try {
    if (!local_ip.empty()) {
      local_scope_id = GetScopeIdByIP(local_ip);
      if (local_scope_id < 0)
        throw ModuleInitException("Failed to get scope id, local_ip=" + local_ip);
    }
    epoll_fd = epoll_create(10);
    if (epoll_fd < 0) throw ModuleInitException("epoll_create() failed: " + ErrText(errno));

    ICommonConfig* cfg = Cfg();
    const bool multi_channel = cfg != nullptr && cfg->enable_multi_channel.Val();
    NIMB_LOG(LogTopic::general, kLogDbg, "local_scope_id={} enable_mc={}", local_scope_id,
             multi_channel);

    AbstractApp* app = PThread::GetCurrentApp();
    if (multi_channel && app != nullptr && app->local_nic_list_ptr() != nullptr) {
      for (NicAddress const& nic : app->local_nic_list()) {
        if (nic.type != NICADDRTYPE_TCP) continue;
        const std::string ip_text = nic.ip.ToStr();
        UdpSocket* us = InitSock(port, portShift, portShiftMax, ip_text, nic.ip.type);
        if (us == nullptr) {
          NIMB_LOG(LogTopic::general, kLogInfo, "Unabled to initialize socket {}", ip_text);
          continue;
        }
        us->sock->cidr_name = CidrOf(nic.ip);
        NIMB_LOG(LogTopic::general, kLogCtx, "Add udp socket cidr={} bind_ip={}",
                 us->sock->cidr_name, us->sock->peer_name);
        udp_sockets.push_back(us);
        if (!us->sock->cidr_name.empty()) {
          MutexLock lock(sock_idx_mutex);
          // The pair is the index of the next socket within the CIDR and the number of sockets in
          // it. A second interface in the same CIDR turns (0, 1) into (0, 2).
          auto [it, fresh] = cidr_socks.try_emplace(us->sock->cidr_name, 0, 1);
          if (!fresh) ++it->second.second;
        }
      }
      // Sends pick a socket of the destination's CIDR once the sockets carry
      // CIDR names, which only multi-channel sockets do.
      cidr_select = !cidr_socks.empty();
    } else if (!multi_channel) {
      UdpSocket* us = InitSock(port, portShift, portShiftMax, "", IPV6);
      if (us == nullptr)
        NIMB_LOG(LogTopic::general, kLogInfo, "Unabled to initialize udp socket");
      else
        udp_sockets.push_back(us);
    }
    if (udp_sockets.empty()) throw ModuleInitException("Unable to initialize the socket");
    for (UdpSocket* us : std::vector<UdpSocket*>(udp_sockets)) HandleEpollEvents(us, EPOLL_CTL_ADD);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the raw socket pointers and
    // the epoll descriptor are released here.
    DeleteAllConns();
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    throw;
  }
}

bool AbstractUDPServer::HandlesType(uint16_t) const { return true; }

void AbstractUDPServer::RejectType(sockaddr*, uint16_t) {}

uint32_t AbstractUDPServer::IncAckCounter() {
  return ack_store != nullptr ? ack_store->NextAckCounter() : ack_counter.fetch_add(1);
}

AbstractUDPServer::~AbstractUDPServer() {
  DeleteAllConns();
  if (epoll_fd >= 0) close(epoll_fd);
}

void AbstractUDPServer::Run() {
  GuardedRun([this] {
    ListenLoop();
    NIMB_LOG_AS(LogTopic::general, kLogDbg, "Run", "Module stopped");
  });
}

void AbstractUDPServer::ListenLoop() {
  if (GetSelfTerminate()) return;
  epoll_event events[kMaxEvents];
  do {
    // The 1 ms timeout bounds how long an idle loop takes to notice a termination order.
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, 1);
    if (n < 0) {
      const int err = errno;
      // In a do-while, continue goes to the loop condition, so a signal does not skip the
      // termination test.
      if (err == EINTR) continue;
      NIMB_LOG(LogTopic::general, kLogErr, "Unrecoverable epoll_wait error. sys_err={}",
               ErrText(err));
      return;
    }
    for (int i = 0; i < n; ++i) HandleNewData(static_cast<UdpSocket*>(events[i].data.ptr));
  } while (!GetSelfTerminate());
}

// Handles a single datagram. Anything further in the socket's queue raises a new event once the
// socket is armed again at the end.
void AbstractUDPServer::HandleNewData(UdpSocket* sock) {
  try {
    sockaddr_storage from_storage{};
    auto* from = reinterpret_cast<sockaddr*>(&from_storage);
    socklen_t from_len = sizeof(from_storage);
    // Every line this datagram causes, from the receive on, passes the gate.
    datagram_lines.reset();
    const AbstractNetMessageFactory::LineGate gate = [this] { return AllowDatagramLine(); };
    const ssize_t n = sock->sock->RecvfromT(sock->recv_buf.get(), UdpSocket::kBufLen, 0, from,
                                            &from_len, static_cast<int>(recv_timeout_ms), &gate);
    poll_list.RmByFd(sock->sock->GetFD());
    if (!IsDGramFromSelf(from)) {
      char* buf = sock->recv_buf.get();
      const auto len = static_cast<unsigned long>(n);
      // The type comes from the header alone: only a type the server handles
      // has its payload decoded.
      const bool handled = HandlesType(AbstractNetMessageFactory::MsgTypeOf(buf, len));
      std::unique_ptr<NetMessage> msg;
      AbstractApp* app = PThread::GetCurrentApp();
      AbstractNetMessageFactory* factory = app != nullptr ? app->net_msg_factory() : nullptr;
      if (factory != nullptr)
        msg.reset(handled ? factory->ConstructFromRawBuf(buf, len, &gate)
                          : HeaderOnlyMsg(*factory, buf, len));
      // The length field must equal the bytes received, so a cut or padded datagram fails: 40
      // bytes claiming 48 are dropped. This test comes before the one on the type, so a malformed
      // datagram of an unhandled type is logged as invalid and does not reach RejectType.
      const bool valid = msg != nullptr && msg->msgType != 0 &&
                         msg->msgLength == static_cast<uint64_t>(n) && msg->msgArgU64A == 0 &&
                         msg->msgArgU64B == 0;
      if (!valid) {
        LogInvalidMsg(from, from_len, msg.get(), n);
      } else if (!handled) {
        if (AllowDatagramLine()) RejectType(from, msg->msgType);
      } else {
        msg->cidr = sock->sock->cidr_name;
        const Time start;
        HandleRequest(from, msg.get(), sock);
        const uint32_t used = start.ElapsedMS();
        // The handler runs on the listening thread, so a slow one holds up the datagrams of all
        // sockets; runs above 1000 ms are logged.
        if (used > 1000)
          NIMB_LOG(LogTopic::workqueues, kLogInfo, "Process used={}ms msg={}", used,
                   TypeName(msg.get()));
      }
    }
  } catch (SocketTimeoutException const&) {
    NIMB_LOG(LogTopic::general, kLogWarn, "udp sock recv timeout should never happen");
  } catch (SocketInterruptedPollException const&) {
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogErr, "Encountered an unrecoverable error. error={}", e.what());
  }
  // Must be reached after dropped and failed datagrams too: the one-shot event has disarmed the
  // socket, and it would stay silent without this. The call may delete sock, so nothing may use it
  // afterwards.
  HandleEpollEvents(sock, EPOLL_CTL_MOD);
}

void AbstractUDPServer::LogInvalidMsg(sockaddr* from, socklen_t from_len, NetMessage const* msg,
                                      ssize_t n) {
  if (!AllowDatagramLine()) return;
  IpAddr peer;
  if (from_len == sizeof(sockaddr_in6)) {
    peer.type = IPV6;
    std::memcpy(peer.addr, &reinterpret_cast<sockaddr_in6*>(from)->sin6_addr, 16);
  } else {
    std::memcpy(peer.addr, &reinterpret_cast<sockaddr_in*>(from)->sin_addr, 4);
  }
  NIMB_LOG(LogTopic::general, kLogWarn,
           "Received invalid msg. peer={}, msg_type={}, msg_length={}, recv_res is {}",
           peer.ToStr(), msg != nullptr ? msg->msgType : 0, msg != nullptr ? msg->msgLength : 0, n);
}

// Asks the limiter once per datagram and keeps the answer, so the lines of one datagram appear
// together or not at all and count once against the limit. HandleNewData clears the answer before
// each receive.
bool AbstractUDPServer::AllowDatagramLine() {
  if (datagram_lines.has_value()) return *datagram_lines;
  uint64_t held_back = 0;
  datagram_lines = invalid_msg_log.Allow(LogRateLimit::Clock::now(), held_back);
  if (*datagram_lines && held_back > 0)
    NIMB_LOG(LogTopic::general, kLogWarn, "Received {} more invalid msgs that were not logged",
             held_back);
  return *datagram_lines;
}

void AbstractUDPServer::HandleEpollEvents(UdpSocket* sock, int op) {
  if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD) return;
  epoll_event ev{};
  // Edge-triggered and one-shot: after one event the kernel stays quiet until EPOLL_CTL_MOD arms
  // the socket again, and that call reports data already waiting.
  ev.events = EPOLLIN | EPOLLET | EPOLLONESHOT;
  ev.data.ptr = sock;
  if (epoll_ctl(epoll_fd, op, sock->sock->GetFD(), &ev) == 0) {
    poll_list.add(sock->sock.get());
    return;
  }
  const int err = errno;
  if (err == ENOENT) return;
  NIMB_LOG(LogTopic::general, kLogErr,
           "Failed to re-arm sock in epoll set. fd={}, sock_type={}, sys_err={}",
           sock->sock->GetFD(), static_cast<int>(sock->sock->sock_type), ErrText(err));
  NIMB_LOG(LogTopic::general, kLogInfo, "Disconnecting to node. peer={}", sock->sock->peer_name);
  ReleaseSock(sock);
}

void AbstractUDPServer::ReleaseSock(UdpSocket* sock) {
  // No sender may hold the socket while it goes: take both send-side locks.
  MutexLock send_lock(send_mutex);
  // Same order as Sendto, which holds send_mutex when GetUdpSock takes this one; the reverse order
  // could deadlock.
  MutexLock idx_lock(sock_idx_mutex);
  for (auto& slot : udp_sockets) {
    if (slot != sock) continue;
    poll_list.RmByFd(sock->sock->GetFD());
    delete sock;
    // The slot stays as null instead of being erased, so the list keeps its size and the rotating
    // index its meaning; readers skip null slots.
    slot = nullptr;
  }
}

void AbstractUDPServer::DeleteAllConns() {
  for (auto& slot : udp_sockets) {
    if (slot != nullptr) poll_list.RmByFd(slot->sock->GetFD());
    delete slot;
    slot = nullptr;
  }
}

bool AbstractUDPServer::IsDGramFromSelf(sockaddr* from) {
  // Both port and address have to match: another process on this host differs in the port, another
  // node using the same port in the address.
  if (SenderPortNet(from) != port) return false;
  const IpAddr sender = SenderIp(from);
  if (SameAddr(sender, self_addr)) return true;
  for (NicAddress const& nic : nic_list)
    if (SameAddr(sender, nic.ip)) return true;
  return false;
}

bool AbstractUDPServer::IsFromNics(sockaddr const* from, std::list<NicAddress> const& nics) {
  if (from == nullptr) return false;
  if (from->sa_family != AF_INET && from->sa_family != AF_INET6) return false;
  const IpAddr sender = SenderIp(from);
  for (NicAddress const& nic : nics)
    if (SameAddr(sender, nic.ip)) return true;
  return false;
}

// Counts an ack if its sender has an address of the node the id was sent to, or if the entry names
// no node; the port is not compared. Without a store there is nothing to match and the answer is
// true.
bool AbstractUDPServer::ReportAckFromPeer(std::string const& ack_id, sockaddr const* from) {
  if (ack_store == nullptr) return true;
  const bool counted = ack_store->ReceivedAckIf(ack_id, [from](WaitAck const& awaited) {
    // The datagram sends keep the node the id was sent to; the store's entry
    // exists only while that sender (and so the node) is alive.
    auto* node = static_cast<Node*>(awaited.private_data);
    return node == nullptr || IsFromNics(from, node->nic_list(false));
  });
  if (!counted && AllowDatagramLine()) {
    NIMB_LOG(LogTopic::general, kLogWarn,
             "Dropped an ack from an address its node does not announce. from={}, ack={}",
             SocketTk::SockaddrToStr(from), ack_id);
  }
  return counted;
}

// Returns -1 for an empty, unreadable or unknown address; the constructor treats a negative id as
// failure. Unlike SameAddr this does not unmap IPv4-mapped addresses, so the family of the text
// must equal that of the NIC.
int32_t AbstractUDPServer::GetScopeIdByIP(std::string ip) {
  if (ip.empty()) return -1;
  IpAddr parsed;
  if (!SocketTk::IpstrToAddr(ip.c_str(), &parsed)) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to exec IpstrToAddr, ip={}", ip);
    return -1;
  }
  for (NicAddress const& nic : nic_list) {
    if (nic.ip.type != parsed.type) continue;
    if (std::memcmp(nic.ip.addr, parsed.addr, parsed.IsIpv6() ? 16 : 4) == 0) return nic.scope_id;
  }
  NIMB_LOG(LogTopic::general, kLogErr, "Failed to get scope id in local nic list, ip={}", ip);
  return -1;
}

// Text that parses decides the family itself; type matters just for the wildcard returned when the
// text is empty or unreadable.
IpAddr AbstractUDPServer::StrToIPAddr(std::string ip, IpAddrType type) {
  IpAddr addr;
  if (!ip.empty()) {
    if (SocketTk::IpstrToAddr(ip.c_str(), &addr)) return addr;
    NIMB_LOG(LogTopic::general, kLogWarn, "IpstrToAddr failed. Local IP will not be bound");
    addr = IpAddr();
  }
  addr.type = type == IPV6 ? IPV6 : IPV4;  // all-zero bytes: the wildcard address
  return addr;
}

bool AbstractUDPServer::InitBuffers(UdpSocket* sock) {
  sock->send_buf.reset(AllocPageAligned(UdpSocket::kBufLen));
  sock->recv_buf.reset(AllocPageAligned(UdpSocket::kBufLen));
  return sock->send_buf != nullptr && sock->recv_buf != nullptr;
}

// Returns a socket the caller owns, or null after a socket or buffer failure. Also sets port and
// self_addr, on which IsDGramFromSelf and SendDummyToSelf rely.
UdpSocket* AbstractUDPServer::InitSock(uint16_t port_arg, bool portShift, uint16_t portShiftMax,
                                       std::string ip, IpAddrType type) {
  IpAddr bind_addr = StrToIPAddr(ip, type);
  port = htons(port_arg);
  if (type == IPV6) {
    IpAddr lo;
    lo.addr[0] = 127;
    lo.addr[3] = 1;
    self_addr = SocketTk::Ipv4ToMappedIpv6(&lo);
    // A link-local address is unique just within one link, so binding it needs the scope id.
    if (bind_addr.IsLinkLocalIpv6()) bind_addr.scope_id = GetScopeIdByIP(ip);
  } else if (type == IPV4) {
    self_addr = IpAddr();
    self_addr.addr[0] = 127;
    self_addr.addr[3] = 1;
  }
  std::unique_ptr<StandardSocket> sock;
  try {
    sock = std::make_unique<StandardSocket>(type == IPV6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0,
                                            nic_list);
    if (type == IPV4) sock->SetSoBroadcast(true);
    sock->SetSoReuseAddr(true);
    ICommonConfig* cfg = Cfg();
    sock->SetSoRcvBuf(static_cast<int>(cfg != nullptr ? cfg->tcp_buf_size.Val() : 4194304u));
    if (portShift) {
      // With address reuse on, Linux lets two UDP sockets bind the same port, so a taken port
      // would not fail and no shift would happen.
      sock->SetSoReuseAddr(false);
      sock->Bind(bind_addr, port_arg, portShiftMax);
    } else {
      sock->Bind(bind_addr, port_arg);
    }
    // The port actually bound can differ from the one asked for: port 0 lets the system choose,
    // and a shift may turn 8000 into 8002. getsockname gives the real one, already in network
    // order.
    if (port_arg == 0 || portShift) {
      sockaddr_storage bound{};
      socklen_t len = sizeof(bound);
      if (getsockname(sock->GetFD(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        throw SocketException("getsockname() failed: " + ErrText(errno));
      if (type == IPV4 || type == IPV6) port = SenderPortNet(reinterpret_cast<sockaddr*>(&bound));
    }
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogErr, "UDP socket {}", e.what());
    return nullptr;
  }
  NIMB_LOG(LogTopic::general, kLogInfo,
           "Listening for UDPserver. fd={}, ip={}, port={}, protocol={}", sock->GetFD(), ip,
           ntohs(port),
           type == IPV4   ? "ipv4"
           : type == IPV6 ? "ipv6"
                          : "unknown addr type");
  auto us = std::make_unique<UdpSocket>();
  us->sock = std::move(sock);
  if (!InitBuffers(us.get())) {
    // A socket without its buffers cannot receive: it is not used at all.
    NIMB_LOG(LogTopic::general, kLogErr, "UDP socket {}", "buffers cannot be allocated");
    return nullptr;
  }
  return us.release();
}

uint16_t AbstractUDPServer::port_host_order() const { return ntohs(port); }

uint32_t AbstractUDPServer::sock_index() {
  MutexLock lock(sock_idx_mutex);
  return sock_idx;
}

// The caller holds sock_idx_mutex. Starts at sock_idx and wraps around past null slots: with three
// slots, index 2 and slot 2 null, it tries 2, then 0, then 1. An empty list skips the loop, so
// there is no division by zero.
UdpSocket* AbstractUDPServer::CurrentSockUnlocked() {
  const size_t n = udp_sockets.size();
  for (size_t i = 0; i < n; ++i) {
    UdpSocket* us = udp_sockets[(sock_idx + i) % n];
    if (us != nullptr) return us;
  }
  return nullptr;
}

UdpSocket* AbstractUDPServer::GetUdpSock(std::string cidr) {
  MutexLock lock(sock_idx_mutex);
  UdpSocket* chosen = nullptr;
  if (cidr_select && !cidr.empty()) {
    auto it = cidr_socks.find(cidr);
    if (it == cidr_socks.end()) {
      NIMB_LOG(LogTopic::general, kLogDbg, "Failed to found udp socket cidr={}", cidr);
    } else {
      // Counts down over the open sockets of this CIDR: index 1 passes the first match and takes
      // the second.
      int32_t k = it->second.first;
      for (UdpSocket* us : udp_sockets) {
        if (us == nullptr || us->sock->cidr_name != cidr) continue;
        if (k-- == 0) {
          chosen = us;
          break;
        }
      }
    }
  }
  // Also covers a CIDR with no socket and an index beyond the CIDR's open sockets, so null comes
  // back just when no socket is open.
  if (chosen == nullptr) chosen = CurrentSockUnlocked();
  if (chosen != nullptr)
    NIMB_LOG(LogTopic::general, kLogCtx, "Get udp socket cidr={} bind_ip={}",
             chosen->sock->cidr_name, chosen->sock->peer_name);
  return chosen;
}

void AbstractUDPServer::AdvanceSockIdxUnlocked() {
  const auto n = static_cast<uint32_t>(udp_sockets.size());
  sock_idx = n == 0 ? 0 : (sock_idx + 1) % n;
}

// With a CIDR its own index alone moves, (1, 2) wrapping to (0, 2); without one the shared index
// and those of all CIDRs move. The modulo cannot divide by zero, because a CIDR entry starts with
// a count of 1.
void AbstractUDPServer::UdpSockIdxInc(std::string cidr) {
  MutexLock lock(sock_idx_mutex);
  if (cidr_select && !cidr.empty()) {
    auto it = cidr_socks.find(cidr);
    if (it == cidr_socks.end()) return;
    it->second.first = (it->second.first + 1) % it->second.second;
    NIMB_LOG(LogTopic::general, kLogDbg, "Try next udp socket cidr={} id={}", cidr,
             it->second.first);
    return;
  }
  AdvanceSockIdxUnlocked();
  NIMB_LOG(LogTopic::general, kLogDbg, "Try next udp socket id={} total={}", sock_idx,
           udp_sockets.size());
  for (auto& [name, entry] : cidr_socks) {
    entry.first = (entry.first + 1) % entry.second;
    NIMB_LOG(LogTopic::general, kLogDbg, "Try next udp socket cidr={} id={} total={}", name,
             entry.first, entry.second);
  }
}

ssize_t AbstractUDPServer::Sendto(const void* buf, size_t len, int flags, IpAddr addr,
                                  uint16_t port_arg) {
  // Held for the whole send: it keeps ReleaseSock from deleting the chosen socket while in use,
  // and lets one send run at a time.
  MutexLock lock(send_mutex);
  // The destination's CIDR only matters when sockets are chosen by CIDR.
  const std::string cidr = cidr_select ? CidrOf(addr) : std::string();
  UdpSocket* us = GetUdpSock(cidr);
  try {
    if (us == nullptr) throw SocketException("No open udp socket to send to " + addr.ToStr());
    // An IPv6 socket reaches IPv4 peers through their mapped addresses; an
    // IPv4 socket needs the plain form.
    if (us->sock->domain() == AF_INET6 && addr.IsIpv4()) {
      addr = SocketTk::Ipv4ToMappedIpv6(&addr);
    } else if (us->sock->domain() == AF_INET && addr.IsIpv6() && addr.IsIpv4MappedIpv6()) {
      IpAddr v4;
      std::memcpy(v4.addr, addr.addr + 12, 4);
      addr = v4;
    }
    return us->sock->Sendto(buf, len, flags, addr, port_arg, local_scope_id);
  } catch (...) {
    // The exception still reaches the caller, but the next attempt starts from another socket
    // where there is one. cidr was taken before addr was rewritten, so it is the same key that
    // chose the socket.
    UdpSockIdxInc(cidr);
    throw;
  }
}

void AbstractUDPServer::SendDummyToSelf() {
  DummyMsg dummy;
  const std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(dummy);
  IpAddr target = self_addr;
  if (!local_ip.empty() && !SocketTk::IpstrToAddr(local_ip.c_str(), &target)) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to exec IpstrToAddr, ip={}", local_ip);
    return;
  }
  for (size_t attempt = 0; attempt < udp_sockets.size(); ++attempt) {
    try {
      Sendto(buf.data(), buf.size(), 0, target, port_host_order());
      NIMB_LOG(LogTopic::general, kLogDbg, "Success to send dummy to self. idx is {}",
               sock_index());
      return;
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Failed to send dummy to self. err={}, idx is {}",
               e.what(), sock_index());
    }
  }
}

// ---- sends to nodes ----

void AbstractUDPServer::SendBufToNode(Node& node, const char* buf, size_t len) {
  const std::list<NicAddress> nics = node.nic_list(false);
  const uint16_t port_udp = node.GetPortUdp();
  bool sent = false;
  size_t left = nics.size();
  // Sends to each TCP address the filter allows and does not stop at the first success, so a node
  // may receive the datagram more than once.
  for (NicAddress const& nic : nics) {
    --left;
    if (nic.type != NICADDRTYPE_TCP) continue;
    if (net_filter != nullptr && net_filter->count() > 0 && !net_filter->IsContained(nic.ip)) {
      NIMB_LOG(LogTopic::general, kLogDbg, "Couldn't sendmsg to {} cause net filter",
               nic.ip.ToStr());
      continue;
    }
    NIMB_LOG(LogTopic::general, kLogCtx, "Send buf to peer_ip={} port={}", nic.ip.ToStr(),
             port_udp);
    try {
      Sendto(buf, len, 0, nic.ip, port_udp);
      sent = true;
    } catch (SocketException const& e) {
      // An earlier failure stays silent, as a later address may still work.
      if (left == 0 && !sent)
        NIMB_LOG(LogTopic::general, kLogWarn,
                 "Failed to send udpmsg by all routes. node_id={}, node_name={}, node_type={}, "
                 "error={}",
                 node.num_id, node.id, NodeTypeToStr(node.type), e.what());
    }
  }
}

void AbstractUDPServer::SendMsgToNode(Node& node, NetMessage* msg) {
  switch (node.type) {
    case NodeType::mds:
    case NodeType::oss:
    case NodeType::mgr:
      // The bit numbers depend on the node type: 2 stands for the sync-NIC flag here but for
      // version info on clients, which lose the sync-NIC flag in every case. A client with bits 1
      // and 2 thus keeps the IPv6 flag and the version info.
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      if (!node.HasFeature(2)) msg->RemoveSyncNicFlag();
      if (!node.HasFeature(4)) msg->RemoveVersionInfo();
      break;
    case NodeType::client:
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      msg->RemoveSyncNicFlag();
      if (!node.HasFeature(2)) msg->RemoveVersionInfo();
      break;
    default:
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Failed to send msg because of unknown node type. msg_type={}, node_type={}",
               TypeName(msg), NodeTypeToStr(node.type));
      msg->RemoveIpv6Flag();
      msg->RemoveSyncNicFlag();
      msg->RemoveVersionInfo();
      break;
  }
  const std::string version = node.GetVersionStr();
  if (version_gate_.msg_pre_process != nullptr) version_gate_.msg_pre_process(msg, version);
  msg->msgFlags |= 1;
  const std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(*msg);
  if (buf.empty()) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to alloc memory for send buffer");
    return;
  }
  SendBufToNode(node, buf.data(), buf.size());
}

void AbstractUDPServer::SendToNodes(const std::vector<std::shared_ptr<Node>>& nodes,
                                    NetMessage* msg, int retries, int delayMs) {
  if (retries == -1 || nodes.empty() || GetSelfTerminate()) return;
  const int delay = delayMs == 0 ? kDefaultSendDelayMs : delayMs;
  // retries counts the passes after the first, so 2 gives three passes; the wait falls between
  // passes and ends the send on a termination order.
  for (int pass = 0; pass <= retries; ++pass) {
    if (pass > 0 && WaitForSelfTerminateOrder(delay)) return;
    for (auto const& node : nodes) {
      if (node == nullptr) continue;
      const std::string version = node->GetVersionStr();
      if (version_gate_.node_support == nullptr || version_gate_.node_support(msg, version))
        SendMsgToNode(*node, msg);
    }
    UdpSockIdxInc("");
  }
}

void AbstractUDPServer::SendToNodes(AbstractNodeMap* nodes, NetMessage* msg, int retries,
                                    int delayMs) {
  // The shared pointers in the returned list keep the nodes alive even if the registry drops them
  // during the delays.
  SendToNodes(nodes->RefAllNodes(), msg, retries, delayMs);
}

// Sends to the nodes and repeats for those still silent, for up to the given number of attempts
// with a wait of waitMs after each, until all have acked. Returns false when acks are missing, on
// a termination order, or when attempts is 0 or less.
bool AbstractUDPServer::SendToNodesWithAck(const std::vector<std::shared_ptr<Node>>& nodes,
                                           AcknowledgeableMsg* msg, bool logFailures, int waitMs,
                                           int attempts) {
  WaitAckMap awaited;
  WaitAckMap received;
  WaitAckNotification notification;
  const uint32_t counter = IncAckCounter();
  const auto seconds = static_cast<uint32_t>(TimeAbs().seconds());
  // The node number is appended below: second 255, counter 26 and node 7 give FF-1A-dgramLis-7, so
  // the ack names both this call and the node.
  const std::string prefix = fmt::format("{:X}-{:X}-dgramLis-", seconds, counter);
  for (auto const& node : nodes) {
    if (node == nullptr) continue;
    std::string id = prefix + std::to_string(node->num_id);
    // The entry holds a raw pointer; the caller's list must keep the nodes alive until the ids are
    // unregistered.
    awaited.try_emplace(id, WaitAck{id, node.get()});
  }
  // Comes before the first send, or a quick ack would find no entry.
  if (ack_store != nullptr) ack_store->RegWaitAcks(&awaited, &received, &notification);

  bool result = false;
  int passes = 0;
  const std::string type_name = TypeName(msg);
  while (attempts > 0 && !GetSelfTerminate()) {
    ++passes;
    // Taken afresh on each pass, so a repeat goes just to nodes whose ack is missing, while acks
    // can arrive and change awaited during the sends.
    const WaitAckMap pending = notification.CopyOf(awaited);
    for (auto const& [id, wait_ack] : pending) {
      auto* node = static_cast<Node*>(wait_ack.private_data);
      const Node::Attributes attributes = node->GetAttributes();
      // The message points into the id text held by pending, which lives until the end of the
      // pass.
      msg->SetAckID(id.c_str(), static_cast<uint32_t>(id.size()));
      NIMB_LOG(LogTopic::workqueues, kLogDbg, "Send msg={} to node={} port={} ack={} ver={}",
               type_name, node->ToStr(), attributes.port_udp, id, attributes.version_str);
      SendMsgToNode(*node, msg);
    }
    // Without a store there is no wait: the passes follow one another directly and the result
    // stays false.
    const bool done = ack_store != nullptr
                          ? ack_store->WaitForAckCompletion(&awaited, &notification, waitMs)
                          : false;
    if (done) {
      if (passes > 1)
        NIMB_LOG(LogTopic::workqueues, kLogInfo, "Send msg and retry succeed. msg_type={}",
                 type_name);
      result = true;
      break;
    }
    UdpSockIdxInc("");
    --attempts;
    NIMB_LOG(LogTopic::workqueues, kLogInfo, "Send msg, msg_type={} wait_acks_timeo={}ms and {}",
             type_name, waitMs, attempts > 0 ? "retry" : "exit");
    if (attempts == 0 && logFailures) {
      const WaitAckMap silent = notification.CopyOf(awaited);
      int logged = 0;
      for (auto const& [id, wait_ack] : silent) {
        if (logged++ == 3) break;
        auto* node = static_cast<Node*>(wait_ack.private_data);
        NIMB_LOG(LogTopic::workqueues, kLogInfo,
                 "Failed to get ack msg_type={} node_type={} node_name={} node_id={} port={}",
                 type_name, NodeTypeToStr(node->type), node->id, node->num_id, node->GetPortUdp());
      }
    }
  }
  // The message must not keep pointing at this call's id texts.
  msg->SetAckID("", 0);
  // The store was given pointers to the local maps, so they have to be unregistered before this
  // call returns.
  if (ack_store != nullptr) ack_store->UnregWaitAcks(&awaited);
  return result;
}

bool AbstractUDPServer::SendToNodesWithAck(AbstractNodeMap* nodes, AcknowledgeableMsg* msg,
                                           bool logFailures, int waitMs, int attempts) {
  return SendToNodesWithAck(nodes->RefAllNodes(), msg, logFailures, waitMs, attempts);
}

bool AbstractUDPServer::SendToNodeWithAck(const std::shared_ptr<Node>& node,
                                          AcknowledgeableMsg* msg, bool logFailures, int waitMs,
                                          int attempts) {
  // A null node is tolerated: the list version skips it and awaits no ack for it.
  return SendToNodesWithAck(std::vector<std::shared_ptr<Node>>{node}, msg, logFailures, waitMs,
                            attempts);
}
