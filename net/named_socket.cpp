/*
 * Turns a file-system path into a sockaddr_un and runs bind, connect and accept with it. Both path
 * operations build the address first, so an overlong path fails before any system call, reported
 * with the text of ENAMETOOLONG. The Connect and BindToAddr overrides drop their arguments and
 * forward to the path operations. Accept hands the listener's path on to the socket it creates.
 */
#include "net/named_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/named_exception.h"

namespace {

constexpr char kGdsRefusal[] = "Named socket doesn't support gds";

// Copies the text at once, because a later strerror call may overwrite the buffer it returned.
std::string ErrText(int err) { return std::strerror(err); }

// 255.255.255.255, the peer address of every named socket.
IpAddr NoPeerIp() {
  IpAddr ip;
  std::memset(ip.addr, 0xFF, 4);
  ip.type = IPV4;
  ip.scope_id = -1;
  return ip;
}

// The unix-domain address of `path`; false when the path does not fit.
bool BuildAddr(unsigned short family, std::string const& path, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof(*sa));
  sa->sun_family = family;
  // 107 characters plus the terminating zero fill the 108 bytes of sun_path exactly; one more
  // would write past the structure.
  if (path.size() > NamedSocket::kMaxPathLen) return false;
  std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

NamedSocket::NamedSocket(std::string path_, const std::list<NicAddress>& localNics)
    : StandardSocket(AF_UNIX, SOCK_STREAM, 0, localNics), path(std::move(path_)) {
  // Built from the member, since path_ has been moved from by now.
  peer_name = "localhost:" + path;
  sock_type = NICADDRTYPE_NAMEDSOCK;
  peer_ip = NoPeerIp();
  set_gds_refusal(kGdsRefusal);
}

// The base class is constructed before the path member, so the peer name it receives must come
// from the parameter.
NamedSocket::NamedSocket(int fd, unsigned short domain, std::string const& listenerPath,
                         const std::list<NicAddress>& localNics)
    : StandardSocket(fd, domain, NoPeerIp(), "localhost:" + listenerPath, localNics),
      path(listenerPath) {
  sock_type = NICADDRTYPE_NAMEDSOCK;
  set_gds_refusal(kGdsRefusal);
}

void NamedSocket::BindToPath() {
  sockaddr_un sa;
  if (!BuildAddr(sock_domain, path, &sa))
    throw SocketException("Unable to bind to named socket: " + path +
                          ". SysErr: " + ErrText(ENAMETOOLONG));
  // The whole structure, not the path's length.
  if (bind(sock_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0)
    throw SocketException("Unable to bind to named socket: " + path +
                          ". SysErr: " + ErrText(errno));
  // Reached only after a successful bind; a failed one leaves the "localhost:" name in place.
  peer_name = "Listen(named socket: " + path + ")";
}

void NamedSocket::ConnectToPath() {
  sockaddr_un sa;
  if (!BuildAddr(sock_domain, path, &sa))
    throw SocketConnectException("Unable to connect to: " + path +
                                 ". SysErr: " + ErrText(ENAMETOOLONG));
  // The original flags are kept so that a connected socket gets its previous blocking mode back.
  const int flags = fcntl(sock_fd, F_GETFL, 0);
  fcntl(sock_fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(sock_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    fcntl(sock_fd, F_SETFL, flags);
    return;
  }
  if (errno != EINPROGRESS)
    throw SocketConnectException("Unable to connect to: " + path + ". SysErr: " + ErrText(errno));

  pollfd pfd{};
  pfd.fd = sock_fd;
  pfd.events = POLLOUT;
  const int rc = poll(&pfd, 1, kConnectTimeoutMs);
  if (rc == 0) throw SocketConnectException("Timeout connecting to: " + path);
  if (rc < 0)
    throw SocketConnectException("Error connecting to: " + path + ". SysErr: " + ErrText(errno));
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
    throw SocketConnectException("Unable to establish connection: " + path);
  fcntl(sock_fd, F_SETFL, flags);
}

void NamedSocket::Connect(const char*, unsigned short) { ConnectToPath(); }

void NamedSocket::Connect(const sockaddr*, socklen_t) { ConnectToPath(); }

void NamedSocket::BindToAddr(unsigned short) { BindToPath(); }

Socket* NamedSocket::Accept(sockaddr* addr, socklen_t* len) {
  const int fd = accept(sock_fd, addr, len);
  if (fd < 0) throw SocketException("Error during socket accept(): " + ErrText(errno));
  try {
    // Passes the path, not peer_name, which BindToPath has changed to the "Listen(...)" form.
    return new NamedSocket(fd, sock_domain, path, local_nics);
  } catch (SocketException const&) {
    // A descriptor whose wrapping throws SocketException is closed here, and the same exception
    // goes on to the caller.
    close(fd);
    throw;
  }
}
