/*
 * Writes and reads a list of nodes with their network interfaces. Decoding treats both counts as
 * untrusted: each is first held against the bytes left, then its memory is charged to the
 * decoder's budget, and only then is anything built for it. A node that fails to decode fails the
 * whole answer. Field order in the encode and decode functions must stay the same, and the minimum
 * lengths must follow it.
 */
#include "cluster/msgs/get_nodes_resp_msg.h"

#include <cstring>
#include <list>
#include <string>

#include "msgs/field_codecs.h"
#include "net/nic_address.h"
#include "net/node.h"

namespace {

// Bytes of a NIC and of a node with empty texts, no NIC and 32 feature bits.
constexpr uint64_t kMinNicLen = 4 + 16 + 4 + 5;
// The sum is 46 bytes; each 5 is an empty text, a u32 length and its terminator.
constexpr uint64_t kMinNodeLen = 5 + 4 + 4 + 2 + 2 + 4 + 5 + 16 + 4;

// Memory of one decoded node beyond its slot in the list: the NIC list that
// the decode reads, the node in its shared block and what the node owns.
uint64_t NodeCost(uint32_t nic_count, std::string const& id, std::string const& version_str,
                  BitStore const& features) {
  return encdec::ContainerHeap<std::list<NicAddress>>(nic_count) +
         encdec::HeapBlock(sizeof(Node) + 16) +
         Node::HeapCost(id, version_str, features, nic_count);
}

void EncodeNode(Encoder& e, Node& node) {
  std::list<NicAddress> nics;
  uint16_t port_tcp = 0;
  // A node without a connection pool is sent with TCP port 0 and no NICs.
  if (node.conn_pool != nullptr) {
    nics = node.nic_list(false);
    port_tcp = node.port_tcp();
  }
  const Node::Attributes attributes = node.GetAttributes();
  e % encdec::Str(node.id) % node.num_id % static_cast<uint32_t>(node.type.load()) %
      attributes.port_udp % port_tcp % attributes.version % encdec::Str(attributes.version_str) %
      attributes.feature_flags;
  // Count and entries come from the same local list, so they agree.
  e % static_cast<uint32_t>(nics.size());
  for (NicAddress const& nic : nics) {
    e % static_cast<uint32_t>(nic.ip.type);
    e.PutBlock(nic.ip.addr, sizeof nic.ip.addr);
    // The length is bounded by the array because a name may fill it without a terminator.
    const std::string name(nic.name, strnlen(nic.name, sizeof nic.name));
    e % static_cast<int32_t>(nic.type) % encdec::Str(name);
  }
}

std::shared_ptr<Node> DecodeNode(Decoder& d) {
  std::string id;
  std::string version_str;
  uint32_t num_id = 0, type = 0, version = 0, nic_count = 0;
  uint16_t port_udp = 0, port_tcp = 0;
  BitStore features;
  d % encdec::Str(id) % num_id % type % port_udp % port_tcp % version % encdec::Str(version_str) %
      features % nic_count;
  // The product is 64 bits wide, so a huge count cannot wrap: 3 NICs need at least 87 remaining
  // bytes.
  if (!d.Good() || nic_count * kMinNicLen > d.Remaining()) return nullptr;
  // The charge has to follow the texts and feature bits, since its amount depends on them.
  if (!d.Charge(NodeCost(nic_count, id, version_str, features))) return nullptr;
  std::list<NicAddress> nics;
  for (uint32_t i = 0; i < nic_count; ++i) {
    uint32_t family = 0;
    int32_t nic_type = 0;
    std::string name;
    NicAddress nic;
    d % family;
    d.GetBlock(nic.ip.addr, sizeof nic.ip.addr);
    d % nic_type % encdec::Str(name);
    // Both numbers are checked before the casts below turn them into enum values.
    if (!d.Good() || family > IPV6 || nic_type < NICADDRTYPE_TCP ||
        nic_type > NICADDRTYPE_NAMEDSOCK)
      return nullptr;
    nic.ip.type = static_cast<IpAddrType>(family);
    // An IPv4 address uses the first 4 bytes; clearing the other 12 drops whatever the sender left
    // there.
    if (nic.ip.IsIpv4()) std::memset(nic.ip.addr + 4, 0, sizeof nic.ip.addr - 4);
    nic.type = static_cast<NicAddrType>(nic_type);
    nic.SetName(name);
    nics.push_back(nic);
  }
  auto node = std::make_shared<Node>(id, num_id, port_udp, port_tcp, nics, nullptr);
  node->type = static_cast<NodeType>(type);
  node->SetVersion(version, version_str);
  node->SetFeatureFlags(&features);
  return node;
}

}  // namespace

void GetNodesRespMsg::EncodePayload(Encoder& e) const {
  e % root_id % root_mirrored % static_cast<uint32_t>(nodes.size());
  // The list must hold no null pointers, as each one is dereferenced.
  for (auto const& node : nodes) EncodeNode(e, *node);
  e % last_page;
}

bool GetNodesRespMsg::DecodePayload(char const* buf, unsigned long len) {
  Decoder d(buf, len);
  uint32_t count = 0;
  d % root_id % root_mirrored % count;
  if (!d.Good() || count * kMinNodeLen > d.Remaining()) return false;
  // One charge covers the whole array, because the reserve below takes room for all nodes at once.
  if (!d.Charge(encdec::ContainerHeap<decltype(nodes)>(count))) return false;
  std::vector<std::shared_ptr<Node>> read;
  read.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<Node> node = DecodeNode(d);
    if (node == nullptr) return false;
    read.push_back(std::move(node));
  }
  d % last_page;
  if (!d.Good()) return false;
  // The old nodes are replaced only here, after the last field has been read, so a failed decode
  // keeps them.
  nodes.swap(read);
  return true;
}
