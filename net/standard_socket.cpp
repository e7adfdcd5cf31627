/*
 * Implements the Socket operations on kernel stream and datagram sockets. A socket owns its
 * descriptor and an epoll set that watches just this descriptor; RecvT and RecvfromT wait on the
 * set and then receive, while Connect and WaitForIncomingData use poll. Listen gives the epoll set
 * up, so a listening socket accepts but no longer receives. The flag read_may_continue_ ties
 * sending and receiving together: a full stream receive sets it, a send clears it, and RecvT uses
 * it to skip a wait. Failures are thrown, with the errno text taken before another call can change
 * it.
 */
#include "net/standard_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time.h"
#include "net/network_interface_card.h"
#include "net/socket_tk.h"

namespace {

// Reads errno as it is now, so it must run before any close or other call that may overwrite it;
// hence the local copies of its result below.
std::string ErrText() { return std::strerror(errno); }

// Address of a sockaddr of the given length: IPv6 for 28 bytes, else IPv4.
IpAddr IpFromSockaddr(const sockaddr* sa, socklen_t len, unsigned short* port) {
  IpAddr ip;
  if (len == sizeof(sockaddr_in6)) {
    auto const* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.addr, &in6->sin6_addr, 16);
    ip.type = IPV6;
    // The scope in the socket address is not carried over; -1 marks it as not set.
    ip.scope_id = -1;
    *port = ntohs(in6->sin6_port);
  } else {
    auto const* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.addr, &in4->sin_addr, 4);
    ip.type = IPV4;
    *port = ntohs(in4->sin_port);
  }
  return ip;
}

// A zeroed socket address of `family` for `ip` and `port`; returns its length.
socklen_t BuildSockaddr(sockaddr_storage* storage, unsigned short family, const IpAddr& ip,
                        unsigned short port, uint32_t scopeId) {
  std::memset(storage, 0, sizeof(*storage));
  // The layout and length follow ip.type while the family field follows the argument, so both must
  // name the same family for the kernel to read the address as meant.
  if (ip.type == IPV6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(storage);
    sa->sin6_family = family;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.addr, 16);
    sa->sin6_scope_id = scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(storage);
  sa->sin_family = family;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, ip.addr, 4);
  return sizeof(sockaddr_in);
}

}  // namespace

StandardSocket::StandardSocket(int domain, int type, int protocol,
                               const std::list<NicAddress>& localNics) {
  // The whole value is compared, so a type with SOCK_NONBLOCK or SOCK_CLOEXEC added does not count
  // as a datagram socket.
  is_dgram = type == SOCK_DGRAM;
  sock_domain = static_cast<unsigned short>(domain);
  local_nics = localNics;
  sock_fd = socket(domain, type, protocol);
  if (sock_fd < 0) throw SocketException("Failed socket() err=" + ErrText());
  // The destructor does not run when a constructor throws, so InitEpoll is told to close the
  // descriptor created above if it fails.
  InitEpoll(true);
}

StandardSocket::StandardSocket(int fd, unsigned short domain, IpAddr peerIP, std::string peerName,
                               const std::list<NicAddress>& localNics) {
  sock_fd = fd;
  sock_domain = domain;
  peer_ip = peerIP;
  peer_name = std::move(peerName);
  local_nics = localNics;
  // The descriptor came from the caller and stays the caller's if this throws; Accept and
  // CreateSocketPair close it themselves in that case.
  InitEpoll(false);
}

