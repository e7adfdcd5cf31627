/*
 * Queries management nodes for cluster state such as node lists, groups, target states, pools and
 * S3 settings, and sends the datagrams that look for a master. The fetches share one path: a
 * request and its ReqRespArgs go through MsgLib::executor_, and the decoded answer is swapped into
 * the caller's containers, which keep their old content when the exchange fails. The datagram
 * methods go through an AbstractUDPServer and read no answer themselves; WaitForMgmtHeartbeat
 * learns of a master through its hooks. A static initialiser puts NodeSupport and
 * NodeMsgPreProcess into the server's process-wide version gate, so both work on messages that
 * other code sends.
 */
#include "cluster/nodes_tk.h"

#include <sys/time.h>

#include <cstdlib>
#include <utility>

#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/pool.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/pthread.h"
#include "foundation/string_tk.h"
#include "msgs/down_osd_msg.h"
#include "msgs/down_osd_resp_msg.h"
#include "msgs/get_all_mgr_ip_msg.h"
#include "msgs/get_groups_snapshot_msg.h"
#include "msgs/get_mirror_groups_msg.h"
#include "msgs/get_nodes_msg.h"
#include "msgs/get_osd_mappings_msg.h"
#include "msgs/get_osd_mappings_resp_msg.h"
#include "msgs/get_osd_states_msg.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/get_pool_msg.h"
#include "msgs/get_s3_info_msg.h"
#include "msgs/get_standby_groups_msg.h"
#include "msgs/get_states_and_mirror_groups_msg.h"
#include "msgs/get_states_and_mirror_groups_resp_msg.h"
#include "msgs/group_lists_resp_msg.h"
#include "msgs/heartbeat_request_msg.h"
#include "msgs/recycle_msg.h"
#include "net/abstract_node_map.h"
#include "net/abstract_udp_server.h"
#include "net/msg_lib_executor.h"
#include "net/network_interface_card.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/req_resp_args.h"
#include "net/socket_tk.h"

