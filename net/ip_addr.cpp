/*
 * Copies addresses by family and prints them. The copy constructor hands over to assignment, so
 * both follow one rule, and printing tries the mapped-prefix test before the general IPv6 text.
 */
#include "net/ip_addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

IpAddr::IpAddr(IpAddr const& other) { *this = other; }

IpAddr& IpAddr::operator=(IpAddr const& other) {
  if (this == &other) return *this;
  // Clearing all 16 bytes first keeps the tail zero when an IPv4 source, which copies just 4
  // bytes, overwrites an IPv6 value.
  std::memset(addr, 0, sizeof(addr));
  if (other.type == IPV4) {
    std::memcpy(addr, other.addr, 4);
    type = IPV4;
    scope_id = -1;
  } else if (other.type == IPV6) {
    std::memcpy(addr, other.addr, 16);
    type = IPV6;
    scope_id = other.scope_id;
  } else {
    type = IPV4;
    scope_id = -1;
  }
  return *this;
}

bool IpAddr::IsIpv4MappedIpv6() const {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return type == IPV6 && std::memcmp(addr, kPrefix, sizeof(kPrefix)) == 0;
}

std::string IpAddr::ToStr() const {
  if (type == IPV4) return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
  if (type == IPV6) {
    if (IsIpv4MappedIpv6())
      return fmt::format("{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, addr, buf, sizeof(buf))) return "";
    return buf;
  }
  return "UnknownAddrType";
}
