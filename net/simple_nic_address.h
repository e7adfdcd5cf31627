// SimpleNicAddress: an address and a NIC type, the key of the sets of failed
// NICs that the sweeps of the connection pools take. Two entries are equal
// when they have the same NIC type, the same family and the same address
// bytes (4 for IPv4, 16 for IPv6); scope ids are not compared.
#pragma once

#include <cstring>
#include <tuple>

#include "net/ip_addr.h"
#include "net/nic_address.h"

struct SimpleNicAddress {
  IpAddr ip;
  NicAddrType type = NICADDRTYPE_TCP;

  SimpleNicAddress() = default;
  SimpleNicAddress(IpAddr const& address, NicAddrType nic_type) : ip(address), type(nic_type) {}

  bool operator<(SimpleNicAddress const& other) const {
    if (std::tie(ip.type, type) != std::tie(other.ip.type, other.type)) {
      return std::tie(ip.type, type) < std::tie(other.ip.type, other.type);
    }
    return std::memcmp(ip.addr, other.ip.addr, ip.IsIpv6() ? 16 : 4) < 0;
  }
};