namespace {

// Message types the version gate looks at.
constexpr uint16_t kHeartbeatType = 1020;
// Gated as a whole type in NodeSupport, whatever feature flags the message carries, unlike
// heartbeat requests, which are gated by their bits.
constexpr uint16_t kRefreshNicsStatesType = 1052;
// Heartbeat-request bits that only newer management services understand.
constexpr uint16_t kHeartbeatNewBits = 0x10 | 0x20;
// Bits a newer peer gets on a heartbeat.
constexpr uint16_t kHeartbeatPeerBits = 0x60;

// A thread without a current app counts as not being a client, so the flags built from this fall
// back to the non-client set.
bool AppIsClient() {
  AbstractApp* app = PThread::GetCurrentApp();
  return app != nullptr && app->GetNodeType() == NodeType::client;
}

// The arguments of one management query: 120000 ms per receive, quiet
// connects when asked. The executor reaches the node's pools through a
// non-const node; the node itself is not changed.
void Prepare(ReqRespArgs& args, Node const& node, NetMessage& req, uint32_t resp_type, bool quiet) {
  args.node = const_cast<Node*>(&node);
  args.req_msg = &req;
  args.resp_type = resp_type;
  // This overwrites any timeout set earlier, so a caller that wants another one has to set it
  // after Prepare, as StopServerSendDownOsd does.
  args.timeout_cfg = RpcTimeoutCfg{0, true, false};
  args.req_flags = quiet ? NodesTk::kQuietReqFlags : 0;
}

// The decoded answer when the exchange succeeded, else null.
template <typename Resp>
Resp* Query(ReqRespArgs& args) {
  if (!MsgLib::executor_->SendReq(&args)) return nullptr;
  // The pointer is taken from args.reply, so the caller's args must outlive every use of it. Null
  // also covers an exchange that worked but brought a different message type.
  return args.reply.As<Resp>();
}

// Takes the expected type from Resp::kType, so the type asked of the executor and the type the
// reply is decoded as cannot drift apart. It runs Prepare itself and so resets the timeout and
// flags in args.
template <typename Resp, typename Req>
Resp* Query(ReqRespArgs& args, Node const& node, Req& req, bool quiet) {
  Prepare(args, node, req, Resp::kType, quiet);
  return Query<Resp>(args);
}

// One node-listing exchange: the executor's error when it fails,
// InternalError when the answer is no node listing, else OK with `resp` set.
NimbErr QueryNodes(ReqRespArgs& args, Node const& node, GetNodesMsg& req, bool quiet,
                   GetNodesRespMsg*& resp) {
  // Uses SendReqRaw rather than Query because FetchNodes and FetchClientNodesOffset hand the exact
  // error to their callers, where Query would reduce it to null.
  Prepare(args, node, req, GetNodesRespMsg::kType, quiet);
  const NimbErr err = MsgLib::executor_->SendReqRaw(&args);
  if (err != NimbErr::OK) return err;
  resp = args.reply.As<GetNodesRespMsg>();
  return resp == nullptr ? NimbErr::InternalError : NimbErr::OK;
}

// Shared tail of the three group fetches. A null answer returns before the first swap, so the
// caller gets either all three lists or none of them. The list pointers are not checked and must
// be valid.
bool FetchGroupLists(GroupListsRespMsg* resp, std::list<uint16_t>* ids, std::list<uint16_t>* first,
                     std::list<uint16_t>* second) {
  if (resp == nullptr) return false;
  ids->swap(resp->group_ids);
  first->swap(resp->masters);
  second->swap(resp->slaves);
  return true;
}

// Leading decimal digits of a part as a number, or -1 when the part is not
// all digits; digit runs too long for 64 bits clamp to the largest value.
int64_t PartNumber(std::string const& part) {
  // Without this an empty part would pass the loop untouched and count as the number 0.
  if (part.empty()) return -1;
  int64_t v = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return -1;
    // The bound leaves room for the largest digit: at 922337203685477579 a further 9 still fits,
    // one higher clamps. A clamped value is above the bound, so it stays clamped for the remaining
    // digits, while a later non-digit still gives -1.
    v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (ch - '0');
  }
  return v;
}

// <0, 0, >0 as `a` is older than, equal to or newer than `b`: as numbers
// when both are numbers, else byte-wise as text.
int ComparePart(std::string const& a, std::string const& b) {
  const int64_t na = PartNumber(a);
  const int64_t nb = PartNumber(b);
  // Comparing as numbers makes "10" newer than "9", which text order would reverse, and makes "07"
  // equal to "7".
  if (na >= 0 && nb >= 0) return na < nb ? -1 : (na > nb ? 1 : 0);
  // Reached when at least one part is not a plain number: "3rc" against "3" is compared as text
  // and counts as newer, being the longer string with the same start.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Milliseconds from a monotonic clock, so setting the system time does not stretch or cut a wait.
// Only differences between two readings mean something; 5 s and 250000000 ns give 5250.
int64_t CoarseNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Sends `buf` to each valid address of `addrs` on `port`; a failed send is
// logged and the next address follows.
void SendToAddrs(AbstractUDPServer* server, std::vector<char> const& buf,
                 std::list<std::string> const& addrs, uint16_t port, bool heartbeat) {
  for (std::string const& text : addrs) {
    IpAddr ip;
    // An entry that does not parse as an address is skipped without a log line and does not stop
    // the rest of the list.
    if (!SocketTk::IpstrToAddr(text.c_str(), &ip)) continue;
    if (heartbeat) {
      NIMB_LOG(LogTopic::general, kLogDbg, "Send HeartbeatRequestMsg to peer_ip={} port={}", text,
               port);
    } else {
      NIMB_LOG(LogTopic::general, kLogDbg, "Send GetAllMgrIpMsg. peer_ip={}", text);
    }
    // The try block sits inside the loop so that one unreachable address costs only its own send.
    // Exceptions other than SocketException still leave the function.
    try {
      server->Sendto(buf.data(), buf.size(), 0, ip, port);
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogInfo, "Socket Exception: {}", e.what());
    }
  }
}

}  // namespace

