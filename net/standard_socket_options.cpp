// Socket options of StandardSocket.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "net/socket_tk.h"
#include "net/standard_socket.h"

namespace {

// Reads errno, so call it straight after the failed system call, before anything else can
// overwrite the value.
std::string ErrText() { return std::strerror(errno); }

// Takes whole seconds; 0 switches the time-out off, so calls block without limit. The kernel
// applies these limits to blocking sends and receives, not to epoll waits.
void SetTimeo(int fd, int name, unsigned int seconds, const char* prefix) {
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)) < 0)
    throw SocketException(prefix + ErrText());
}

}  // namespace

// A throw here leaves options set by earlier calls in place, so a setter made of several calls can
// end half applied.
void StandardSocket::SetIntOption(int level, int name, int value, const char* prefix) {
  if (setsockopt(sock_fd, level, name, &value, sizeof(value)) < 0)
    throw SocketException(prefix + ErrText());
}

void StandardSocket::SetSendTimeo(unsigned int seconds) {
  SetTimeo(sock_fd, SO_SNDTIMEO, seconds, "SetSendTimeo: ");
}

void StandardSocket::SetRecvTimeo(unsigned int seconds) {
  SetTimeo(sock_fd, SO_RCVTIMEO, seconds, "SetRecvTimeo: ");
}

void StandardSocket::SetSoKeepAlive(bool on) {
  SetIntOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SetSoKeepAlive: ");
  // Sockets of other domains, such as a Unix socket pair, have no TCP level, so they stop here
  // with SO_KEEPALIVE set.
  if (sock_domain != AF_INET && sock_domain != AF_INET6) return;
  // The keep-alive parameters are settings of the calling thread's
  // application; without one there is nothing to set them from.
  AbstractApp* app = PThread::GetCurrentApp();
  ICommonConfig* cfg = app != nullptr ? app->common_config() : nullptr;
  if (cfg == nullptr)
    throw SocketException("setSoKeepIdle: no application configuration in this thread");
  // From here the values are written whether `on` is true or false, and the first refusal skips
  // the rest.
  SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(cfg->tcp_keep_idle_secs.Val()),
               "setSoKeepIdle: ");
  SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(cfg->tcp_keep_interval_secs.Val()),
               "setSoKeepIntvl: ");
  SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(cfg->tcp_keep_count.Val()),
               "setSoKeepCnt: ");
  // In milliseconds: data unacknowledged for 6 seconds ends the connection.
  SetIntOption(IPPROTO_TCP, TCP_USER_TIMEOUT, 6000, "setUserTimeout: ");
}

void StandardSocket::SetSoBroadcast(bool on) {
  // IPv6 has no broadcast, so the request is dropped without an error.
  if (sock_domain == AF_INET6) return;
  SetIntOption(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SetSoBroadcast: ");
}

void StandardSocket::SetSoReuseAddr(bool on) {
  SetIntOption(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SetSoReuseAddr: ");
}

int StandardSocket::GetSoRcvBuf() {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(sock_fd, SOL_SOCKET, SO_RCVBUF, &value, &len) < 0)
    throw SocketException("GetSoRcvBuf: " + ErrText());
  return value;
}

void StandardSocket::SetSoRcvBuf(int size) {
  // The value read back is the doubled one, so it compares directly with `size`.
  if (GetSoRcvBuf() >= size) return;
  // For example, a `size` of 400000 requests 200000, which the kernel stores as 400000 if its
  // limit permits.
  int half = size / 2;
  setsockopt(sock_fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));  // a refusal is ignored
}

void StandardSocket::SetTcpNoDelay(bool on) {
  SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "SetTcpNoDelay: ");
}

void StandardSocket::SetTcpCork(bool on) {
  SetIntOption(IPPROTO_TCP, TCP_CORK, on ? 1 : 0, "SetTcpCork: ");
}

void StandardSocket::SetSoBindToDevice(const char* ipText) {
  char buf[512];
  ifconf conf{};
  conf.ifc_len = sizeof(buf);
  conf.ifc_buf = buf;
  if (ioctl(sock_fd, SIOCGIFCONF, &conf) < 0) return;
  // The kernel has replaced ifc_len with the number of bytes it filled in, so the division gives
  // the entries returned.
  int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < count; ++i) {
    ifreq const& req = conf.ifc_req[i];
    auto const* sa = reinterpret_cast<sockaddr_in const*>(&req.ifr_addr);
    // There is no break after a match: if several interfaces hold the address, each is bound in
    // turn and the last one stays.
    if (SocketTk::Ipv4addrToStr(&sa->sin_addr) != ipText) continue;
    if (setsockopt(sock_fd, SOL_SOCKET, SO_BINDTODEVICE, req.ifr_name,
                   strnlen(req.ifr_name, IFNAMSIZ)) < 0)
      throw SocketException(std::string("SetSoBindToDevice: ") + ErrText());
    NIMB_LOG(LogTopic::general, kLogInfo, "bind_to_device={}", req.ifr_name);
  }
}