void StandardSocket::InitEpoll(bool closeSocketOnFailure) {
  epoll_fd = epoll_create(1);
  if (epoll_fd < 0) {
    std::string err = ErrText();
    if (closeSocketOnFailure) close(sock_fd);
    throw SocketException("Failed epoll_create() err=" + err);
  }
  AbstractApp* app = PThread::GetCurrentApp();
  ICommonConfig* cfg = app != nullptr ? app->common_config() : nullptr;
  // Without an application or a configuration, conn_timeout_ms keeps the value it was initialised
  // with.
  if (cfg != nullptr) conn_timeout_ms = static_cast<int>(cfg->timeout_sock_conn_ms.Val());
  epoll_event ev{};
  // Only input is requested, but epoll also reports EPOLLERR and EPOLLHUP unasked; the receive
  // methods rely on that to tell a broken socket from a time-out.
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sock_fd, &ev) < 0) {
    std::string err = ErrText();
    close(epoll_fd);
    epoll_fd = -1;
    if (closeSocketOnFailure) close(sock_fd);
    throw SocketException("Failed epoll_ctl() err=" + err);
  }
}

StandardSocket::~StandardSocket() {
  // Listen has already closed the set and stored -1 on a listening socket.
  if (epoll_fd != -1) close(epoll_fd);
  close(sock_fd);
}

void StandardSocket::CreateSocketPair(int domain, int type, int protocol,
                                      const std::list<NicAddress>& localNics, StandardSocket** outA,
                                      StandardSocket** outB) {
  int fds[2];
  if (socketpair(domain, type, protocol, fds) < 0)
    throw SocketConnectException("Unable to create local SocketPair. SysErr: " + ErrText());
  *outA = nullptr;
  *outB = nullptr;
  IpAddr loopback;
  SocketTk::IpstrToAddr(domain == AF_INET6 ? "::1" : "127.0.0.1", &loopback);
  auto const family = static_cast<unsigned short>(domain);
  try {
    *outA = new StandardSocket(fds[0], family, loopback,
                               "Localhost:PeerFD#" + std::to_string(fds[0]), localNics);
    *outB = new StandardSocket(fds[1], family, loopback,
                               "Localhost:PeerFD#" + std::to_string(fds[1]), localNics);
  } catch (SocketException const&) {
    // A half that was built owns its descriptor and is deleted; for one that was not, the raw
    // descriptor is closed. If the second constructor throws, deleting *outA closes fds[0] and
    // fds[1] is closed directly. Both outputs end up null.
    for (int i = 0; i < 2; ++i) {
      StandardSocket*& out = i == 0 ? *outA : *outB;
      if (out) {
        delete out;
        out = nullptr;
      } else {
        close(fds[i]);
      }
    }
    throw;
  }
}

void StandardSocket::Connect(const char* host, unsigned short port) {
  // Resolving for sock_domain yields an address of the family that sock_fd was created with.
  Socket::Connect(host, port, sock_domain, SOCK_STREAM);
}

void StandardSocket::Connect(const sockaddr* addr, socklen_t len) {
  unsigned short port = 0;
  peer_ip = IpFromSockaddr(addr, len, &port);
  // A name set by the host-name form of Connect is kept; otherwise the error texts below would
  // have only the address.
  if (peer_name.empty()) peer_name = SocketTk::EndpointAddrToStr(&peer_ip, port);

  // A blocking connect would wait as long as the kernel likes. In non-blocking mode it returns at
  // once and the poll below limits the wait to conn_timeout_ms; the saved flags are put back once
  // connected.
  int flags = fcntl(sock_fd, F_GETFL, 0);
  fcntl(sock_fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(sock_fd, addr, len) == 0) {
    fcntl(sock_fd, F_SETFL, flags);
    return;
  }
  // EINPROGRESS is the normal answer while the handshake runs; any other error is final.
  if (errno != EINPROGRESS) {
    std::string const err = ErrText();
    throw SocketConnectException("Unable to connect to: " + peer_name + ". SysErr: " + err);
  }

  pollfd pfd{};
  pfd.fd = sock_fd;
  pfd.events = POLLOUT;
  // The socket becomes writable when the attempt has ended. A negative conn_timeout_ms makes poll
  // wait without limit.
  int rc = poll(&pfd, 1, conn_timeout_ms);
  int const pollErrno = errno;
  if (rc == 0)
    throw SocketConnectException("Timeout(timeo=" + std::to_string(conn_timeout_ms) +
                                 "ms) connecting to: " + peer_name);
  if (rc < 0)
    throw SocketConnectException("Error connecting to: " + peer_name +
                                 ". SysErr: " + std::strerror(pollErrno));
  // A refused or unreachable peer shows up here as an error or hang-up event, not as a failure of
  // poll.
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
    throw SocketConnectException(fmt::format("Cant connect to {}", peer_name));
  fcntl(sock_fd, F_SETFL, flags);
}

