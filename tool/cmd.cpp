/*
 * Holds what the tool's commands share: fetching arguments, reporting leftovers and building a
 * node from text. Arguments live in the configuration's key-value map, and FetchAndSet removes
 * each one it takes, so what remains can be reported by CheckInvalidArgs. The first ParseToNode
 * gathers the texts and the second checks them and creates the node. Failures print a line and
 * come back as false or an empty list.
 */
#include "tool/cmd.h"

#include "config/config.h"
#include "foundation/program.h"
#include "foundation/string_tk.h"
#include "net/node.h"
#include "net/socket_tk.h"
#include "tool/app.h"
#include "tool/cmd_print.h"

namespace {

constexpr unsigned long kMaxPort = 65535;

// A port text read as an unsigned decimal number; 0 when it does not start
// with a number or names no port (above 65535), so that a big number never
// wraps around to another port.
unsigned short PortFromText(std::string const& text) {
  const unsigned long value = StringTk::StrToUInt64(text.c_str());
  // The check comes before the narrowing: 65616 would otherwise turn into port 80.
  return value > kMaxPort ? 0 : static_cast<unsigned short>(value);
}

}  // namespace

// The address shown is the text the user gave, which may be a comma-separated list, not the node's
// parsed addresses.
std::string NodeInfo::NodeToStr() const {
  if (!node) return "nullptr";
  return fmt::format("ip={} type={} port={}", ip, NodeTypeToStr(node->type), node->port_tcp());
}

// Program::app must be set before a command is constructed, since the receive timeout is read from
// its configuration here.
Cmd::Cmd(bool need_udp) : need_udp(need_udp) {
  rpc_timeout.timeout_ms = Program::app->common_config()->timeout_recv_polling_ms.Val();
  rpc_timeout.floored = false;
  rpc_timeout.exact = true;
}

Cmd::~Cmd() = default;

KvMap* Cmd::kv_map() { return &App::Get()->config()->kv_map; }

// Returns true when something is wrong, that is, when entries are left. Call it only after the
// known arguments have been fetched, or they are reported too.
bool Cmd::CheckInvalidArgs(KvMap* kv_map) {
  if (kv_map->empty()) return false;
  if (kv_map->size() == 1) {
    CmdPrintLine("Invalid argument: {}", kv_map->begin()->first);
  } else {
    CmdPrintLine("Found {} invalid arguments. One of them is: {}", kv_map->size(),
                 kv_map->begin()->first);
  }
  CmdPrintLine("Use \"--help\" as argument to show usage information.");
  return true;
}

// A missing optional argument counts as success and leaves out untouched, so callers can put a
// default there first. An entry with an empty value is treated as missing and stays in the map.
bool Cmd::FetchAndSet(KvMap* kv_map, std::string const& key, std::string& out, bool required) {
  auto it = kv_map->find(key);
  if (it != kv_map->end() && !it->second.empty()) {
    out = it->second;
    kv_map->erase(it);
    return true;
  }
  if (!required) return true;
  CmdPrintLine("Missing argument {} or value is empty", key);
  return false;
}

bool Cmd::ParseToNode(KvMap* kv_map, NodeInfo& info, bool type_required, bool udp_required) {
  NodeStrInfo texts;
  if (!FetchAndSet(kv_map, "--type", texts.type, type_required)) return false;
  if (!FetchAndSet(kv_map, "--ip", info.ip, true)) return false;
  // The address text serves as the name unless --name replaces it.
  texts.name = info.ip;
  FetchAndSet(kv_map, "--name", texts.name, false);
  FetchAndSet(kv_map, "--id", texts.id, false);
  FetchAndSet(kv_map, "--port", texts.tcp, false);
  // This copy must precede the --tcp lookup, so that --port stands for both protocols: --port=8000
  // with --tcp=9000 gives TCP 9000 and UDP 8000.
  texts.udp = texts.tcp;
  FetchAndSet(kv_map, "--tcp", texts.tcp, false);
  if (texts.tcp.empty()) {
    CmdPrintLine("Missing argument: must set {} or {}", "--port", "--tcp");
    return false;
  }
  FetchAndSet(kv_map, "--udp", texts.udp, false);
  if (udp_required && texts.udp.empty()) {
    CmdPrintLine("Missing argument: must set {} or {}", "--port", "--udp");
    return false;
  }
  return ParseToNode(texts, info, type_required, udp_required);
}

bool Cmd::ParseToNode(NodeStrInfo const& texts, NodeInfo& info, bool type_required,
                      bool udp_required) {
  std::list<NicAddress> nics = ParseUrl(info.ip);
  if (nics.empty()) return false;
  const unsigned short port_tcp = PortFromText(texts.tcp);
  if (port_tcp == 0) {
    CmdPrintLine("Invalid tcp port: {}", texts.tcp);
    return false;
  }
  // When UDP is not required, an absent or unusable port is accepted and stored as 0.
  const unsigned short port_udp = PortFromText(texts.udp);
  if (udp_required && port_udp == 0) {
    CmdPrintLine("Invalid udp port: {}", texts.udp);
    return false;
  }
  const unsigned num_id = StringTk::StrToUInt(texts.id.c_str());
  const NodeType type = ParseNodeType(texts.type);
  // Type 0 means the text was not recognised; it is let through when the caller does not require a
  // type.
  if (type == static_cast<NodeType>(0) && type_required) {
    CmdPrintLine("Invalid node type: {}", static_cast<unsigned>(type));
    return false;
  }
  info.node = std::make_shared<Node>(texts.name, num_id, port_udp, port_tcp, nics, nullptr);
  info.node->type = type;
  return true;
}

// One bad piece rejects the whole list, so an empty result means failure and the message has
// already been printed.
std::list<NicAddress> Cmd::ParseUrl(std::string const& ips) {
  std::list<std::string> pieces;
  StringTk::explode(ips, ',', &pieces);
  std::list<NicAddress> nics;
  if (pieces.empty()) {
    CmdPrintLine("Invalid ip: {}", ips);
    return nics;
  }
  for (auto const& piece : pieces) {
    NicAddress nic;
    if (!SocketTk::IpstrToAddr(piece.c_str(), &nic.ip)) {
      CmdPrintLine("Invalid ip {} in {}", piece, ips);
      return {};
    }
    nics.push_back(nic);
  }
  return nics;
}

// The match is exact and case-sensitive: "MDS" yields 0, as an empty text does.
NodeType Cmd::ParseNodeType(std::string const& text) {
  if (text == "client") return NodeType::client;
  if (text == "mds") return NodeType::mds;
  if (text == "oss") return NodeType::oss;
  if (text == "mgr") return NodeType::mgr;
  if (text == "agent") return NodeType::agent;
  return static_cast<NodeType>(0);
}
