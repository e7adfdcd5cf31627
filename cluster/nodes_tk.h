// NodesTk: the static toolkit through which a cluster process talks to the
// management service.
//
// Queries: each is one synchronous request/response exchange with the given
// node (normally the master management node) through MsgLib::executor_,
// with 120000 ms per receive; with `quiet` the exchange keeps connect
// failures out of the log. A query hands its results over by exchanging the
// caller's containers with the answer's, so the caller's former contents go
// with the answer; on failure the caller's containers are left as they
// were. The node-list queries return the executor's NimbErr, the others
// whether the exchange succeeded.
//
// Master wait: WaitForMgmtHeartbeat sends heartbeat requests as datagrams
// to the configured management addresses, on the pause schedule of
// GetRetryDelayMS, until the management-node registry holds a master.
//
// Version gate: NodeSupport and NodeMsgPreProcess keep newer message
// features away from older peers; InstallVersionGate hands them to the
// datagram servers' sends to nodes when the program starts.
//
// The toolkit keeps no state and takes no lock of its own: any thread may
// call it, but a caller's containers must not be used elsewhere during a
// query.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "foundation/node_type.h"
#include "msgs/recycle_resp_msg.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/records/s3_link_cfg.h"
#include "tiering/records/s3_tiering_cfg.h"

class AbstractNodeMap;
class AbstractUDPServer;
class NetMessage;
class Node;
class NodeStoreServers;
class PThread;
class Pool;

class NodesTk {
 public:
  // req_flags of a quiet query: connect failures are not logged.
  static constexpr uint8_t kQuietReqFlags = 0x18;
  // Nodes asked for per page of the paged client listing.
  static constexpr uint32_t kClientPageSize = 5000;
  // The minimum peer version of the version gate.
  static constexpr char const* kMinGateVersion = "6.13.0";
  // Slice of watching the registry between two looks at the pause.
  static constexpr int kMasterWaitSliceMs = 750;

  // The nodes of `type`; with `root_id` / `root_mirrored` also the root node
  // id and whether the root is a mirror group (written only on success).
  static NimbErr FetchNodes(Node& node, NodeType type, std::vector<std::shared_ptr<Node>>& nodes,
                            bool quiet, uint32_t* root_id = nullptr, bool* root_mirrored = nullptr);
  // All client nodes, page by page (the offset of a page is the numeric id
  // of the previous page's last node). `opt_0x20` and `opt_0x40` add those
  // feature bits to the requests. A page that is not marked last and does
  // not move the offset up (no node, or a last id not above the offset)
  // ends the listing with InternalError instead of asking again for nodes
  // already listed.
  static NimbErr FetchClientNodesOffset(Node& node, bool quiet,
                                        std::vector<std::shared_ptr<Node>>& nodes, bool opt_0x20,
                                        bool opt_0x40);