// Fetches the whole listing in one exchange. On an error nodes, root_id and root_mirrored keep
// their values; the two root pointers may be null when the caller has no use for them.
NimbErr NodesTk::FetchNodes(Node& node, NodeType type, std::vector<std::shared_ptr<Node>>& nodes,
                            bool quiet, uint32_t* root_id, bool* root_mirrored) {
  GetNodesMsg req(type);
  // A client application adds 0x100, giving 0x187 instead of 0x87.
  req.msgFeatureFlags = static_cast<uint16_t>(0x87 | (AppIsClient() ? 0x100 : 0));
  ReqRespArgs args;
  GetNodesRespMsg* resp = nullptr;
  const NimbErr err = QueryNodes(args, node, req, quiet, resp);
  if (err != NimbErr::OK) return err;
  nodes.swap(resp->nodes);
  if (root_id != nullptr) *root_id = resp->root_id;
  if (root_mirrored != nullptr) *root_mirrored = resp->root_mirrored;
  return NimbErr::OK;
}

// Collects client nodes page by page, using the last node id of one page as the offset of the
// next: pages ending at ids 40 and 95 lead to offsets 0, 40, 95. The pages gather in a local
// vector, so a failure halfway leaves the caller's nodes as they were rather than partly filled.
NimbErr NodesTk::FetchClientNodesOffset(Node& node, bool quiet,
                                        std::vector<std::shared_ptr<Node>>& nodes, bool opt_0x20,
                                        bool opt_0x40) {
  const auto flags = static_cast<uint16_t>(0x17 | (opt_0x20 ? 0x20 : 0) | (opt_0x40 ? 0x40 : 0));
  uint32_t offset = 0;
  std::vector<std::shared_ptr<Node>> collected;
  for (;;) {
    GetNodesMsg req(NodeType::client, offset, kClientPageSize);
    req.msgFeatureFlags = flags;
    ReqRespArgs args;
    GetNodesRespMsg* resp = nullptr;
    const NimbErr err = QueryNodes(args, node, req, quiet, resp);
    if (err != NimbErr::OK) return err;
    const uint32_t previous = offset;
    // Must be read before the loop below moves the pointers out, since a moved-from shared_ptr is
    // null. An empty page leaves the offset unchanged, which is fine on the last page and an error
    // on any other.
    if (!resp->nodes.empty()) offset = resp->nodes.back()->num_id;
    for (auto& n : resp->nodes) collected.push_back(std::move(n));
    // Tested before the progress check, so a final page that is empty or does not raise the offset
    // still completes the listing.
    if (resp->last_page) break;
    if (offset <= previous) {
      // Pages walk up the node ids: a next offset that does not increase
      // would ask again for ids already listed (or the same page forever).
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Paged node listing does not move on. node={} offset={} page_nodes={}", node.ToStr(),
               offset, resp->nodes.size());
      return NimbErr::InternalError;
    }
  }
  nodes.swap(collected);
  return NimbErr::OK;
}

// Both output lists must be valid pointers; they are replaced together on success and left alone
// when false is returned.
bool NodesTk::FetchOsdMappings(Node const& node, std::list<uint16_t>* osd_ids,
                               std::list<uint32_t>* node_ids, bool quiet) {
  GetOsdMappingsMsg req;
  ReqRespArgs args;
  auto* resp = Query<GetOsdMappingsRespMsg>(args, node, req, quiet);
  if (resp == nullptr) return false;
  osd_ids->swap(resp->osd_ids);
  node_ids->swap(resp->node_ids);
  return true;
}

// Differs from the snapshot and standby fetches only in its request and answer types. The args
// stay in this scope because the answer passed to FetchGroupLists belongs to them.
bool NodesTk::FetchGroups(Node const& node, NodeType type, std::list<uint16_t>* group_ids,
                          std::list<uint16_t>* masters, std::list<uint16_t>* slaves, bool quiet) {
  GetMirrorGroupsMsg req(type);
  ReqRespArgs args;
  return FetchGroupLists(Query<GetMirrorGroupsRespMsg>(args, node, req, quiet), group_ids, masters,
                         slaves);
}

