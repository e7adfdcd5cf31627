// SocketTk: static address helpers used across the transport: parsing
// address texts, the texts that name addresses and endpoints in messages
// (IPv4-mapped IPv6 printed as IPv4, "addr:port" without brackets), and host
// and interface look-ups. Nothing here throws.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "net/ip_addr.h"

class SocketTk {
 public:
  static bool Ipv4StrToAddr(char const* text, in_addr* out);
  static bool Ipv6StrToAddr(char const* text, in6_addr* out);
  // IPv4 first, then IPv6; the scope id of `out` is left as it was.
  static bool IpstrToAddr(char const* text, IpAddr* out);
  static in6_addr Ipv4ToMappedIpv6(in_addr const* addr);
  // ::ffff: followed by the first four bytes of `addr`, whatever its type.
  static IpAddr Ipv4ToMappedIpv6(IpAddr const* addr);
  // Exactly 127.0.0.1 or ::1.
  static bool IsLoopbackAddr(IpAddr const* ip);
  // Every comma-separated piece of a non-empty text is an IPv6 address.
  static bool IsIpv6Only(std::string list);
  // (has IPv4, has IPv6) of a comma-separated list; (false, false) when a
  // piece is neither.
  static std::pair<bool, bool> WithIpv4OrIpv6(std::string const& list);

  static std::string Ipv4addrToStr(in_addr const* a);
  static std::string Ipv6addrToStr(in6_addr const* a);
  static std::string IpaddrToStr(IpAddr const* ip);
  static std::string SockaddrToStr(sockaddr const* sa);
  static std::string EndpointAddrToStr(IpAddr const* ip, unsigned short port);
  static std::string EndpointAddrToStr(char const* host, unsigned short port);

  static bool GetHostByName(char const* host, in_addr* out);
  static std::string GetHostnameFromIP(IpAddr* ip, bool nameRequired, bool fullyQualified);
  // The interface reports a link (ethtool link query).
  static bool IsValidInterface(std::string name);
  static bool GetInterfaceFromIPV4(std::string ip, std::string& ifName);
  static bool GetInterfaceFromIPV6(std::string ip, std::string& ifName);
};
