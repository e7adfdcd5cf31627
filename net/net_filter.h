// NetFilter: a list of CIDR blocks deciding which peer addresses may be used.
// Built once at start-up from a filter file, then only read. Users skip the
// test when the filter has no entries; the test itself passes only the
// loopback addresses through an empty filter.
#pragma once

#include <cstdint>
#include <vector>

#include "net/ip_addr.h"

struct NetFilterEntry {
  IpAddr addr;  // network address
  uint8_t prefix_len = 0;
};

class NetFilter {
 public:
  NetFilter() = default;
  // Takes the entries in file order. Each prefix length is clamped to the
  // width of its address (32 for IPv4, 128 for IPv6).
  explicit NetFilter(std::vector<NetFilterEntry> entries);

  // Whether the filter lets `addr` pass (see the .cpp for the rules).
  bool IsContained(IpAddr addr) const;

  uint64_t count() const { return entries_.size(); }
  std::vector<NetFilterEntry> const& entries() const { return entries_; }

 private:
  std::vector<NetFilterEntry> entries_;
};
