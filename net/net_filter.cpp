#include "net/net_filter.h"

#include <cstring>

#include "net/socket_tk.h"

namespace {

// Whether the first `bits` bits (from the most significant bit of the first
// byte) of `a` and `b` are equal.
bool PrefixEqual(uint8_t const* a, uint8_t const* b, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool Matches(NetFilterEntry const& entry, IpAddr const& addr) {
  if (entry.addr.type == IPV4) {
    if (addr.type == IPV4) return PrefixEqual(addr.addr, entry.addr.addr, entry.prefix_len);
    if (addr.IsIpv4MappedIpv6())
      return PrefixEqual(addr.addr + 12, entry.addr.addr, entry.prefix_len);
    return false;
  }
  if (entry.addr.type == IPV6 && addr.type == IPV6)
    return PrefixEqual(addr.addr, entry.addr.addr, entry.prefix_len);
  return false;
}

}  // namespace

NetFilter::NetFilter(std::vector<NetFilterEntry> entries) : entries_(std::move(entries)) {
  for (auto& entry : entries_) {
    uint8_t width = entry.addr.type == IPV6 ? 128 : 32;
    if (entry.prefix_len > width) entry.prefix_len = width;
  }
}

// Loopback (exactly 127.0.0.1 or ::1) always passes; otherwise the first
// entry whose leading prefix_len bits equal the address's lets it pass. An
// IPv4-mapped IPv6 address is also compared against IPv4 entries by its last
// four bytes; a plain IPv4 address never matches an IPv6 entry.
bool NetFilter::IsContained(IpAddr addr) const {
  if (SocketTk::IsLoopbackAddr(&addr)) return true;
  for (auto const& entry : entries_) {
    if (Matches(entry, addr)) return true;
  }
  return false;
}