ssize_t StandardSocket::Send(const void* buf, size_t len, int flags) {
  read_may_continue_ = false;  // what comes next answers this
  size_t done = 0;
  // The kernel may take only part of the data, so the rest is offered again; each part is counted
  // at once, and the count stays right if a later round throws. With MSG_NOSIGNAL a closed
  // connection gives an error instead of a SIGPIPE that would end the process. For a length of 0
  // no send is made.
  while (done < len) {
    ssize_t n =
        send(sock_fd, static_cast<const char*>(buf) + done, len - done, flags | MSG_NOSIGNAL);
    if (n < 0) throw SocketException("send(2) got errno=" + ErrText());
    stats->AddSent(static_cast<uint64_t>(n));
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t StandardSocket::Sendto(const void* buf, size_t len, int flags, const sockaddr* to,
                               socklen_t tolen) {
  read_may_continue_ = false;
  size_t done = 0;
  // A datagram is taken whole or not at all, so the repetition matters only for streams.
  while (done < len) {
    ssize_t n = sendto(sock_fd, static_cast<const char*>(buf) + done, len - done,
                       flags | MSG_NOSIGNAL, to, tolen);
    if (n < 0) {
      std::string detail = ErrText();
      // `to` may be null on a connected socket; the text then carries the system error alone.
      if (to) {
        unsigned short port = 0;
        IpAddr dest = IpFromSockaddr(to, tolen, &port);
        detail += ", peer_ip=" + SocketTk::EndpointAddrToStr(&dest, port) + ", peer=" + peer_name;
      }
      NIMB_LOG(LogTopic::general, kLogInfo, "Failed to send msg err={}", detail);
      throw SocketException("sendto(2) got err=" + detail);
    }
    stats->AddSent(static_cast<uint64_t>(n));
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t StandardSocket::Sendto(const void* buf, size_t len, int flags, IpAddr ip,
                               unsigned short port, int scopeId) {
  sockaddr_storage storage;
  auto* sa = reinterpret_cast<sockaddr*>(&storage);
  // An IPv4 address or an IPv6 address that is not link-local is routed without a scope. A
  // link-local one needs an interface: a positive scopeId chooses it, otherwise the scopes of
  // local_nics are tried in turn.
  if (ip.type != IPV6) {
    socklen_t salen = BuildSockaddr(&storage, AF_INET, ip, port, 0);
    return Sendto(buf, len, flags, sa, salen);
  }
  if (!ip.IsLinkLocalIpv6()) {
    socklen_t salen = BuildSockaddr(&storage, AF_INET6, ip, port, 0);
    return Sendto(buf, len, flags, sa, salen);
  }
  if (scopeId > 0) {
    NIMB_LOG(LogTopic::general, kLogDbg, "send msg by scopeid {}", scopeId);
    socklen_t salen = BuildSockaddr(&storage, AF_INET6, ip, port, static_cast<uint32_t>(scopeId));
    try {
      return Sendto(buf, len, flags, sa, salen);
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Failed to send with all routes. peer_ip={}, err={}",
               ip.ToStr(), e.what());
      throw;
    }
  }
  auto scopes = NetworkInterfaceCard::scope_id_list(local_nics);
  // With no scope to try, nothing is sent and -1 is returned without an exception, so callers must
  // check the result too.
  if (scopes.empty()) return -1;
  // Counts the attempts that remain after the current one: with three scopes it is 2, 1 and 0.
  // Only the failure at 0 is passed on. The first scope whose send the kernel accepts ends the
  // loop, which does not prove that the peer is on that link.
  size_t left = scopes.size();
  for (int scope : scopes) {
    --left;
    socklen_t salen = BuildSockaddr(&storage, AF_INET6, ip, port, static_cast<uint32_t>(scope));
    try {
      return Sendto(buf, len, flags, sa, salen);
    } catch (SocketException const& e) {
      if (left == 0) {
        NIMB_LOG(LogTopic::general, kLogWarn, "Failed to send with all routes. peer_ip={}, err={}",
                 ip.ToStr(), e.what());
        throw;
      }
      NIMB_LOG(LogTopic::general, kLogDbg, "Failed to send msg to peer_ip={} with scope_id={}",
               ip.ToStr(), scope);
    }
  }
  return -1;  // not reached: the last attempt returns or throws
}

ssize_t StandardSocket::Broadcast(const void* buf, size_t len, int flags, in_addr* addr,
                                  unsigned short port) {
  sockaddr_in sa{};
  sa.sin_family = sock_domain;
  sa.sin_port = htons(port);
  sa.sin_addr = *addr;
  // The kernel refuses a broadcast address unless SO_BROADCAST is set on the socket, which is not
  // done here.
  return Sendto(buf, len, flags, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

ssize_t StandardSocket::Recv(void* buf, size_t len, int flags) {
  return RecvResult(recv(sock_fd, buf, len, flags));
}

// Recv and the quick path of RecvT share this, so both count and fail alike. It must follow the
// recv directly, because a negative n is explained from errno. A result of 0 means end of stream
// on a stream but an empty message on a datagram socket; a stream receive of length 0 would look
// like a disconnect as well.
ssize_t StandardSocket::RecvResult(ssize_t n) {
  if (n > 0) {
    stats->AddReceived(static_cast<uint64_t>(n));
    return n;
  }
  if (n < 0) {
    std::string err = ErrText();
    timeval tv{};
    socklen_t tvlen = sizeof(tv);
    // Fetched only for the message, which shows the kernel's receive time-out in whole seconds;
    // the errno text is saved first because this call may change it.
    getsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen);
    throw SocketDisconnectException(
        fmt::format("Recv() hard disconnect peer={} timeo={} err=({})", peer_name, tv.tv_sec, err));
  }
  if (!is_dgram) throw SocketDisconnectException("Soft disconnect peer=" + peer_name);
  NIMB_LOG(LogTopic::communication, kLogInfo, "Received empty UDP datagram. from={}", peer_name);
  return 0;
}

int StandardSocket::WaitEpoll(int timeoutMS, uint32_t* events) {
  // An interrupted wait goes on with what is left of the time-out, so that
  // signals that keep coming cannot stretch it.
  const timespec start = Time::ClockNow(CLOCK_MONOTONIC);
  int wait_ms = timeoutMS;
  for (;;) {
    epoll_event ev{};
    int rc = epoll_wait(epoll_fd, &ev, 1, wait_ms);
    if (rc < 0 && errno == EINTR) {
      // Time is measured from the first wait: a 500 ms limit interrupted after 200 ms goes on with
      // 300, and after 600 ms with 0, a last look without waiting. Limits of 0 and -1 are reused
      // unchanged.
      if (timeoutMS > 0) {
        const uint32_t elapsed = Time::MSBetween(start, Time::ClockNow(CLOCK_MONOTONIC));
        wait_ms =
            elapsed >= static_cast<uint32_t>(timeoutMS) ? 0 : timeoutMS - static_cast<int>(elapsed);
      }
      continue;
    }
    if (rc > 0) *events = ev.events;
    return rc;
  }
}

ssize_t StandardSocket::RecvT(void* buf, size_t len, int flags, int timeoutMS) {
  // A stream whose last receive filled the whole request, with nothing sent
  // since, most likely holds the rest of the same message already (a header
  // and its body arrive together): that is read without the wait. Anything
  // but data or an empty queue ends as the receive after the wait would.
  if (read_may_continue_) {
    // Cleared before the attempt, so it stays off if the receive throws or finds the queue empty.
    read_may_continue_ = false;
    // MSG_DONTWAIT applies to this one call and leaves the mode of the socket alone.
    const ssize_t n = recv(sock_fd, buf, len, flags | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      const ssize_t got = RecvResult(n);
      // A shorter read means that the queue was probably emptied, so the next call waits first.
      read_may_continue_ = static_cast<size_t>(got) == len;
      return got;
    }
  }
  uint32_t events = 0;
  int rc = WaitEpoll(timeoutMS, &events);
  if (rc == 0) throw SocketTimeoutException("Recv timed out from " + peer_name);
  if (rc < 0) {
    std::string const err = ErrText();
    throw SocketException(fmt::format("Recv got '{}' from {}", err, peer_name));
  }
  // Input is tested before hang-up because both can be set together: data queued before the peer
  // closed is still delivered, and once it is used up the receive reports the end itself. The set
  // is level-triggered, so bytes left in the queue wake the next wait again.
  if (events & EPOLLIN) {
    const ssize_t got = Recv(buf, len, flags);
    // Datagrams are excluded because the part of a message that does not fit is discarded, so the
    // next receive starts a new message.
    read_may_continue_ = !is_dgram && static_cast<size_t>(got) == len;
    return got;
  }
  if (events & EPOLLHUP) throw SocketException("Recv hung up from " + peer_name);
  throw SocketException("Recv EPOLLERR from " + peer_name);
}

ssize_t StandardSocket::Recvfrom(void* buf, size_t len, int flags, sockaddr* from,
                                 socklen_t* fromLen, LineGate const* gate) {
  ssize_t n = recvfrom(sock_fd, buf, len, flags, from, fromLen);
  if (n > 0) {
    stats->AddReceived(static_cast<uint64_t>(n));
    return n;
  }
  if (n < 0) {
    std::string const err = ErrText();
    throw SocketDisconnectException("Recvfrom(): Hard disconnect from " + peer_name + ": " + err);
  }
  if (!is_dgram) throw SocketDisconnectException("Soft disconnect from " + peer_name);
  // The gate is asked only when there is a line to write; its refusal drops the line and the
  // result is still 0.
  if (gate != nullptr && !(*gate)()) return 0;
  unsigned short port = 0;
  std::string ipText;
  if (from && fromLen) {
    // The kernel has stored the sender's address length in *fromLen, and that length selects the
    // family.
    IpAddr sender = IpFromSockaddr(from, *fromLen, &port);
    ipText = SocketTk::IpaddrToStr(&sender);
  }
  NIMB_LOG(LogTopic::communication, kLogInfo,
           "Received empty UDP datagram. from={}, ip={}, port={}", peer_name, ipText, port);
  return 0;
}

ssize_t StandardSocket::RecvfromT(void* buf, size_t len, int flags, sockaddr* from,
                                  socklen_t* fromLen, int timeoutMS, LineGate const* gate) {
  uint32_t events = 0;
  int rc = WaitEpoll(timeoutMS, &events);
  if (rc == 0) throw SocketTimeoutException("Receive from " + peer_name + " timed out");
  if (rc < 0) {
    std::string const err = ErrText();
    throw SocketException("recvfromT(): epoll(): " + peer_name + ": " + err);
  }
  // As in RecvT, input comes before hang-up, so queued messages are not lost to an error event.
  if (events & EPOLLIN) return Recvfrom(buf, len, flags, from, fromLen, gate);
  if (events & EPOLLHUP) throw SocketException("recvfromT(): epoll(): " + peer_name + ": Hung up");
  throw SocketException("recvfromT(): epoll(): " + peer_name + ": Error condition");
}

void StandardSocket::Bind(IpAddr& ip, unsigned short port) {
  sockaddr_storage storage;
  // Binds with scope 0; the port-range form below is the one that uses ip.scope_id.
  socklen_t len = BuildSockaddr(&storage, sock_domain, ip, port, 0);
  if (bind(sock_fd, reinterpret_cast<sockaddr*>(&storage), len) < 0) {
    std::string const err = ErrText();
    throw SocketException("Unable to bind to " + SocketTk::EndpointAddrToStr(&ip, port) +
                          ". SysErr: " + err);
  }
  // A bound socket has no single peer, so its name gives the local address, which then appears in
  // later error texts.
  peer_name = "Listen" + SocketTk::EndpointAddrToStr(&ip, port);
}

void StandardSocket::Bind(IpAddr& ip, unsigned short basePort, unsigned short portShift) {
  std::string lastErr;
  // Both ends are included: base 8000 with a shift of 2 tries 8000, 8001 and 8002, and a shift of
  // 0 tries one port. Any bind error moves on to the next port, and only the last one is reported.
  // The port that was taken appears in peer_name, not in a result.
  for (unsigned i = 0; i <= portShift; ++i) {
    auto port = static_cast<unsigned short>(basePort + i);
    uint32_t scope = 0;
    if (ip.IsLinkLocalIpv6()) {
      // An unset scope is only warned about and the attempt goes on with scope 0, leaving the
      // decision to the kernel.
      if (ip.scope_id == -1)
        NIMB_LOG(LogTopic::general, kLogWarn, "should set scope id cause a ipv6 local link addr");
      else
        scope = static_cast<uint32_t>(ip.scope_id);
    }
    sockaddr_storage storage;
    socklen_t len = BuildSockaddr(&storage, sock_domain, ip, port, scope);
    if (bind(sock_fd, reinterpret_cast<sockaddr*>(&storage), len) == 0) {
      peer_name = "Listen" + SocketTk::EndpointAddrToStr(&ip, port);
      return;
    }
    lastErr = ErrText();
  }
  NIMB_LOG(LogTopic::general, kLogWarn, "Failed to bind to addr. base_port={} port_shift={}",
           basePort, portShift);
  throw SocketException("Unable to bind to ip: " + SocketTk::IpaddrToStr(&ip) +
                        " port: " + std::to_string(basePort) + "~" +
                        std::to_string(basePort + portShift) + ". SysErr: " + lastErr);
}

void StandardSocket::BindToAddr(unsigned short port) {
  sockaddr_storage storage{};
  socklen_t len;
  // Binds to the wildcard address of the socket's own family, so it receives on all local
  // addresses of that family.
  if (sock_domain == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = sock_domain;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = INADDR_ANY;
    len = sizeof(sockaddr_in);
  }
  if (bind(sock_fd, reinterpret_cast<sockaddr*>(&storage), len) < 0) {
    std::string const err = ErrText();
    throw SocketException("Unable to bind to port: " + std::to_string(port) + ". SysErr: " + err);
  }
  peer_name = "Listen(Port: " + std::to_string(port) + ")";
}

void StandardSocket::Listen() {
  if (listen(sock_fd, 1024) < 0) throw SocketException("listen: " + ErrText());
  // A listening socket only accepts, so its epoll set is released. A RecvT or RecvfromT after this
  // would wait on -1 and throw.
  if (epoll_fd != -1) {
    close(epoll_fd);
    epoll_fd = -1;
  }
}

Socket* StandardSocket::Accept(sockaddr* addr, socklen_t* len) {
  sockaddr_storage own;
  socklen_t ownLen = sizeof(own);
  // The peer's address is needed for the new socket even when the caller does not want it, so a
  // local buffer stands in.
  if (!addr || !len) {
    addr = reinterpret_cast<sockaddr*>(&own);
    len = &ownLen;
  }
  int fd = accept(sock_fd, addr, len);
  if (fd < 0) throw SocketException("Failed accept() err=" + ErrText());
  unsigned short port = 0;
  IpAddr ip = IpFromSockaddr(addr, *len, &port);
  try {
    // The new socket takes over the domain and a copy of the NIC list, and its peer name is the
    // address and port of the connecting side.
    return new StandardSocket(fd, sock_domain, ip, SocketTk::EndpointAddrToStr(&ip, port),
                              local_nics);
  } catch (SocketException const&) {
    // The constructor leaves an adopted descriptor open when it throws, so it is closed here.
    close(fd);
    throw;
  }
}

void StandardSocket::Shutdown() {
  // Only the sending side is closed: the peer sees the end of the stream, while what it still
  // sends can be received, as the drain below needs.
  if (shutdown(sock_fd, SHUT_WR) < 0)
    throw SocketException("Error during socket shutdown(): " + ErrText());
}

void StandardSocket::ShutdownAndRecvDisconnect(int timeoutMS) {
  Shutdown();
  char scratch[128];
  // The drain only waits for the peer's end of stream, throwing away what
  // it still sends, so a peer that keeps sending must not hold the close
  // open: the waits end `timeoutMS` after the shutdown (after that only
  // bytes already queued are read), and at most kDrainMaxBytes are read.
  // A drain cut short ends like a peer that never closes.
  const TimeFine start;
  size_t drained = 0;
  // The end of the stream arrives from RecvT as SocketDisconnectException, which is the wanted
  // outcome and is swallowed below; a connection reset during the drain ends the same way.
  try {
    for (;;) {
      int wait = timeoutMS;
      if (timeoutMS >= 0) {
        // With a limit of 1000 ms and 300 gone, the next wait is 700; once the limit has passed it
        // is 0. A negative limit skips this and waits without end each time.
        const int64_t left = int64_t{timeoutMS} - int64_t{start.ElapsedMS()};
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
      const ssize_t got = RecvT(scratch, sizeof(scratch), 0, wait);
      // A stream never gets here with 0, since its end is thrown; only an empty datagram does.
      if (got <= 0) return;
      drained += static_cast<size_t>(got);
      if (drained >= kDrainMaxBytes)
        throw SocketTimeoutException("Recv timed out from " + peer_name);
    }
  } catch (SocketDisconnectException const&) {
  }
}

void StandardSocket::read(const void*, const void*, unsigned long, unsigned int, unsigned long,
                          unsigned int) {
  throw SocketException(gds_refusal_);
}

void StandardSocket::write(const void* a, const void* b, unsigned long c, unsigned int d,
                           unsigned long e, unsigned int f) {
  // Writing is refused through the same exception as reading; the arguments are passed along but
  // not used.
  read(a, b, c, d, e, f);
}

void StandardSocket::readv(const char*, unsigned int, const unsigned long*, const unsigned long*,
                           unsigned int, const unsigned long*, unsigned long) {
  throw SocketException(gds_refusal_);
}

void StandardSocket::writev(const char* a, unsigned int b, const unsigned long* c,
                            const unsigned long* d, unsigned int e, const unsigned long* f,
                            unsigned long g) {
  readv(a, b, c, d, e, f, g);
}

// Polls sock_fd directly and so also works after Listen, when the epoll set is gone. True means
// that a receive or accept would not block, which includes a stream whose peer has closed.
bool StandardSocket::WaitForIncomingData(int timeoutMS) {
  pollfd pfd{};
  pfd.fd = sock_fd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  int rc = poll(&pfd, 1, timeoutMS);
  int const pollErrno = errno;  // before the texts below allocate
  if (rc == 0) return false;
  if (rc > 0 && (pfd.revents & POLLIN)) return true;
  std::string prefix = "WaitForIncomingData(): poll(): " + peer_name + ": ";
  // When poll itself fails, revents is still the 0 set above, so these three tests fall through to
  // the errno cases.
  if (pfd.revents & POLLERR) throw SocketException(prefix + "Error condition");
  if (pfd.revents & POLLHUP) throw SocketException(prefix + "Hung up");
  if (pfd.revents & POLLNVAL) throw SocketException(prefix + "Invalid request/fd");
  // Unlike WaitEpoll, an interrupted wait is not resumed; its own exception type lets the caller
  // decide whether to go on.
  if (pollErrno == EINTR) throw SocketInterruptedPollException(prefix + std::strerror(pollErrno));
  throw SocketException(prefix + std::strerror(pollErrno));
}
