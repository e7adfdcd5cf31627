/*
 * Turns an IpAddr or a host name into a sockaddr and passes it to the virtual Connect(addr, len)
 * of the concrete socket, so the connecting itself happens in the derived class. RecvExactT is
 * built the same way on the virtual RecvT and repeats it until the wanted length has arrived.
 * Errors of these virtual calls reach the caller as exceptions.
 */
#include "net/socket.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time.h"
#include "net/network_interface_card.h"
#include "net/socket_tk.h"

SocketStats Socket::fake_stats_;

void Socket::Connect(const IpAddr& ip, unsigned short port) {
  sockaddr_storage storage{};
  socklen_t len;
  if (ip.type == IPV6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.addr, 16);
    // A link-local address can exist on several links at once, so the kernel needs a scope to pick
    // the interface.
    if (ip.IsLinkLocalIpv6()) {
      auto scopes = NetworkInterfaceCard::scope_id_list(local_nics);
      if (!scopes.empty()) sa->sin6_scope_id = static_cast<uint32_t>(scopes.front());
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.addr, 4);
    len = sizeof(sockaddr_in);
  }
  Connect(reinterpret_cast<sockaddr*>(&storage), len);
}

void Socket::Connect(const char* host, unsigned short port, int family, int socktype) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
    throw SocketConnectException(std::string("Unable to resolve hostname: ") + host);

  // The port field sits at the same offset in both address families.
  reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_port = htons(port);
  // The name is set before connecting because StandardSocket::Connect keeps a name it finds and
  // makes one from the address only when there is none.
  std::string name = (result->ai_canonname && *result->ai_canonname) ? result->ai_canonname : host;
  peer_name = name + ":" + std::to_string(port);
  try {
    Connect(result->ai_addr, result->ai_addrlen);
  } catch (...) {
    freeaddrinfo(result);
    throw;
  }
  freeaddrinfo(result);
}

size_t Socket::RecvExactT(void* buf, size_t len, int flags, int timeoutMS) {
  Time start;
  size_t received = 0;
  // RecvT may return less than asked: for 100 bytes with 40 received, the next round asks for 60
  // at offset 40.
  while (received < len)
    received += RecvT(static_cast<char*>(buf) + received, len - received, flags, timeoutMS);
  unsigned elapsed = start.ElapsedMS();
  if (elapsed > 1000)
    NIMB_LOG(LogTopic::general, kLogInfo, "Recv used={}ms from={} read={}", elapsed,
             SocketTk::IpaddrToStr(&peer_ip), len);
  return len;
}
