// IpAddr: one IPv4 or IPv6 address (network byte order) with an IPv6 scope
// id. A plain value type; copies follow the family of the source.
#pragma once

#include <cstdint>
#include <string>

enum IpAddrType : int32_t {
  IPV4 = 0,
  IPV6 = 1,
};

class IpAddr {
 public:
  // The address in network byte order; IPv4 uses the first 4 bytes, the rest stay zero.
  uint8_t addr[16] = {};
  IpAddrType type = IPV4;
  // IPv6 scope id; -1 when there is none (always -1 for IPv4).
  int64_t scope_id = -1;

  IpAddr() = default;
  // An IPv4 source copies 4 bytes and no scope id; an IPv6 source copies all
  // 16 bytes and its scope id; any other kind gives 0.0.0.0.
  IpAddr(IpAddr const& other);
  IpAddr& operator=(IpAddr const& other);

  bool IsIpv4() const { return type == IPV4; }
  bool IsIpv6() const { return type == IPV6; }
  // fe80::/10
  bool IsLinkLocalIpv6() const {
    return type == IPV6 && addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80;
  }
  // ::ffff:0:0/96
  bool IsIpv4MappedIpv6() const;

  // Dotted IPv4, IPv4-mapped IPv6 as IPv4, other IPv6 in the standard text
  // form; "UnknownAddrType" for any other kind. The scope id is not printed.
  std::string ToStr() const;
};
