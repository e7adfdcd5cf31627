/*
 * Reads the host's interface addresses into NicAddress entries and sorts, prints and filters lists
 * of them. FindAllNics runs the whole discovery: the standard pass fills the list, then
 * MatchRDMACapability probes what that pass found, so the two steps cannot be swapped. NicAddrComp
 * is the comparison for std::list::sort. No state is kept between calls.
 */
#include "net/network_interface_card.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "foundation/logger.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"

bool NetworkInterfaceCard::FindAllStandardNics(std::list<NicAddress>& nics, bool only_up) {
  ifaddrs* list = nullptr;
  // On failure the caller's list is untouched and there is nothing to free.
  if (getifaddrs(&list) != 0) return false;
  // getifaddrs gives one entry per address, so an interface with one IPv4 and two IPv6 addresses
  // yields three NICs with the same name.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK)) continue;
    // Only address entries count; the link-level entries of the list are
    // neither NICs nor reported as down.
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // IFF_UP is the administrative setting and IFF_RUNNING means the link is operational; a veth
    // end whose peer is down has only the first.
    if (only_up && !((it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING))) {
      NIMB_LOG(LogTopic::general, kLogDbg, "{} has down", it->ifa_name);
      continue;
    }

    NicAddress nic;
    if (family == AF_INET) {
      std::memcpy(nic.ip.addr, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      nic.ip.type = IPV4;
      if (it->ifa_netmask)
        nic.prefix_len = static_cast<uint8_t>(
            count_set_bits(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr));
    } else {
      std::memcpy(nic.ip.addr, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      nic.ip.type = IPV6;
      nic.ip.scope_id = -1;
      if (it->ifa_netmask)
        nic.prefix_len = static_cast<uint8_t>(
            count_set_bits_v6(reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr.s6_addr));
    }
    nic.SetName(it->ifa_name);
    // The interface index goes into the NIC's own scope_id, for IPv4 too; ip.scope_id is a
    // separate field and stays -1 for IPv6.
    nic.scope_id = static_cast<int32_t>(if_nametoindex(it->ifa_name));
    nics.push_back(nic);
  }
  freeifaddrs(list);
  return true;
}

bool NetworkInterfaceCard::FindAllNics(std::list<NicAddress>& nics, YAML::Node const& yaml,
                                       bool only_up) {
  bool found = FindAllStandardNics(nics, only_up);
  bool devices = RDMASocket::RDMADevicesExist();
  bool loaded = RDMASocket::IsRDMAAvailable();
  std::unordered_set<std::string> enabled;
  InitEnableRdmaIpSet(yaml, enabled);
  NIMB_LOG(LogTopic::general, kLogInfo, "RDMA init info. rdma_device_exist={}, rdma_lib_loaded={}",
           devices, loaded);
  // Probing needs both a device and the loaded library. Without them the list keeps its TCP
  // entries, and the return value does not change.
  if (devices && loaded) MatchRDMACapability(nics, enabled);
  return found;
}

namespace {

// -1, 0 or 1 as the greater address sorts first (a before b: -1).
int CompareDescending(uint8_t const* a, uint8_t const* b, size_t len) {
  // memcmp compares unsigned bytes from the first one on, which for addresses in network order is
  // numeric comparison.
  int c = std::memcmp(a, b, len);
  return c > 0 ? -1 : (c < 0 ? 1 : 0);
}

}  // namespace

// Decides on the first criterion that differs. Equal entries give false in both directions, as
// std::list::sort requires, and that stable sort then keeps their order.
bool NetworkInterfaceCard::NicAddrComp::operator()(NicAddress const& a, NicAddress const& b) const {
  bool aRdma = a.type == NICADDRTYPE_RDMA, bRdma = b.type == NICADDRTYPE_RDMA;
  if (aRdma != bRdma) return aRdma;
  if (a.metric != b.metric) return a.metric < b.metric;
  IpAddrType ta = a.ip.type, tb = b.ip.type;
  if ((ta == IPV4 && tb == IPV6) || (ta == IPV6 && tb == IPV4))
    return prefer_ipv6_ ? ta == IPV6 : ta == IPV4;
  if (ta == IPV4 && tb == IPV4) return CompareDescending(a.ip.addr, b.ip.addr, 4) < 0;
  // Both IPv6, or an address of an invalid kind: 16 bytes, IPv4 as mapped IPv6.
  // IpAddr copies reset an invalid kind, so compare the raw bytes directly.
  uint8_t const* pa = a.ip.addr;
  uint8_t const* pb = b.ip.addr;
  // Declared outside the branches because pa and pb may point into them until the final
  // comparison.
  IpAddr ma;
  IpAddr mb;
  if (ta == IPV4) {
    ma = SocketTk::Ipv4ToMappedIpv6(&a.ip);
    pa = ma.addr;
  }
  if (tb == IPV4) {
    mb = SocketTk::Ipv4ToMappedIpv6(&b.ip);
    pb = mb.addr;
  }
  return CompareDescending(pa, pb, 16) < 0;
}

const char* NetworkInterfaceCard::NicTypeToStr(NicAddrType type) {
  static const char* const kNames[] = {"TCP", "RDMA", "NAMEDSOCK"};
  // Guards the table index against values cast from outside the enumeration. The order of kNames
  // must follow the enumerator values.
  if (type < 0 || type > NICADDRTYPE_NAMEDSOCK) return "<unknown>";
  return kNames[type];
}

namespace {

// Only TCP entries show their address family; the other types print the bare type name.
std::string TypePart(NicAddress const* nic) {
  if (nic->type != NICADDRTYPE_TCP) return NetworkInterfaceCard::NicTypeToStr(nic->type);
  if (nic->ip.type == IPV4) return "TCP/IPv4";
  if (nic->ip.type == IPV6) return "TCP/IPv6";
  return "TCP/Unknown";
}

}  // namespace

std::string NetworkInterfaceCard::NicAddrToStr(NicAddress const* nic) {
  return std::string(nic->name) + "<" + "ip: " + SocketTk::IpaddrToStr(&nic->ip) + "; " +
         "metric: " + std::to_string(nic->metric) + "; " +
         "scope_id: " + std::to_string(nic->scope_id) + "; " + "type: " + TypePart(nic) + ">";
}

std::string NetworkInterfaceCard::NicAddrToStrSimple(NicAddress const* nic, bool with_state,
                                                     bool with_protocol) {
  std::string text =
      std::string(nic->name) + "<" + SocketTk::IpaddrToStr(&nic->ip) + " " + TypePart(nic);
  // Any state other than NIC_STATE_UP is printed as DOWN.
  if (with_state) text += nic->state.load() != NIC_STATE_UP ? " DOWN" : " UP";
  if (with_protocol) {
    // Loaded once, so the switch and the number printed by default see the same value even if
    // another thread stores a new one.
    int32_t protocol = nic->protocol.load();
    text += " ";
    switch (protocol) {
      case NIC_PROTOCOL_ETH:
        text += "eth";
        break;
      case NIC_PROTOCOL_IB:
        text += "ib";
        break;
      case NIC_PROTOCOL_ROCE:
        text += "roce";
        break;
      default:
        text += std::to_string(protocol);
    }
  }
  return text + ">";
}

void NetworkInterfaceCard::PrintNicInfo(std::list<NicAddress> const& nics,
                                        std::string const& title) {
  NIMB_LOG(LogTopic::general, kLogInfo, "Nics details for {}", title);
  for (auto const& nic : nics) NIMB_LOG(LogTopic::general, kLogInfo, "addr={}", NicAddrToStr(&nic));
}

// One element per IPv6 entry, duplicates included: two addresses on the same interface give its
// index twice.
std::list<int32_t> NetworkInterfaceCard::scope_id_list(std::list<NicAddress> const& nics) {
  std::list<int32_t> out;
  for (auto const& nic : nics)
    if (nic.ip.type == IPV6) out.push_back(nic.scope_id);
  return out;
}

// Drops IPv6 rather than selecting IPv4, so an entry of an invalid address kind stays in the
// result.
std::list<NicAddress> NetworkInterfaceCard::nic_list_ipv4_only(std::list<NicAddress> const& nics) {
  std::list<NicAddress> out;
  for (auto const& nic : nics)
    if (nic.ip.type != IPV6) out.push_back(nic);
  return out;
}

// Byte order does not affect the count, so a mask can be passed just as it is stored in a
// sockaddr.
unsigned NetworkInterfaceCard::count_set_bits(uint32_t value) {
  return static_cast<unsigned>(__builtin_popcount(value));
}

unsigned NetworkInterfaceCard::count_set_bits_v6(uint8_t const* addr16) {
  unsigned count = 0;
  for (int i = 0; i < 16; ++i) count += static_cast<unsigned>(__builtin_popcount(addr16[i]));
  return count;
}

uint32_t NetworkInterfaceCard::ipToBinary(std::string const& ip) {
  in_addr addr;
  if (!SocketTk::Ipv4StrToAddr(ip.c_str(), &addr)) return 0;
  return ntohl(addr.s_addr);
}
