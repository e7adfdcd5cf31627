// NetworkInterfaceCard: static NIC discovery and NIC-list operations: the
// host's interface addresses as NicAddress entries, the RDMA entries for
// the addresses the RDMA plug-in can serve and the operator enabled, the
// sort order of NIC lists, text forms for logs, sub-lists and small checks.
// Discovery appends to the caller's list, which owns the entries.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>

#include "net/nic_address.h"

struct NicListCapabilities {
  bool supports_rdma = false;
};

class NetworkInterfaceCard {
 public:
  // Standard discovery, then the RDMA entries; returns the result of the
  // standard discovery.
  static bool FindAllNics(std::list<NicAddress>& nics, YAML::Node const& yaml, bool only_up);
  // One TCP entry per non-loopback IPv4 and IPv6 interface address, in the
  // kernel's order; false only when the interface list cannot be read.
  static bool FindAllStandardNics(std::list<NicAddress>& nics, bool only_up);

  // Sort order of NIC lists: RDMA first, lower metric first, then family by
  // prefer_ipv6, then the greater address first.
  class NicAddrComp {
   public:
    explicit NicAddrComp(bool prefer_ipv6) : prefer_ipv6_(prefer_ipv6) {}
    bool operator()(NicAddress const& a, NicAddress const& b) const;

   private:
    bool prefer_ipv6_;
  };

  static const char* NicTypeToStr(NicAddrType type);
  static std::string NicAddrToStr(NicAddress const* nic);
  static std::string NicAddrToStrSimple(NicAddress const* nic, bool with_state, bool with_protocol);
  // Logs "Nics details for <title>" and one "addr=" line per entry (INFO, general).
  static void PrintNicInfo(std::list<NicAddress> const& nics, std::string const& title);

  static std::list<int32_t> scope_id_list(std::list<NicAddress> const& nics);
  static std::list<NicAddress> nic_list_ipv4_only(std::list<NicAddress> const& nics);
  static unsigned count_set_bits(uint32_t value);
  static unsigned count_set_bits_v6(uint8_t const* addr16);
  // Dotted IPv4 text in host byte order; 0 for a text that is not an IPv4 address.
  static uint32_t ipToBinary(std::string const& ip);

  // The "network" -> "enable_rdma_ips" texts of the YAML document.
  static void InitEnableRdmaIpSet(YAML::Node const& yaml, std::unordered_set<std::string>& enabled);
  // Probes every IPv4 entry through the plug-in, records its link protocol,
  // and appends an RDMA copy of each enabled capable entry; true when one was added.
  static bool MatchRDMACapability(std::list<NicAddress>& nics,
                                  std::unordered_set<std::string> const& enabled);
  static bool SupportsRDMA(std::list<NicAddress> const* nics);
  static bool SupportedCapabilities(std::list<NicAddress> const* nics, NicListCapabilities* caps);
  // Equal leading bits of two dotted IPv4 addresses (0..32); 0 when either
  // text is not an IPv4 address.
  static unsigned CountMatchingBits(std::string const& a, std::string const& b);
  // Whether two local IPv4 TCP addresses share a network plane, or a sync
  // address falls in a plane already used by a different address.
  static bool MutiIpInSameCidr();
};
