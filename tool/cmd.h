// Cmd: base of the status tool's commands. The application creates one
// command per run through the command table, calls Execute() once and uses
// its result as the exit code. The base holds the receive time-out of the
// command's requests and the static readers that take the node options out
// of the configuration's leftover arguments (`kv_map`) and build the peer
// node. NodeStrInfo and NodeInfo are the option texts and the parsed peer.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/node_type.h"
#include "net/nic_address.h"
#include "net/rpc_timeout_cfg.h"

class Node;

using KvMap = std::map<std::string, std::string>;

// The node options as written; each empty until set.
struct NodeStrInfo {
  std::string name;
  std::string id;
  std::string type;
  std::string tcp;
  std::string udp;
};

// The peer of a command: the node built from the options and the "--ip"
// text exactly as written.
struct NodeInfo {
  std::shared_ptr<Node> node;
  std::string ip;

  // "ip=<ip> type=<type> port=<tcp port>", or "nullptr" without a node.
  std::string NodeToStr() const;
};

class Cmd {
 public:
  explicit Cmd(bool need_udp);
  virtual ~Cmd();
  Cmd(Cmd const&) = delete;
  Cmd& operator=(Cmd const&) = delete;

  // Runs the command; the result becomes the process exit code.
  virtual int Execute() = 0;

  // The leftover arguments of the application's configuration.
  static KvMap* kv_map();

  // Prints the complaint and returns true when arguments are left.
  static bool CheckInvalidArgs(KvMap* kv_map);
  // Takes a non-empty `key` out of the map into `out`. A missing or empty
  // value is an error (message printed) only when `required`; an empty
  // value stays in the map.
  static bool FetchAndSet(KvMap* kv_map, std::string const& key, std::string& out, bool required);
  // Reads the node options and builds the node into `info`.
  static bool ParseToNode(KvMap* kv_map, NodeInfo& info, bool type_required, bool udp_required);
  static bool ParseToNode(NodeStrInfo const& texts, NodeInfo& info, bool type_required,
                          bool udp_required);
  // The comma-separated address list as TCP NIC entries; empty (message
  // printed) when it holds no address or a piece that is not one.
  static std::list<NicAddress> ParseUrl(std::string const& ips);
  // "client", "mds", "oss", "mgr", "agent"; 0 for any other text.
  static NodeType ParseNodeType(std::string const& text);

  RpcTimeoutCfg rpc_timeout;
  bool need_udp;
};