bool NodesTk::FetchGroupsSnapshot(Node const& node, NodeType type, std::list<uint16_t>* group_ids,
                                  std::list<uint16_t>* masters, std::list<uint16_t>* slaves,
                                  bool quiet) {
  GetGroupsSnapshotMsg req(type);
  ReqRespArgs args;
  return FetchGroupLists(Query<GetGroupsSnapshotRespMsg>(args, node, req, quiet), group_ids,
                         masters, slaves);
}

// Takes no node type. The masters and slaves lists of the answer land in first and second.
bool NodesTk::FetchStandby(Node const& node, std::list<uint16_t>* group_ids,
                           std::list<uint16_t>* first, std::list<uint16_t>* second, bool quiet) {
  GetStandbyGroupsMsg req;
  ReqRespArgs args;
  return FetchGroupLists(Query<GetStandbyGroupsRespMsg>(args, node, req, quiet), group_ids, first,
                         second);
}

// Each output is optional: a null pointer drops that list while the others are still delivered.
bool NodesTk::FetchOsdStates(Node& node, NodeType type, std::list<uint16_t>* ids,
                             std::list<uint8_t>* reach_states,
                             std::list<uint8_t>* consistency_states, bool quiet) {
  GetOsdStatesMsg req(type);
  ReqRespArgs args;
  auto* resp = Query<GetOsdStatesRespMsg>(args, node, req, quiet);
  if (resp == nullptr) return false;
  if (ids != nullptr) ids->swap(resp->ids);
  if (reach_states != nullptr) reach_states->swap(resp->reach_states);
  if (consistency_states != nullptr) consistency_states->swap(resp->consistency_states);
  return true;
}

bool NodesTk::FetchPool(Node& node, std::vector<std::shared_ptr<Pool>>& pools, bool quiet) {
  GetPoolMsg req;
  ReqRespArgs args;
  auto* resp = Query<GetPoolRespMsg>(args, node, req, quiet);
  if (resp == nullptr) return false;
  pools.swap(resp->pools);
  return true;
}

// Brings states and groups in a single answer, so the lists come from the same exchange instead of
// two that could see different moments. Only cidr_reach_text may be null; the other pointers are
// used unchecked.
bool NodesTk::FetchSvrStatesAndGroupInfos(
    Node& node, NodeType type, std::list<uint16_t>* target_ids, std::list<uint16_t>* group_ids,
    std::list<uint16_t>* masters, std::list<uint16_t>* slaves, std::list<uint8_t>* reach_states,
    std::list<uint8_t>* consistency_states, bool quiet, std::string* cidr_reach_text) {
  GetStatesAndMirrorGroupsMsg req(type);
  // The extra text is requested only when the caller has a place for it, using the same null test
  // that guards the copy at the end.
  req.msgFeatureFlags = cidr_reach_text != nullptr ? 0x2 : 0;
  ReqRespArgs args;
  auto* resp = Query<GetStatesAndMirrorGroupsRespMsg>(args, node, req, quiet);
  if (resp == nullptr) return false;
  target_ids->swap(resp->target_ids);
  group_ids->swap(resp->group_ids);
  masters->swap(resp->masters);
  slaves->swap(resp->slaves);
  reach_states->swap(resp->reach_states);
  consistency_states->swap(resp->consistency_states);
  if (cidr_reach_text != nullptr) *cidr_reach_text = resp->cidr_reach_text;
  return true;
}

