// RDMA-capable NICs and the net-plane checks of NetworkInterfaceCard.
#include <arpa/inet.h>

#include <cstring>
#include <map>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "net/network_interface_card.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"

void NetworkInterfaceCard::InitEnableRdmaIpSet(YAML::Node const& yaml,
                                               std::unordered_set<std::string>& enabled) {
  try {
    // Without a "network" entry there is nothing to read; asking the absent
    // node for its key would only throw (the costly first exception of the
    // process) to the same end.
    YAML::Node network = yaml["network"];
    if (!network.IsDefined()) return;
    YAML::Node ips = network["enable_rdma_ips"];
    for (auto const& element : ips) enabled.insert(element.as<std::string>());
  } catch (YAML::Exception const&) {
    // A malformed layout ends the reading; what was read so far stays.
  }
}

namespace {

// Ethernet reads "tcp" in this log line, whereas NicAddrToStrSimple prints "eth" for the same
// value.
const char* ProtocolText(int32_t protocol) {
  switch (protocol) {
    case NIC_PROTOCOL_IB:
      return "ib";
    case NIC_PROTOCOL_ROCE:
      return "roce";
    case NIC_PROTOCOL_ETH:
      return "tcp";
  }
  return "unknown";
}

}  // namespace

// Tests an address by really binding an RDMA socket to it; a SocketException means it cannot be
// served, and the loop moves on. Meant for a freshly discovered list: the entry type is not
// examined, so RDMA entries already present would be probed and copied again.
bool NetworkInterfaceCard::MatchRDMACapability(std::list<NicAddress>& nics,
                                               std::unordered_set<std::string> const& enabled) {
  // Copies are collected apart from nics, since appending inside the loop would make it visit and
  // probe them too.
  std::list<NicAddress> kept;
  for (auto& nic : nics) {
    if (nic.ip.type != IPV4) continue;
    try {
      std::unique_ptr<RDMASocket> sock = RDMASocket::create(nics);
      uint32_t ipv4;
      // Copies the bytes unchanged, so the value stays in network byte order.
      std::memcpy(&ipv4, nic.ip.addr, 4);
      sock->BindToIp(ipv4, 0);
      nic.protocol.store(NIC_PROTOCOL_IB);
      NicAddress copy(nic);
      copy.type = NICADDRTYPE_RDMA;
      copy.protocol.store(NIC_PROTOCOL_IB);
      int32_t protocol = RDMASocket::QueryHcaLinkLayer(sock->GetHcaContext());
      copy.protocol.store(protocol);
      // The protocol is recorded on the TCP entry as well, whether or not the address is enabled.
      nic.protocol.store(protocol);
      std::string ipText = SocketTk::IpaddrToStr(&nic.ip);
      NIMB_LOG(LogTopic::general, kLogInfo, "name={} ip={} protocol={}", nic.name, ipText,
               ProtocolText(protocol));
      // Compares text, so an enabled address must be written exactly as IpaddrToStr prints it.
      if (enabled.count(ipText)) kept.push_back(copy);
    } catch (SocketException const&) {
      // The plug-in cannot serve this address.
    }
  }
  // Read before the splice, which moves the nodes over and leaves kept empty.
  bool added = !kept.empty();
  nics.splice(nics.end(), kept);
  return added;
}

bool NetworkInterfaceCard::SupportsRDMA(std::list<NicAddress> const* nics) {
  for (auto const& nic : *nics)
    if (nic.type == NICADDRTYPE_RDMA) return true;
  return false;
}

bool NetworkInterfaceCard::SupportedCapabilities(std::list<NicAddress> const* nics,
                                                 NicListCapabilities* caps) {
  caps->supports_rdma = SupportsRDMA(nics);
  return caps->supports_rdma;
}

unsigned NetworkInterfaceCard::CountMatchingBits(std::string const& a, std::string const& b) {
  in_addr x, y;
  if (!SocketTk::Ipv4StrToAddr(a.c_str(), &x) || !SocketTk::Ipv4StrToAddr(b.c_str(), &y)) return 0;
  uint32_t diff = ntohl(x.s_addr) ^ ntohl(y.s_addr);
  // __builtin_clz is undefined for 0, so equal addresses are answered separately.
  return diff == 0 ? 32 : static_cast<unsigned>(__builtin_clz(diff));
}

bool NetworkInterfaceCard::MutiIpInSameCidr() {
  AbstractApp* app = PThread::GetCurrentApp();
  if (!app) return false;
  // Maps a plane name to the text of the address last seen in it.
  std::map<std::string, std::string> planes;
  if (auto local = app->local_nic_list_ptr()) {
    for (auto& nic : *local) {
      // RDMA entries repeat the address of a TCP entry, so counting them would make an address
      // clash with itself.
      if (nic.ip.type != IPV4 || nic.type != NICADDRTYPE_TCP) continue;
      std::string name = app->QueryCidrByIp(nic.ip);
      // Two local entries in one plane clash even when their addresses are equal; only the sync
      // list gets the comparison of addresses.
      if (planes.count(name)) return true;
      planes[name] = SocketTk::IpaddrToStr(&nic.ip);
    }
  }
  if (auto sync = app->sync_nic_list_ptr()) {
    for (auto& nic : *sync) {
      if (nic.ip.type != IPV4 || nic.type != NICADDRTYPE_TCP) continue;
      std::string name = app->QueryCidrByIp(nic.ip);
      std::string text = SocketTk::IpaddrToStr(&nic.ip);
      auto it = planes.find(name);
      if (it != planes.end() && it->second != text) return true;
      // Recorded so that later sync entries are also checked against this one: two different sync
      // addresses in one plane clash without any local address there.
      planes[name] = text;
    }
  }
  return false;
}
