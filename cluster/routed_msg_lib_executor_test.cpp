// Routing of requests by node id and by OSD id: the group mapping, the state
// checks and the retry rules against a scripted exchange, then whole routed
// exchanges with the loopback wire peer as the metadata and storage service.
#include "cluster/routed_msg_lib_executor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "cluster/standby_mapper.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "net/req_resp_args.h"
#include "testing/wire_peer.h"

namespace {

// One exchange as the routing handed it over.
struct Sent {
  uint32_t node = 0;       // num_id of args->node
  uint16_t target_id = 0;  // msgTargetID of the request

  // Lets EXPECT_EQ compare whole vectors of exchanges, so order and number are checked together
  // with the ids.
  bool operator==(Sent const&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Sent.
void PrintTo(Sent const& s, std::ostream* os) {
  *os << "{node " << s.node << ", target " << s.target_id << "}";
}

// The routing with its exchange answered from `script` (the last result
// repeats) and its pause only counted.
class ScriptedRouting : public RoutedMsgLibExecutor {
 public:
  // Replaces the virtual exchange that the passes call, so resolving, checking and retrying run as
  // they are while nothing goes out. The send is recorded before the hook runs, so a hook that
  // changes the stores affects the next pass and not this entry.
  NimbErr SendReqComm(ReqRespArgs* args) override {
    sends.push_back({args->node != nullptr ? args->node->num_id : 0, args->req_msg->msgTargetID});
    if (before_send) before_send(sends.size());
    const NimbErr r = script.front();
    // The last entry stays in place: a script of just RpcSendFailed answers both the first
    // exchange and its retry. A script must hold at least one entry, since front() on an empty
    // deque is undefined.
    if (script.size() > 1) script.pop_front();
    return r;
  }

  std::deque<NimbErr> script{NimbErr::OK};
  std::vector<Sent> sends;
  int pauses = 0;
  // Runs at each exchange with its number, from 1.
  std::function<void(size_t)> before_send;

 protected:
  // Counting in place of sleeping spares the tests the two seconds of each pause and lets them
  // check how many were asked for.
  void PauseBeforeTryAgain() override { ++pauses; }
};

CombinedOsdState State(OsdReachState reach, OsdConsistencyState consistency) {
  CombinedOsdState s;
  s.reach_state = reach;
  s.consistency_state = consistency;
  return s;
}

// The default port is enough for the scripted tests, which open no connection; the exchange test
// passes the port of its peer.
std::shared_ptr<Node> MakeNode(std::string const& id, uint32_t num_id, uint16_t port = 0,
                               std::vector<std::string> const& ips = {"127.0.0.1"}) {
  return std::make_shared<Node>(id, num_id, 0, port, pool_test::Nics(ips), nullptr);
}

// A metadata registry with nodes 7 and 9 in mirror group 3 (master 7) and
// node 11 alone; storage nodes 20 and 21 serving OSDs 101 (node 20), 102
// and 103 (node 21), OSDs 101/102 in mirror group 5 (master 101), 103/101 in
// standby group 6 (master 103).
class RoutingTest : public ::testing::Test {
 protected:
  // The ids of nodes, OSDs and groups do not overlap, so a result shows which step produced it.
  // Mirror group 5 asked for its slave, for example, gives OSD 102, which gives node 21.
  RoutingTest() {
    for (uint32_t id : {7u, 9u, 11u}) metas_.InsertNode(MakeNode("meta" + std::to_string(id), id));
    meta_groups_.groups[3] = OsdGroup{7, 9};
    storages_.InsertNode(MakeNode("stor20", 20));
    storages_.InsertNode(MakeNode("stor21", 21));
    osds.MapOsd(101, 20);
    osds.MapOsd(102, 21);
    osds.MapOsd(103, 21);
    osd_groups_.groups[5] = OsdGroup{101, 102};
    standbys.groups[6] = OsdGroup{103, 101};
    // MapOsd gave the mapped OSDs a pending state; the state checks are
    // set up per test.
    osd_states_.states.clear();
  }

  // Fills in the registry so that a test sets only the fields it varies. `args` and `request` are
  // shared by all calls within a test, so whatever one call leaves in them is seen by the next.
  NimbErr ToNode(ReqRespNode& target) {
    target.node_store = &metas_;
    return routing_.SendReqToNode(&target, &args);
  }
  NimbErr ToOsd(ReqRespOsd& target) {
    target.node_store = &storages_;
    target.osd_mapper = &osds;
    return routing_.SendReqToOsd(&target, &args);
  }

  // Log lines since the last Mark() that contain `text`.
  void Mark() { mark_ = env_.log.Lines().size(); }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one. Without a
  // Mark() the count starts at the beginning of the log, because mark_ is 0.
  size_t Lines(std::string const& text) const {
    auto const all = env_.log.Lines();
    size_t n = 0;
    for (size_t i = mark_; i < all.size(); ++i) n += all[i].find(text) != std::string::npos;
    return n;
  }

  pool_test::Env env_;
  NodeStoreServers metas_{NodeType::mds};
  OsdStateStore meta_states_{NodeType::mds};
  MirrorMapper meta_groups_;
  NodeStoreServers storages_{NodeType::oss};
  OsdMapper osds;
  OsdStateStore osd_states_{NodeType::oss};
  MirrorMapper osd_groups_;
  StandbyMapper standbys;

  ScriptedRouting routing_;
  // Declared ahead of `args`, which keeps its address, so it is destroyed after it.
  GetNodeInfoMsg request;
  ReqRespArgs args{nullptr, &request, 6008};
  size_t mark_ = 0;
};

struct NodeCase {
  std::string name;
  uint32_t node_id;
  bool mirror;
  bool use_slave;
  // Entries of the state store; no store when empty.
  std::vector<std::pair<uint16_t, CombinedOsdState>> states;
  NimbErr result;
  std::vector<uint32_t> sent_to;
  std::string line;  // a line the call writes, when not empty
};

// Runs each way a node id can end: sent, unresolvable, or refused by its state. The warning rows
// show what the group changes: pending and warning is refused for node 7 reached through group 3,
// yet goes for node 11 addressed directly.
TEST_F(RoutingTest, NodeFormResolvesChecksAndRefuses) {
  const auto up = State(kOsdReachUp, kOsdConsistencyClean);
  const std::vector<NodeCase> cases = {
      {"plain id", 11, false, false, {}, NimbErr::OK, {11}, ""},
      {"unknown id",
       5,
       false,
       false,
       {},
       NimbErr::UknownNode,
       {},
       "Unknown node id. peer_node_id=5, node_type=mds"},
      {"group master", 3, true, false, {}, NimbErr::OK, {7}, ""},
      {"group slave", 3, true, true, {}, NimbErr::OK, {9}, ""},
      {"unknown group",
       4,
       true,
       false,
       {},
       NimbErr::UknownNode,
       {},
       "Invalid node mirror group. peer_node_id=4, node_type=mds"},
      {"no state",
       11,
       false,
       false,
       {{7, up}},
       NimbErr::RpcSendFailed,
       {},
       "Node has unknown state. peer_node_id=11"},
      {"down",
       11,
       false,
       false,
       {{11, State(kOsdReachDown, kOsdConsistencyClean)}},
       NimbErr::RpcSendFailed,
       {},
       "Skipping comm with down node. peer_node_id=11, node_type=mds"},
      {"up and clean in a group", 3, true, false, {{7, up}}, NimbErr::OK, {7}, ""},
      {"dirty mirror member",
       3,
       true,
       false,
       {{7, State(kOsdReachUp, kOsdConsistencyDirty)}},
       NimbErr::OK,
       {7},
       ""},
      {"second dirty state, mirror member",
       3,
       true,
       false,
       {{7, State(kOsdReachPending, kOsdConsistencyDirty2)}},
       NimbErr::OK,
       {7},
       ""},
      {"warning mirror member",
       3,
       true,
       false,
       {{7, State(kOsdReachPending, kOsdConsistencyWarning)}},
       NimbErr::RpcSendFailed,
       {},
       "Skipping comm with mirror node. peer_node_id=7, node_state="},
      {"warning without group",
       11,
       false,
       false,
       {{11, State(kOsdReachPending, kOsdConsistencyWarning)}},
       NimbErr::OK,
       {11},
       ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Node ids recur between the cases, so the count of lines must begin afresh for each one.
    Mark();
    routing_.sends.clear();
    // Nodes 7 and 11 appear with different states in different cases; an entry left over from an
    // earlier case would decide the wrong one.
    meta_states_.states.clear();
    for (auto const& [id, state] : c.states) meta_states_.AddIfNotExists(id, state);

    ReqRespNode target;
    target.node_id = c.node_id;
    target.mirror_mapper = c.mirror ? &meta_groups_ : nullptr;
    target.use_slave = c.use_slave;
    // No entries means no store and thus no check. That is why the "no state" case lists node 7:
    // the store has to exist and yet not know node 11.
    target.state_store = c.states.empty() ? nullptr : &meta_states_;
    EXPECT_EQ(ToNode(target), c.result);

    std::vector<Sent> expected;
    // The target id is expected to be 0 because the node form leaves msgTargetID alone; only the
    // OSD form writes it.
    for (uint32_t id : c.sent_to) expected.push_back({id, 0});
    EXPECT_EQ(routing_.sends, expected);
    // Holds for both outcomes: a refused pass has put no node there, and a completed exchange has
    // taken its node out again.
    EXPECT_EQ(args.node, nullptr);
    if (!c.line.empty()) {
      EXPECT_EQ(Lines(c.line), 1u) << c.line;
    }
    // Cases ending in RpcSendFailed are left out, since one of them has no state to copy. For the
    // others, the first entry must be that of the resolved id: in a group case that is node 7, not
    // group 3.
    if (!c.states.empty() && c.result != NimbErr::RpcSendFailed) {
      EXPECT_EQ(target.reach_state, static_cast<int32_t>(c.states[0].second.reach_state));
      EXPECT_EQ(target.consistency_state,
                static_cast<int32_t>(c.states[0].second.consistency_state));
    }
  }
}

TEST_F(RoutingTest, NodeFormNeverForwardsToItselfAsSlave) {
  // Makes the local node the slave of group 3, so the mapping leads back to the sender.
  env_.local.num_id = 9;
  ReqRespNode target;
  target.node_id = 3;
  target.mirror_mapper = &meta_groups_;
  target.use_slave = true;
  // If the exchange did run, the call would return OK, so the TryAgain expected below can only
  // come from the check before it.
  routing_.script = {NimbErr::OK};

  EXPECT_EQ(ToNode(target), NimbErr::TryAgain);
  EXPECT_TRUE(routing_.sends.empty());
  // The node form pauses on a TryAgain that a peer answered, but this one was produced without a
  // send and is handed straight back.
  EXPECT_EQ(routing_.pauses, 0);
  EXPECT_EQ(Lines("Failed to send to myself when forward to mirror, maybe master/slave "
                  "switch-overed"),
            1u);
}

TEST_F(RoutingTest, NodeFormUsesTheCallersNodeButStillChecksTheId) {
  // Id 42 is not in the registry, so a send to it shows that the node came from `args` and was not
  // looked up.
  auto other = MakeNode("elsewhere", 42);
  // Differs from the registry's type, so that the log line checked at the end reveals which of the
  // two was printed.
  other->type = NodeType::client;
  args.node = other.get();
  // The state belongs to node 7, the group's master, and there is none for 42: the check follows
  // the resolved id and not the node that is contacted.
  meta_states_.AddIfNotExists(7, State(kOsdReachUp, kOsdConsistencyClean));
  ReqRespNode target;
  target.node_id = 3;
  target.mirror_mapper = &meta_groups_;
  target.state_store = &meta_states_;

  EXPECT_EQ(ToNode(target), NimbErr::OK);
  EXPECT_EQ(routing_.sends, (std::vector<Sent>{{42, 0}}));
  // A node set by the caller is not borrowed, so it must still be there after the call.
  EXPECT_EQ(args.node, other.get());

  // The group's master is down: the caller's node is not contacted.
  meta_states_.states.clear();
  meta_states_.AddIfNotExists(7, State(kOsdReachDown, kOsdConsistencyClean));
  routing_.sends.clear();
  EXPECT_EQ(ToNode(target), NimbErr::RpcSendFailed);
  EXPECT_TRUE(routing_.sends.empty());
  EXPECT_EQ(args.node, other.get());
  // The down node's type is the caller's node's.
  EXPECT_EQ(Lines("Skipping comm with down node. peer_node_id=7, node_type=client"), 1u);
}

struct RetryCase {
  std::string name;
  std::vector<NimbErr> script;
  NimbErr result;
  size_t exchanges;
  int pauses;
  std::string line;
};

// Each script is played against node 11 with no group and no state store, so the results alone
// decide the number of exchanges. In the mixed case the failure uses the retry, TryAgain adds a
// pause, and OK ends it: three exchanges, one pause.
TEST_F(RoutingTest, NodeFormRetriesOnceAndAsksAgainAfterTryAgain) {
  // Built with the registry's own text for the node, the same call that SendReqToNode uses for its
  // log lines.
  const std::string peer = metas_.ToStr(11);
  const std::vector<RetryCase> cases = {
      {"failure, then success",
       {NimbErr::RpcSendFailed, NimbErr::OK},
       NimbErr::OK,
       2,
       0,
       "Retried rpc peer=" + peer + " msg=GetNodeInfo err=OK"},
      {"two failures",
       {NimbErr::RpcSendFailed},
       NimbErr::RpcSendFailed,
       2,
       0,
       "Retried rpc peer=" + peer + " msg=GetNodeInfo err=RpcSendFailed"},
      {"three retry requests, then success",
       {NimbErr::TryAgain, NimbErr::TryAgain, NimbErr::TryAgain, NimbErr::OK},
       NimbErr::OK,
       4,
       3,
       "Will retry peer=" + peer + " msg_type=GetNodeInfo err=EAGAIN"},
      {"retry requests do not use up the retry",
       {NimbErr::RpcSendFailed, NimbErr::TryAgain, NimbErr::OK},
       NimbErr::OK,
       3,
       1,
       "Retrying rpc peer=" + peer + " op=GetNodeInfo"},
      {"would block", {NimbErr::WouldBlock}, NimbErr::RpcSendFailed, 1, 0, ""},
      {"other results pass", {NimbErr::MgrNotMaster}, NimbErr::MgrNotMaster, 1, 0, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    routing_.sends.clear();
    routing_.pauses = 0;
    routing_.script.assign(c.script.begin(), c.script.end());

    ReqRespNode target;
    target.node_id = 11;
    EXPECT_EQ(ToNode(target), c.result);
    EXPECT_EQ(routing_.sends.size(), c.exchanges);
    EXPECT_EQ(routing_.pauses, c.pauses);
    if (!c.line.empty()) {
      // At least one, not exactly one: the case with three retry requests writes its line three
      // times.
      EXPECT_GE(Lines(c.line), 1u) << c.line;
    }
  }
  // The pause the real executor takes between retry requests.
  EXPECT_EQ(RoutedMsgLibExecutor::kTryAgainPause, std::chrono::seconds(2));
}

// Shows that a repeat maps the group anew. If the member found by the first pass were kept, the
// second exchange would go to node 7 again.
TEST_F(RoutingTest, RetryAfterSwitchOverGoesToTheNewMaster) {
  routing_.script = {NimbErr::RpcSendFailed, NimbErr::OK};
  routing_.before_send = [&](size_t n) {
    // The swap belongs to the first exchange alone; the second runs with node 9 as master.
    if (n != 1) return;
    // The write lock can be taken in the middle of an exchange because the routing holds no mapper
    // lock by then; its lookup finished with a copy of the group.
    MirrorMapper::WriteGuard guard(meta_groups_);
    meta_groups_.switchover(3);
  };
  ReqRespNode target;
  target.node_id = 3;
  target.mirror_mapper = &meta_groups_;

  EXPECT_EQ(ToNode(target), NimbErr::OK);
  EXPECT_EQ(routing_.sends, (std::vector<Sent>{{7, 0}, {9, 0}}));
}

// The group kind selects which mapper the target gets, and thereby whether `osd_id` is read as an
// OSD, a mirror group or a standby group.
struct OsdCase {
  std::string name;
  uint16_t osd_id;
  enum { kPlain, kMirror, kStandby } group;
  bool use_slave;
  std::vector<std::pair<uint16_t, CombinedOsdState>> states;
  NimbErr result;
  std::vector<Sent> sent;
  std::string line;
};

// Also pins where the OSD form differs from the node form: the second dirty state is refused for a
// mirror member here, even when it is up. OSD 101 in that same state goes when addressed directly.
// OSD 104 yields two errors: without a store the node lookup fails with UknownNode, with one the
// state check ends in UnknownOsd.
TEST_F(RoutingTest, OsdFormResolvesChecksAndRefuses) {
  const auto up = State(kOsdReachUp, kOsdConsistencyClean);
  const std::vector<OsdCase> cases = {
      {"plain osd", 103, OsdCase::kPlain, false, {}, NimbErr::OK, {{21, 103}}, ""},
      {"mirror master", 5, OsdCase::kMirror, false, {}, NimbErr::OK, {{20, 101}}, ""},
      {"mirror slave", 5, OsdCase::kMirror, true, {}, NimbErr::OK, {{21, 102}}, ""},
      {"standby master", 6, OsdCase::kStandby, false, {}, NimbErr::OK, {{21, 103}}, ""},
      {"standby slave", 6, OsdCase::kStandby, true, {}, NimbErr::OK, {{20, 101}}, ""},
      {"unknown mirror group",
       8,
       OsdCase::kMirror,
       false,
       {},
       NimbErr::UnknownOsd,
       {},
       "Invalid osd mirror group id. osd_id=8"},
      {"unknown standby group",
       8,
       OsdCase::kStandby,
       false,
       {},
       NimbErr::UnknownOsd,
       {},
       "Invalid osd standby group id. osd_id=8"},
      {"unmapped osd",
       104,
       OsdCase::kPlain,
       false,
       {},
       NimbErr::UknownNode,
       {},
       "Failed to resolve stor server. osd_id=104"},
      {"mapped osd without state",
       102,
       OsdCase::kPlain,
       false,
       {{101, up}},
       NimbErr::RpcSendFailed,
       {},
       "Osd has unknown state. osd_id=102"},
      {"unknown osd without state",
       104,
       OsdCase::kPlain,
       false,
       {{101, up}},
       NimbErr::UnknownOsd,
       {},
       ""},
      {"down osd",
       101,
       OsdCase::kPlain,
       false,
       {{101, State(kOsdReachDown, kOsdConsistencyClean)}},
       NimbErr::RpcSendFailed,
       {},
       "Skipping comm with down osd id. osd_id=101"},
      {"clean mirror member",
       5,
       OsdCase::kMirror,
       false,
       {{101, up}},
       NimbErr::OK,
       {{20, 101}},
       ""},
      {"dirty mirror member",
       5,
       OsdCase::kMirror,
       false,
       {{101, State(kOsdReachPending, kOsdConsistencyDirty)}},
       NimbErr::OK,
       {{20, 101}},
       ""},
      {"second dirty state refused for osds",
       5,
       OsdCase::kMirror,
       false,
       {{101, State(kOsdReachUp, kOsdConsistencyDirty2)}},
       NimbErr::RpcSendFailed,
       {},
       "Skipping comm with mirror osd id. osd_id=101, osd_state="},
      {"second dirty state without group",
       101,
       OsdCase::kPlain,
       false,
       {{101, State(kOsdReachUp, kOsdConsistencyDirty2)}},
       NimbErr::OK,
       {{20, 101}},
       ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    routing_.sends.clear();
    osd_states_.states.clear();
    for (auto const& [id, state] : c.states) osd_states_.AddIfNotExists(id, state);
    // The OSD form writes this field of the shared request, so it is cleared to make the recorded
    // id come from the current case.
    request.msgTargetID = 0;

    ReqRespOsd target;
    target.osd_id = c.osd_id;
    target.mirror_mapper = c.group == OsdCase::kMirror ? &osd_groups_ : nullptr;
    target.standby_mapper = c.group == OsdCase::kStandby ? &standbys : nullptr;
    target.use_slave = c.use_slave;
    target.state_store = c.states.empty() ? nullptr : &osd_states_;
    EXPECT_EQ(ToOsd(target), c.result);
    EXPECT_EQ(routing_.sends, c.sent);
    EXPECT_EQ(args.node, nullptr);
    if (!c.line.empty()) {
      EXPECT_EQ(Lines(c.line), 1u) << c.line;
    }
  }
  // An unknown OSD without state is refused without a line.
  EXPECT_EQ(Lines("osd_id=104"), 0u);
}

// The TryAgain script has an OK behind it that must not be reached: one exchange and an unchanged
// TryAgain show that the OSD form leaves asking again to its caller.
TEST_F(RoutingTest, OsdFormRetriesOnceAndReturnsTryAgain) {
  const std::vector<RetryCase> cases = {
      {"failure, then success",
       {NimbErr::RpcSendFailed, NimbErr::OK},
       NimbErr::OK,
       2,
       0,
       "Retrying rpc osd=103 msg=GetNodeInfo"},
      {"two failures",
       {NimbErr::RpcSendFailed},
       NimbErr::RpcSendFailed,
       2,
       0,
       "Retried rpc peer=103 msg=GetNodeInfo err=RpcSendFailed"},
      {"retry request", {NimbErr::TryAgain, NimbErr::OK}, NimbErr::TryAgain, 1, 0, ""},
      {"would block", {NimbErr::WouldBlock}, NimbErr::RpcSendFailed, 1, 0, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    routing_.sends.clear();
    routing_.script.assign(c.script.begin(), c.script.end());

    ReqRespOsd target;
    target.osd_id = 103;
    EXPECT_EQ(ToOsd(target), c.result);
    EXPECT_EQ(routing_.sends.size(), c.exchanges);
    // The counter is not reset between these cases, so it covers all those run so far.
    EXPECT_EQ(routing_.pauses, 0);
    if (!c.line.empty()) {
      // Exactly one, in contrast to the node form's test, as each of these texts belongs to a
      // single step of a single retry.
      EXPECT_EQ(Lines(c.line), 1u) << c.line;
    }
  }
}

// Whole exchanges through the process's executor, with the wire peer as
// service: the routed request reaches the peer and its answer comes back.
class RoutedExchangeTest : public ::testing::Test {
 protected:
  static constexpr RpcTimeoutCfg kWait{10000, false, true};

  // Declared before env_, so it is destroyed after it.
  WirePeer peer;
  pool_test::Env env_;
};

TEST_F(RoutedExchangeTest, ProcessExecutorRoutesToTheServingNode) {
  // Nothing here installs the executor explicitly; including the header must have done so before
  // the test started. The assertion stops the test, because the calls below rely on it.
  ASSERT_NE(dynamic_cast<RoutedMsgLibExecutor*>(MsgLib::executor_), nullptr);

  NodeStoreServers storages{NodeType::oss};
  auto stor = MakeNode("stor20", 20, peer.port());
  storages.InsertNode(stor);
  // Both nodes share the peer's port, so the connection does not tell which OSD was meant. Only
  // the target id in the received frame does.
  storages.InsertNode(MakeNode("stor21", 21, peer.port(), {"127.0.0.1"}));
  OsdMapper osds;
  osds.MapOsd(101, 20);
  osds.MapOsd(102, 21);
  MirrorMapper groups;
  groups.groups[5] = OsdGroup{101, 102};
  {
    MirrorMapper::WriteGuard guard(groups);
    // Swaps the group before the request, making 102 the master, so that a mapping ignoring the
    // switch-over would show up as 101.
    groups.switchover(5);
  }
  peer.set_osd_result(0);

  StatStoragePathMsg request(5);
  ReqRespArgs args(nullptr, &request, StatStoragePathRespMsg::kType, kWait);
  ReqRespOsd target;
  target.osd_id = 5;
  target.osd_mapper = &osds;
  target.node_store = &storages;
  target.mirror_mapper = &groups;
  ASSERT_EQ(MsgLib::executor_->SendReqToOsd(&target, &args), NimbErr::OK);
  auto* resp = dynamic_cast<StatStoragePathRespMsg*>(args.resp_msg());
  // The cast gives null when the reply is of another type, so the test must stop here before
  // reading it.
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->result, 0);
  EXPECT_EQ(args.node, nullptr);

  std::vector<WirePeer::Received> stats;
  // Selects by type, so that other messages the peer may have received do not disturb the count.
  for (auto const& m : peer.Messages()) {
    if (m.type == StatStoragePathMsg::kType) stats.push_back(m);
  }
  ASSERT_EQ(stats.size(), 1u);
  uint16_t target_id = 0;
  // Copied bytewise because this position in the frame need not be aligned for a uint16_t.
  std::memcpy(&target_id, stats[0].frame.data() + 18, 2);
  EXPECT_EQ(target_id, 102);  // the group's master after the switch-over

  // By node id: the peer's control answer "try again" is asked again, then
  // answered.
  peer.set_node_num_id(20);
  // One scripted answer only: the first request gets it, the second is served normally, which
  // gives the single pause expected below.
  peer.Script(GetNodeInfoMsg::kType, {WirePeer::Action::General(CtrlTryAgain, "busy")});
  GetNodeInfoMsg info;
  ReqRespArgs node_args(nullptr, &info, GetNodeInfoRespMsg::kType, kWait);
  ReqRespNode node_target;
  node_target.node_id = 20;
  node_target.node_store = &storages;
  // Overrides the pause and nothing else, so the exchange still goes over the wire while the test
  // avoids the real wait. That is why this part calls `routed` and not the process's executor.
  struct RealExchange : RoutedMsgLibExecutor {
    int pauses = 0;
    void PauseBeforeTryAgain() override { ++pauses; }
  } routed;
  ASSERT_EQ(routed.SendReqToNode(&node_target, &node_args), NimbErr::OK);
  EXPECT_EQ(routed.pauses, 1);
  auto* node_info = dynamic_cast<GetNodeInfoRespMsg*>(node_args.resp_msg());
  ASSERT_NE(node_info, nullptr);
  EXPECT_EQ(node_info->nodeNumID, 20u);
}

}  // namespace