// Replaces all five lists together on success; after a failure the caller goes on with the
// configuration it already had.
bool NodesTk::FetchS3Info(Node& node, std::list<uint32_t>& bucket_ids,
                          std::list<S3BucketCfg>& buckets, std::list<uint32_t>& tiering_ids,
                          std::list<S3TieringCfg>& tierings, std::list<S3LinkCfg>& links,
                          bool quiet) {
  GetS3InfoMsg req;
  req.msgFeatureFlags = 0x1f;
  ReqRespArgs args;
  auto* resp = Query<GetS3InfoRespMsg>(args, node, req, quiet);
  if (resp == nullptr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to fetchS3Info node = {}", node.ToStr());
    return false;
  }
  // The answer is the whole configuration: an empty list means that none is
  // left, so it replaces the caller's list as any other does.
  bucket_ids.swap(resp->bucket_ids);
  buckets.swap(resp->buckets);
  tiering_ids.swap(resp->tiering_ids);
  tierings.swap(resp->tierings);
  links.swap(resp->links);
  return true;
}

bool NodesTk::FetchRecycleInfo(Node& node, std::map<uint32_t, recycle::Recycle>& records) {
  recycle::RecycleMsg req(1);
  req.value = 0;
  req.active = true;
  req.expire_time = -1;
  ReqRespArgs args;
  // There is no quiet choice here: the request goes out with no quiet flags, and a failure is
  // logged below.
  auto* resp = Query<recycle::RecycleRespMsg>(args, node, req, false);
  if (resp == nullptr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to fetchRecycleInfo node = {}", node.ToStr());
    return false;
  }
  records.swap(resp->records);
  return true;
}

// Tells the master that a node is down, with at most two attempts. True means the master answered
// with result 0; a missing answer and a reported error both lead to the second attempt, while
// having no master ends the call at once.
bool NodesTk::StopServerSendDownOsd(NodeType type, uint32_t node_id) {
  NIMB_LOG(LogTopic::general, kLogInfo, "DownOsd msg NodeType={}, node_id={}",
           static_cast<uint32_t>(type), node_id);
  AbstractApp* app = PThread::GetCurrentApp();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Looked up again on each attempt, so a master that changed after the first failure is the one
    // asked next. The shared_ptr keeps the node alive during the exchange.
    std::shared_ptr<Node> master = app != nullptr ? app->RefMasterMgmt(0) : nullptr;
    if (master == nullptr) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Failed to reference master mgr");
      return false;
    }
    NIMB_LOG(LogTopic::general, kLogDbg, "start send DownOsd msg");
    DownOsdMsg req;
    req.node_type = static_cast<uint32_t>(type);
    req.node_id = node_id;
    ReqRespArgs args;
    Prepare(args, *master, req, DownOsdRespMsg::kType, false);
    // Shortens the wait to 2000 ms. It has to come after Prepare, and the one-argument Query below
    // is used because the longer form would run Prepare again and undo it.
    args.timeout_cfg = RpcTimeoutCfg{2000, true, false};
    auto* resp = Query<DownOsdRespMsg>(args);
    if (resp != nullptr && resp->result == 0) {
      NIMB_LOG(LogTopic::general, kLogDbg, "Received DownOsdResp msg");
      return true;
    }
    if (resp != nullptr) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Mgr reported a error. err={}",
               static_cast<NimbErr>(resp->result));
    }
    NIMB_LOG(LogTopic::general, kLogWarn,
             "DownOsdResp msg not receive or error, NodeType={}, node_id={}",
             static_cast<uint32_t>(type), node_id);
  }
  return false;
}

// Hands each node to the store in list order, then empties the list so the caller no longer holds
// references to them.
void NodesTk::MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes,
                                       AbstractNodeMap* store) {
  for (auto const& node : nodes) store->AddNode(node);
  nodes.clear();
}

void NodesTk::ApplyLocalNicCapsToList(Node& local,
                                      std::vector<std::shared_ptr<Node>> const& nodes) {
  // Without a local connection pool the default-constructed capabilities are still applied to
  // every usable node below, rather than leaving their old ones in place.
  NicListCapabilities caps;
  if (local.conn_pool != nullptr) {
    const std::list<NicAddress> local_nics = local.nic_list(false);
    NetworkInterfaceCard::SupportedCapabilities(&local_nics, &caps);
  }
  for (auto const& node : nodes) {
    if (node == nullptr || node->conn_pool == nullptr) continue;
    node->conn_pool->SetNicCaps(caps);
  }
}

