/*
 * Converts between address texts, the raw kernel forms and IpAddr, and asks the resolver and the
 * kernel about hosts and interfaces. The two inet_pton wrappers carry the parsing for the list
 * checks and the IPv6 interface search, while IpaddrToStr and SockaddrToStr pick one of the two
 * raw printers by family. A failed look-up is reported by a false or empty result, after its
 * descriptor or list has been released.
 */
#include "net/socket_tk.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/string_tk.h"

bool SocketTk::Ipv4StrToAddr(char const* text, in_addr* out) {
  if (!out || !text) return false;
  // inet_pton answers 1 only for a complete dotted quad; 0 means malformed text, so short forms
  // and host names fail here.
  return inet_pton(AF_INET, text, out) == 1;
}

bool SocketTk::Ipv6StrToAddr(char const* text, in6_addr* out) {
  if (!out || !text) return false;
  return inet_pton(AF_INET6, text, out) == 1;
}

bool SocketTk::IpstrToAddr(char const* text, IpAddr* out) {
  if (!out) return false;
  in_addr v4;
  if (Ipv4StrToAddr(text, &v4)) {
    // IPv4 uses only the first 4 of the 16 bytes, so the rest is cleared to drop what an earlier
    // IPv6 address left there. When the text is neither kind, `out` is not touched.
    std::memset(out->addr, 0, sizeof(out->addr));
    std::memcpy(out->addr, &v4, 4);
    out->type = IPV4;
    return true;
  }
  in6_addr v6;
  if (Ipv6StrToAddr(text, &v6)) {
    std::memcpy(out->addr, &v6, 16);
    out->type = IPV6;
    return true;
  }
  return false;
}

in6_addr SocketTk::Ipv4ToMappedIpv6(in_addr const* addr) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(out.s6_addr + 12, addr, 4);
  return out;
}

IpAddr SocketTk::Ipv4ToMappedIpv6(IpAddr const* addr) {
  IpAddr out;
  out.type = IPV6;
  // -1 stands for a scope that is not set; the port-range Bind of StandardSocket tests for the
  // same value.
  out.scope_id = -1;
  out.addr[10] = 0xff;
  out.addr[11] = 0xff;
  std::memcpy(out.addr + 12, addr->addr, 4);
  return out;
}

bool SocketTk::IsLoopbackAddr(IpAddr const* ip) {
  if (ip->type == IPV4)
    return ip->addr[0] == 127 && ip->addr[1] == 0 && ip->addr[2] == 0 && ip->addr[3] == 1;
  if (ip->type == IPV6) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip->addr, kLoopback, 16) == 0;
  }
  return false;
}

bool SocketTk::IsIpv6Only(std::string list) {
  if (list.empty()) return false;
  std::vector<std::string> pieces;
  StringTk::explode(list, ',', &pieces);
  // Empty pieces are dropped by the split, so a text of commas alone leaves the loop nothing to
  // reject and the result is true.
  for (auto const& piece : pieces) {
    in6_addr v6;
    if (!Ipv6StrToAddr(piece.c_str(), &v6)) return false;
  }
  return true;
}

std::pair<bool, bool> SocketTk::WithIpv4OrIpv6(std::string const& list) {
  if (list.empty()) return {false, false};
  std::vector<std::string> pieces;
  StringTk::explode(list, ',', &pieces);
  bool has4 = false, has6 = false;
  for (auto const& piece : pieces) {
    in_addr v4;
    in6_addr v6;
    if (Ipv4StrToAddr(piece.c_str(), &v4))
      has4 = true;
    else if (Ipv6StrToAddr(piece.c_str(), &v6))
      has6 = true;
    else
      return {false, false};
  }
  return {has4, has6};
}

std::string SocketTk::Ipv4addrToStr(in_addr const* a) {
  auto const* b = reinterpret_cast<uint8_t const*>(a);
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string SocketTk::Ipv6addrToStr(in6_addr const* a) {
  // An IPv4 peer seen through an IPv6 socket has a mapped address; printing its last four bytes
  // gives it the same text as on an IPv4 socket.
  if (IN6_IS_ADDR_V4MAPPED(a))
    return Ipv4addrToStr(reinterpret_cast<in_addr const*>(a->s6_addr + 12));
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a, buf, sizeof(buf))) return "";
  return buf;
}