  // The list pointers of the next four queries must not be null.
  static bool FetchOsdMappings(Node const& node, std::list<uint16_t>* osd_ids,
                               std::list<uint32_t>* node_ids, bool quiet);
  static bool FetchGroups(Node const& node, NodeType type, std::list<uint16_t>* group_ids,
                          std::list<uint16_t>* masters, std::list<uint16_t>* slaves, bool quiet);
  static bool FetchGroupsSnapshot(Node const& node, NodeType type, std::list<uint16_t>* group_ids,
                                  std::list<uint16_t>* masters, std::list<uint16_t>* slaves,
                                  bool quiet);
  static bool FetchStandby(Node const& node, std::list<uint16_t>* group_ids,
                           std::list<uint16_t>* first, std::list<uint16_t>* second, bool quiet);
  // Each list is handed over only when its pointer is not null.
  static bool FetchOsdStates(Node& node, NodeType type, std::list<uint16_t>* ids,
                             std::list<uint8_t>* reach_states,
                             std::list<uint8_t>* consistency_states, bool quiet);
  static bool FetchPool(Node& node, std::vector<std::shared_ptr<Pool>>& pools, bool quiet);
  // Target ids, mirror-group ids, masters, slaves, reach states and
  // consistency states (none null); with `cidr_reach_text` the request asks
  // for the per-network reach text too (feature bit 0x2) and it is copied.
  static bool FetchSvrStatesAndGroupInfos(
      Node& node, NodeType type, std::list<uint16_t>* target_ids, std::list<uint16_t>* group_ids,
      std::list<uint16_t>* masters, std::list<uint16_t>* slaves, std::list<uint8_t>* reach_states,
      std::list<uint8_t>* consistency_states, bool quiet, std::string* cidr_reach_text = nullptr);
  // A list that comes back empty leaves the caller's list as it was.
  static bool FetchS3Info(Node& node, std::list<uint32_t>& bucket_ids,
                          std::list<S3BucketCfg>& buckets, std::list<uint32_t>& tiering_ids,
                          std::list<S3TieringCfg>& tierings, std::list<S3LinkCfg>& links,
                          bool quiet);
  static bool FetchRecycleInfo(Node& node, std::map<uint32_t, recycle::Recycle>& records);
  // Tells the master management node that the storage targets of node
  // `node_id` of `type` go down; at most two attempts.
  static bool StopServerSendDownOsd(NodeType type, uint32_t node_id);

  // Adds each node to `store` (results ignored), then empties `nodes`.
  static void MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes,
                                       AbstractNodeMap* store);
  // Gives the normal pool of every node the NIC capabilities of the local
  // node's NIC list.
  static void ApplyLocalNicCapsToList(Node& local, std::vector<std::shared_ptr<Node>> const& nodes);

  // The pause before the next pass of heartbeat requests, by the
  // milliseconds waited so far.
  static int GetRetryDelayMS(int elapsed_ms);

  // How the master wait watches the registry and reads the clock; tests
  // hand in their own.
  struct MasterWaitHooks {
    // Waits up to the given milliseconds for a master; true once there is one.
    std::function<bool(int)> wait_for_master;
    // A monotonic clock in milliseconds.
    std::function<int64_t()> now_ms;
  };
  // The hooks of a running process: `wait_for_master` (normally the
  // management-node registry's WaitForMgr) and the coarse monotonic clock.
  static MasterWaitHooks ClockHooks(std::function<bool(int)> wait_for_master);
  // Sends heartbeat requests to the management addresses ("," separated)
  // on `port` through `server` until a master management node is known
  // (true), the time-out passes (false; 0: none) or `thread` is asked to
  // stop (false).
  static bool WaitForMgmtHeartbeat(PThread* thread, AbstractUDPServer* server,
                                   MasterWaitHooks const& hooks, std::string addrs, uint16_t port,
                                   uint32_t timeout_ms);
  // Sends one GetAllMgrIpMsg datagram to each address; `flag` sets its
  // feature bit 0x1.
  static void SendGetAllMgrIpMsg(std::string const& addrs, uint16_t port, AbstractUDPServer* server,
                                 bool flag);
  // Sends one heartbeat request to the master management node through the
  // application's datagram server. False when no master is known, when the
  // application has no datagram server, or when the master's version may
  // not receive the request.
  static bool UpdateMgrMasterNicsStates();

  // Whether `peer` is at least `min`: dot-separated parts compared as
  // numbers, the first three parts at most; a missing part on either side
  // ends the comparison with true.
  static bool VerionSupport(std::string peer, std::string min);
  // Whether `msg` may go to a peer of that version.
  static bool NodeSupport(NetMessage* msg, std::string const& version);
  // Adjusts `msg` for a peer of that version before it is encoded.
  static void NodeMsgPreProcess(NetMessage* msg, std::string const& version);
  // Makes NodeSupport and NodeMsgPreProcess the gate of the datagram
  // servers' sends to nodes. Runs from this toolkit's static initialisers,
  // so the gate is in place in every program that links the toolkit.
  static void InstallVersionGate();

  // Feature flags of the heartbeat request for the application's node type.
  static uint16_t HeartbeatRequestFlags();
};