// Lengthens the pause as the wait goes on: 2999 ms elapsed gives 900 to 1100 ms, 3000 gives 2000,
// 45000 gives 7000, and 300000 or more gives 28000 to 32000. The random part in the first and last
// step keeps senders that started together from staying in step.
int NodesTk::GetRetryDelayMS(int elapsed_ms) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  auto seed = static_cast<unsigned>(tv.tv_usec);
  const int r = rand_r(&seed);
  if (elapsed_ms < 3000) return 900 + r % 201;
  if (elapsed_ms < 10000) return 2000;
  if (elapsed_ms < 30000) return 5000;
  if (elapsed_ms < 60000) return 7000;
  if (elapsed_ms < 300000) return 10000;
  return 28000 + r % 4001;
}

// Pairs the caller's wait function with the monotonic clock. WaitForMgmtHeartbeat reads time only
// through these hooks, so a different clock can be supplied with another MasterWaitHooks.
NodesTk::MasterWaitHooks NodesTk::ClockHooks(std::function<bool(int)> wait_for_master) {
  return MasterWaitHooks{std::move(wait_for_master), &CoarseNowMs};
}

// Both values contain 0x10, one of the bits NodeSupport checks, so a heartbeat request with these
// flags is subject to the minimum version. Clients add 0x20.
uint16_t NodesTk::HeartbeatRequestFlags() { return AppIsClient() ? 0x3d : 0x1d; }

// Repeats heartbeat requests until the wait hook reports a master. Returns false on timeout or
// when the thread is told to stop. A null thread means no stop request is looked for, and
// timeout_ms 0 means no time limit, so with both the loop ends only when a master is found.
bool NodesTk::WaitForMgmtHeartbeat(PThread* thread, AbstractUDPServer* server,
                                   MasterWaitHooks const& hooks, std::string addrs, uint16_t port,
                                   uint32_t timeout_ms) {
  HeartbeatRequestMsg req;
  req.msgFeatureFlags = HeartbeatRequestFlags();
  // Serialised once and reused for each pass, as the request does not change during the wait.
  const std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(req);
  std::list<std::string> addr_list;
  StringTk::explode(std::move(addrs), ',', &addr_list);

  const int64_t start = hooks.now_ms();
  int64_t last_pass = start;
  // Zero makes the first pass through the loop send at once; later pauses come from
  // GetRetryDelayMS.
  int64_t pause = 0;
  while (thread == nullptr || !thread->GetSelfTerminate()) {
    if (hooks.now_ms() - last_pass >= pause) {
      // An empty buffer suppresses the sends but not the waiting, since a master may still become
      // known some other way.
      if (!buf.empty()) SendToAddrs(server, buf, addr_list, port, true);
      last_pass = hooks.now_ms();
      pause = GetRetryDelayMS(static_cast<int>(last_pass - start));
    }
    // Waiting in short slices lets the loop notice a stop request, the timeout or the next send
    // time between them, even when the pause between sends is many seconds.
    if (hooks.wait_for_master(kMasterWaitSliceMs)) return true;
    // Checked after the wait, so even a very short timeout gets one send pass and one wait slice,
    // and a master found in that slice wins over the timeout.
    if (timeout_ms != 0 && hooks.now_ms() - start >= int64_t{timeout_ms}) {
      NIMB_LOG(LogTopic::general, kLogDbg, "got master mgr timeout");
      server->UdpSockIdxInc("");
      return false;
    }
  }
  return false;
}

// Makes one pass over the comma-separated addresses and returns without waiting. The caller gets
// no sign of failed sends, which are only logged.
void NodesTk::SendGetAllMgrIpMsg(std::string const& addrs, uint16_t port, AbstractUDPServer* server,
                                 bool flag) {
  std::list<std::string> addr_list;
  StringTk::explode(addrs, ',', &addr_list);
  GetAllMgrIpMsg req;
  req.msgFeatureFlags = flag ? 0x1 : 0;
  const std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(req);
  if (buf.empty()) return;
  SendToAddrs(server, buf, addr_list, port, false);
}