std::string SocketTk::IpaddrToStr(IpAddr const* ip) {
  if (ip->type == IPV6) return Ipv6addrToStr(reinterpret_cast<in6_addr const*>(ip->addr));
  if (ip->type == IPV4) return Ipv4addrToStr(reinterpret_cast<in_addr const*>(ip->addr));
  return "Unknown addr type";
}

std::string SocketTk::SockaddrToStr(sockaddr const* sa) {
  // Any family other than AF_INET6 is read as IPv4, so callers must pass one of these two.
  if (sa->sa_family == AF_INET6)
    return Ipv6addrToStr(&reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr);
  return Ipv4addrToStr(&reinterpret_cast<sockaddr_in const*>(sa)->sin_addr);
}

std::string SocketTk::EndpointAddrToStr(IpAddr const* ip, unsigned short port) {
  // Tested here as well as in IpaddrToStr, since otherwise the port would be appended to the
  // fallback text.
  if (ip->type != IPV4 && ip->type != IPV6) return "Unknown addr type";
  return IpaddrToStr(ip) + ":" + std::to_string(port);
}

std::string SocketTk::EndpointAddrToStr(char const* host, unsigned short port) {
  return std::string(host) + ":" + std::to_string(port);
}

bool SocketTk::GetHostByName(char const* host, in_addr* out) {
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast of the first result to sockaddr_in valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
  *out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

std::string SocketTk::GetHostnameFromIP(IpAddr* ip, bool nameRequired, bool fullyQualified) {
  sockaddr_storage storage{};
  socklen_t len;
  if (ip->type == IPV6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip->addr, 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip->addr, 4);
    len = sizeof(sockaddr_in);
  }
  char host[128];
  // Without NI_NAMEREQD, getnameinfo falls back to the numeric address when no name is found; with
  // it, that case is an error and gives an empty text.
  int flags = (nameRequired ? NI_NAMEREQD : 0) | (fullyQualified ? 0 : NI_NOFQDN);
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), len, host, sizeof(host), nullptr, 0,
                  flags) != 0)
    return "";
  return host;
}

bool SocketTk::IsValidInterface(std::string name) {
  // The socket is only a handle for the ioctl; nothing is sent on it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ethtool_value value{};
  value.cmd = ETHTOOL_GLINK;
  ifreq req{};
  // At most IFNAMSIZ - 1 characters are copied into the zeroed request, which keeps the
  // terminator.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_data = reinterpret_cast<char*>(&value);
  bool ok = ioctl(fd, SIOCETHTOOL, &req) == 0 && value.data != 0;
  close(fd);
  return ok;
}

bool SocketTk::GetInterfaceFromIPV4(std::string ip, std::string& ifName) {
  ifName.clear();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  char buf[640];
  ifconf conf{};
  conf.ifc_len = sizeof(buf);
  conf.ifc_buf = buf;
  if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    close(fd);
    return false;
  }
  // The kernel has put the number of bytes it used into ifc_len, so two entries' worth of bytes
  // gives a count of 2.
  int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  // The search runs from the last entry to the first, so the later one wins if two carry the
  // address.
  for (int i = count - 1; i >= 0; --i) {
    // SIOCGIFADDR writes its answer into the request, so it gets a copy and the listed entry stays
    // as it was.
    ifreq req = conf.ifc_req[i];
    if (ioctl(fd, SIOCGIFADDR, &req) < 0) continue;
    auto* sa = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    // Texts are compared, so `ip` must be in the plain form that Ipv4addrToStr prints.
    if (Ipv4addrToStr(&sa->sin_addr) == ip) {
      ifName = conf.ifc_req[i].ifr_name;
      close(fd);
      return true;
    }
  }
  close(fd);
  return false;
}

bool SocketTk::GetInterfaceFromIPV6(std::string ip, std::string& ifName) {
  ifName.clear();
  in6_addr wanted;
  // Parsing first lets different spellings of one IPv6 address match, since bytes are compared
  // below; it also turns away IPv4 texts.
  if (!Ipv6StrToAddr(ip.c_str(), &wanted)) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, so that test must come
    // before the family is read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || it->ifa_addr->sa_family != AF_INET6) continue;
    auto* sa = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
    if (std::memcmp(&sa->sin6_addr, &wanted, 16) != 0) continue;
    ifName = it->ifa_name;
    NIMB_LOG(LogTopic::general, kLogInfo, "GetInterfaceFromIPV6 ip={} interface_name={}", ip,
             ifName);
    freeifaddrs(list);
    return true;
  }
  freeifaddrs(list);
  return false;
}