// True means the request was handed to the datagram server, not that the master received or
// answered it. No master, no server or a master below the minimum version gives false.
bool NodesTk::UpdateMgrMasterNicsStates() {
  AbstractApp* app = PThread::GetCurrentApp();
  std::shared_ptr<Node> master = app != nullptr ? app->RefMasterMgmt(0) : nullptr;
  if (master == nullptr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to ref mgr");
    return false;
  }
  AbstractUDPServer* server = app->getUDPServer();
  if (server == nullptr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "No datagram server to reach mgr={}", master->ToStr());
    return false;
  }
  HeartbeatRequestMsg req;
  req.msgFeatureFlags = HeartbeatRequestFlags();
  const std::string version = master->GetVersionStr();
  // The sends to nodes skip a peer that the gate refuses; such a send is
  // not made, so it is not reported as made.
  if (!NodeSupport(&req, version)) {
    NIMB_LOG(LogTopic::general, kLogWarn,
             "Mgr version too old for the request. mgr={} version={} min_version={}",
             master->ToStr(), version, kMinGateVersion);
    return false;
  }
  server->SendToNodes(std::vector<std::shared_ptr<Node>>{master}, &req, 0, 0);
  return true;
}

// Compares at most three dot-separated parts, and the first difference decides: "7.10.1" passes a
// minimum of "7.9.4" because 10 is above 9. When either side runs out of parts with no difference
// so far, the answer is yes, so "7.4" passes "7.4.2". A fourth part is ignored.
bool NodesTk::VerionSupport(std::string peer, std::string min) {
  std::vector<std::string> p;
  std::vector<std::string> m;
  StringTk::explode(std::move(peer), '.', &p);
  StringTk::explode(std::move(min), '.', &m);
  for (size_t i = 0; i < 3; ++i) {
    if (i >= p.size() || i >= m.size()) return true;
    const int c = ComparePart(p[i], m[i]);
    if (c != 0) return c > 0;
  }
  return true;
}

// Decides whether a peer of the given version may get the message. Only heartbeat requests
// carrying 0x10 or 0x20 and the NIC refresh type depend on the version; anything else passes
// without looking at it.
bool NodesTk::NodeSupport(NetMessage* msg, std::string const& version) {
  if (msg->msgType == HeartbeatRequestMsg::kType && (msg->msgFeatureFlags & kHeartbeatNewBits))
    return VerionSupport(version, kMinGateVersion);
  if (msg->msgType == kRefreshNicsStatesType) return VerionSupport(version, kMinGateVersion);
  return true;
}

// Changes the message in place and keeps the bits already set: flags of 0x1 become 0x61 for a peer
// that meets the minimum version. Other types and older peers leave it as it is.
void NodesTk::NodeMsgPreProcess(NetMessage* msg, std::string const& version) {
  if (msg->msgType == kHeartbeatType && VerionSupport(version, kMinGateVersion))
    msg->msgFeatureFlags |= kHeartbeatPeerBits;
}

// Sets both slots to fixed functions, so calling it again changes nothing.
void NodesTk::InstallVersionGate() {
  AbstractUDPServer::version_gate_.node_support = &NodesTk::NodeSupport;
  AbstractUDPServer::version_gate_.msg_pre_process = &NodesTk::NodeMsgPreProcess;
}

namespace {
// Every program that links this toolkit sends to nodes through the gate.
// The gate's slots are constant-initialised, so they are set before this
// runs.
struct VersionGateInit {
  // Runs during static initialisation, so no start-up code has to call InstallVersionGate. The
  // object exists only for this effect and holds no data.
  VersionGateInit() { NodesTk::InstallVersionGate(); }
} version_gate_init;
}  // namespace
