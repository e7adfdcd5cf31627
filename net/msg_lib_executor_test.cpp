/*
 * Runs the request executor against a scripted peer on loopback addresses, with a node and its
 * stream pool in between. The usual course is to set up an Env, give a WirePeer its answers, point
 * a node at the peer's port and run an exchange through the process's executor. The outcome is
 * then judged by the returned code, by the reply held in the arguments, by the connections the
 * peer saw, by the pool's counters and by the log lines. Exchanges go through the operation that
 * repeats once on RpcSendFailed, so a lasting failure shows up as two requests, often on two
 * connections.
 */
#include "net/msg_lib_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "foundation/malloc_buf.h"
#include "foundation/named_exception.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/query_work_time_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/pool_test_util.h"
#include "net/reply.h"
#include "net/req_resp_args.h"
#include "testing/wire_peer.h"

namespace {

using pool_test::Env;
using pool_test::Nics;
using ::testing::SizeIs;
using Action = WirePeer::Action;

constexpr uint32_t kNodeInfoResp = GetNodeInfoRespMsg::kType;

// Short exact receive time-out: a silent peer fails the exchange quickly.
const RpcTimeoutCfg kQuick{300, false, true};

// Builds a node whose only address is loopback and whose port is the peer's, so its pool connects
// straight to the WirePeer. The type, the "svc" text and the number 9 come back in the expected
// log lines as "mds.svc.9"; changing one of them here breaks those matches.
std::shared_ptr<Node> PeerNode(WirePeer& peer, NodeType type = NodeType::mds) {
  auto node = std::make_shared<Node>("svc", 9, 0, peer.port(), Nics({"127.0.0.1"}), nullptr);
  node->type = type;
  return node;
}

// The connection numbers the requests (not the set-up messages) came in on.
std::vector<int> RequestConns(WirePeer& peer) {
  // One entry per request, in the order the peer recorded them: {1, 1} means the second request
  // reused the stream, {1, 2} that it came over a new one.
  std::vector<int> conns;
  for (auto const& m : peer.Messages()) {
    if (!WirePeer::IsChannelSetup(m.type)) conns.push_back(m.conn);
  }
  return conns;
}

// Enters at slot 0, so the single repeat on RpcSendFailed is part of what the tests see; one call
// may reach the peer twice.
NimbErr Exchange(ReqRespArgs& args) { return MsgLib::executor_->SendReqRaw(&args); }

// The table pins how the two flags turn timeout_ms into the wait used. With `exact` the value
// passes unchanged, even when `floored` is set too. With `floored` alone it is raised to at least
// 120000, so 5000 gives 120000 and 200000 stays, while -1 passes through. With neither flag the
// result is 0, whatever the value.
TEST(RpcTimeoutCfg, EffectiveReceiveTimeout) {
  struct Case {
    RpcTimeoutCfg cfg;
    int32_t expected;
  };
  const Case cases[] = {
      {{5000, false, true}, 5000},   {{0, false, true}, 0},           {{-1, false, true}, -1},
      {{5000, true, false}, 120000}, {{200000, true, false}, 200000}, {{-1, true, false}, -1},
      {{0, true, false}, 120000},    {{5000, false, false}, 0},       {{5000, true, true}, 5000},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.cfg.RecvTimeoutMs(), c.expected)
        << c.cfg.timeout_ms << " floored=" << c.cfg.floored << " exact=" << c.cfg.exact;
  }
}

// The first round has to open a connection and the second finds it in the pool, which shows that a
// complete, good reply returns the stream instead of dropping it.
TEST(MsgLibExecutor, GoodReplyKeepsTheStream) {
  Env env;
  WirePeer peer;
  peer.set_node_num_id(321);
  auto node = PeerNode(peer);
  for (int i = 0; i < 2; ++i) {
    GetNodeInfoMsg req;
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
    ASSERT_EQ(Exchange(args), NimbErr::OK);
    EXPECT_EQ(args.conn_state, i == 0 ? ReqRespArgs::kConnNew : ReqRespArgs::kConnPooled);
    EXPECT_EQ(req.msgFlags & 1, 1);
    // The test never sets local_node; the exchange fills it in with the process's own node.
    EXPECT_EQ(args.local_node, &env.local);
    auto* resp = dynamic_cast<GetNodeInfoRespMsg*>(args.resp_msg());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->nodeNumID, 321u);
    ASSERT_NE(args.resp_buf(), nullptr);
  }
  EXPECT_EQ(RequestConns(peer), (std::vector<int>{1, 1}));
  EXPECT_EQ(node->conn_pool->avail_count(), 1u);
  // The request travelled with bit 0 of its flags set.
  EXPECT_EQ(peer.Messages().back().frame[6] & 1, 1);
}

// Each control code has its own result, fate of the stream and log line. Codes 0, 1, 2 and 4 leave
// a usable stream that goes back to the pool; 3 and the unknown 7 cost the stream. Only code 1
// maps to RpcSendFailed, so it alone makes the peer see two requests.
TEST(MsgLibExecutor, GeneralRespCodes) {
  struct Case {
    uint32_t code;
    NimbErr expected;
    bool stream_kept;  // released to the pool (true) or invalidated
    int requests;      // exchanges the peer saw (RpcSendFailed repeats once)
    std::string log_line;
  };
  const Case cases[] = {
      {0, NimbErr::TryAgain, true, 1,
       "Peer is asking for a retry. Returning AGAIN to caller. "
       "peer=mds.svc.9, reason=busy, op_code="},
      {1, NimbErr::RpcSendFailed, true, 2,
       "Peer reported indirect comm error. node=mds.svc.9, "
       "details=busy, op_code="},
      {2, NimbErr::NewSeqNoBase, true, 1,
       "Peer reported NEW seq No base. node=mds.svc.9, "
       "details=busy"},
      {3, NimbErr::MgrNotMaster, false, 1, "Request denied by slave mgr=mds.svc.9"},
      {4, NimbErr::S3WorkerBusy, true, 1, "Mds S3 reload worker busy. peer=mds.svc.9"},
      {7, NimbErr::InternalError, false, 1,
       "Peer replied with unknown control code. "
       "node=mds.svc.9, code=7, details=busy"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.code);
    Env env;
    WirePeer peer;
    peer.SetDefault(GetNodeInfoMsg::kType, Action::General(c.code, "busy"));
    auto node = PeerNode(peer);
    GetNodeInfoMsg req;
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
    EXPECT_EQ(Exchange(args), c.expected);
    // One line is expected even for code 1, which runs two exchanges: the repeat uses the same
    // arguments, and a control answer is logged once for these.
    EXPECT_THAT(env.log.LinesWith(c.log_line), SizeIs(1));
    // One stream carried everything: its set-up message, then the requests
    // (a released stream is reused by the repeat).
    ASSERT_TRUE(peer.WaitForMessages(static_cast<size_t>(1 + c.requests)));
    // For code 1 this also proves that the repeat took the released stream: the peer has three
    // messages, one set-up and two requests, but a single connection.
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_THAT(RequestConns(peer), SizeIs(c.requests));
    EXPECT_EQ(node->conn_pool->stream_count(), c.stream_kept ? 1u : 0u);
    if (!c.stream_kept) {
      EXPECT_TRUE(peer.WaitForClosed(1));
    }
    // Only the new-sequence answer is handed to the caller.
    if (c.expected == NimbErr::NewSeqNoBase) {
      auto* resp = dynamic_cast<GenericRespMsg*>(args.resp_msg());
      ASSERT_NE(resp, nullptr);
      EXPECT_EQ(resp->GetControlCode(), 2u);
    } else {
      // For the other codes the control answer is used up inside the exchange, so neither the
      // message nor its buffer may remain in the arguments.
      EXPECT_EQ(args.resp_msg(), nullptr);
      EXPECT_EQ(args.resp_buf(), nullptr);
    }
  }
}

TEST(MsgLibExecutor, ControlAnswersAreLoggedOncePerRequest) {
  Env env;
  WirePeer peer;
  peer.SetDefault(GetNodeInfoMsg::kType, Action::General(0, "later"));
  auto node = PeerNode(peer);
  GetNodeInfoMsg req;
  ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
  EXPECT_EQ(Exchange(args), NimbErr::TryAgain);
  EXPECT_EQ(Exchange(args), NimbErr::TryAgain);
  EXPECT_THAT(env.log.LinesWith("Peer is asking for a retry"), SizeIs(1));
  // New arguments around the same message log again, so the once-only memory belongs to the
  // ReqRespArgs and not to the request message, the node or the process.
  ReqRespArgs other(node.get(), &req, kNodeInfoResp, kQuick);
  EXPECT_EQ(Exchange(other), NimbErr::TryAgain);
  EXPECT_THAT(env.log.LinesWith("Peer is asking for a retry"), SizeIs(2));
}

// Whatever breaks a reply, the caller sees the same thing: RpcSendFailed, no reply left in the
// arguments and no stream left in the pool. The log line is what tells the causes apart.
TEST(MsgLibExecutor, BrokenRepliesFailAndDropTheStream) {
  struct Case {
    const char* name;
    Action action;
    RpcTimeoutCfg timeout;
    std::string log_line;
  };
  // The third row asks for 60000 ms with neither flag set, which makes the effective wait 0, so
  // the silent peer fails the exchange without a minute's delay. The last row is one byte over
  // kMaxReplyLen (134217728 + 1) and must be refused on the length alone.
  const Case cases[] = {
      {"silent peer", Action::Silence(), kQuick, "Failed rpc err='"},
      {"stall after the header", Action::StallBody(), kQuick, "Failed rpc err='"},
      {"no wait without flags", Action::Silence(), RpcTimeoutCfg{60000, false, false},
       "Failed rpc err='"},
      {"close mid reply", Action::CloseMidReply(), kQuick, "Failed rpc err='"},
      {"wrong type", Action::WrongType(), kQuick,
       "Received invalid resp op=StatOsdPathResp expected=GetNodeInfoResp "
       "peer=mds.svc.9@127.0.0.1:"},
      {"length 0", Action::BadLength(0), kQuick, "Failed to receive resp peer=mds.svc.9 from="},
      {"128 MiB + 1", Action::BadLength(134217729), kQuick,
       "Received a overbig msg size=134217729 from="},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer;
    peer.SetDefault(GetNodeInfoMsg::kType, c.action);
    auto node = PeerNode(peer);
    GetNodeInfoMsg req;
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, c.timeout);
    EXPECT_EQ(Exchange(args), NimbErr::RpcSendFailed);
    EXPECT_EQ(args.resp_msg(), nullptr);
    EXPECT_EQ(args.resp_buf(), nullptr);
    EXPECT_FALSE(env.log.LinesWith(c.log_line).empty());
    // Repeated once, each time on a new stream; both were dropped.
    EXPECT_EQ(RequestConns(peer), (std::vector<int>{1, 2}));
    // Both counters must be back at 0: a dropped stream that still counted as established would
    // make the pool believe it holds connections that are gone.
    EXPECT_EQ(node->conn_pool->stream_count(), 0u);
    EXPECT_EQ(node->conn_pool->estab_count(), 0u);
    EXPECT_THAT(env.log.LinesWith("Failed to rpc peer=mds.svc.9 msg="), SizeIs(1));
  }
}

// A peer that sends more than the reply's length leaves bytes on the stream
// after a complete exchange; on a pooled stream the next request would take
// them for its reply. The exchange itself stands, the stream goes; another
// idle stream of the same pool is healthy and stays.
TEST(MsgLibExecutor, BytesLeftAfterTheReplyDropTheStream) {
  // Produces the raw bytes of a full node info reply. The id marks which answer was read: 321 is
  // the right one, 999 the one left over on the stream.
  auto node_info = [](uint32_t id) {
    GetNodeInfoRespMsg msg;
    msg.firstText = "wire-peer";
    msg.nodeNumID = id;
    return Action::Reply(msg).bytes;
  };
  auto join = [](WirePeer::Bytes a, WirePeer::Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    WirePeer::Bytes first;  // all the peer sends for the first request
    NimbErr first_result;
    bool spare;  // a second idle stream sits in the pool during the exchange
  };
  // The rows cross two outcomes, OK and TryAgain, with and without an idle stream beside the one
  // in use. Both outcomes normally return the stream to the pool, so it is the surplus bytes alone
  // that cost it here.
  const Case cases[] = {
      {"an early answer to the next request", join(node_info(321), node_info(999)), NimbErr::OK,
       false},
      {"stray bytes", join(node_info(321), WirePeer::Bytes(10, 'x')), NimbErr::OK, false},
      {"a control answer and more", join(Action::General(0, "later").bytes, node_info(999)),
       NimbErr::TryAgain, false},
      {"stray bytes beside an idle stream", join(node_info(321), WirePeer::Bytes(10, 'x')),
       NimbErr::OK, true},
      {"a control answer and more beside an idle stream",
       join(Action::General(0, "later").bytes, node_info(999)), NimbErr::TryAgain, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer;
    peer.set_node_num_id(321);
    Action first;
    first.bytes = c.first;
    // Only the first request gets the surplus bytes. Later ones get the peer's default reply with
    // id 321, so reading a 999 would show that leftovers had been taken for an answer.
    peer.Script(GetNodeInfoMsg::kType, {first});
    auto node = PeerNode(peer);
    if (c.spare) {
      // Two idle streams: the exchange takes one, the other waits beside it.
      Socket* a = node->conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, true);
      Socket* b = node->conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, true);
      // Both streams are acquired before either is released. Releasing the first one earlier would
      // let the second acquire hand back the same stream, and the pool would hold one instead of
      // two.
      node->conn_pool->ReleaseStreamSocket(a);
      node->conn_pool->ReleaseStreamSocket(b);
      ASSERT_EQ(node->conn_pool->avail_count(), 2u);
    }

    GetNodeInfoMsg req;
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
    EXPECT_EQ(Exchange(args), c.first_result);
    if (c.first_result == NimbErr::OK) {
      auto* resp = dynamic_cast<GetNodeInfoRespMsg*>(args.resp_msg());
      ASSERT_NE(resp, nullptr);
      EXPECT_EQ(resp->nodeNumID, 321u);
    }
    // Which of the two idle streams the pool hands out is not assumed; the peer's record tells,
    // and the checks below use that number.
    const std::vector<int> first_conns = RequestConns(peer);
    ASSERT_THAT(first_conns, SizeIs(1));
    const int used = first_conns[0];
    EXPECT_EQ(node->conn_pool->stream_count(), c.spare ? 1u : 0u);
    EXPECT_EQ(node->conn_pool->avail_count(), c.spare ? 1u : 0u);
    EXPECT_TRUE(peer.WaitForClosed(used));

    // The next request gets its own answer: over the idle stream that
    // stayed, or else over a new one.
    GetNodeInfoMsg next;
    ReqRespArgs next_args(node.get(), &next, kNodeInfoResp, kQuick);
    ASSERT_EQ(Exchange(next_args), NimbErr::OK);
    auto* resp = dynamic_cast<GetNodeInfoRespMsg*>(next_args.resp_msg());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->nodeNumID, 321u);
    if (c.spare) {
      EXPECT_EQ(next_args.conn_state, ReqRespArgs::kConnPooled);
      // With two connections numbered 1 and 2, the survivor is the one not used first: if the
      // first request went over 2, the next must go over 1.
      EXPECT_EQ(RequestConns(peer), (std::vector<int>{used, used == 1 ? 2 : 1}));
    } else {
      EXPECT_EQ(RequestConns(peer), (std::vector<int>{1, 2}));
    }
    // Either way one idle stream is left: the spare that was reused, or the new one opened for the
    // second request.
    EXPECT_EQ(node->conn_pool->avail_count(), 1u);
  }
}

// The tool's factory, counting the messages it builds from received frames
// by type.
class CountingFactory : public NetMessageFactory {
 public:
  // Counts before delegating, so an attempt to build a message is recorded even when the base
  // factory produces nothing useful for the type.
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    ++built[type];
    return NetMessageFactory::ConstructFromMsgType(type);
  }
  std::map<unsigned short, int> built;
};

// An answer of another type than the one expected is refused from its
// header: the factory never builds it, so nothing of its payload is decoded.
TEST(MsgLibExecutor, WrongTypeIsRefusedBeforeItsPayloadIsDecoded) {
  Env env;
  CountingFactory factory;
  env.app().msg_factory = &factory;
  WirePeer peer;
  QueryWorkTimeRespMsg table;
  table.header = {"start_time", "name"};
  table.rows.push_back({"Jan09", "w0"});
  peer.SetDefault(GetNodeInfoMsg::kType, Action::Reply(table));
  peer.SetDefault(QueryWorkTimeMsg::kType, Action::Reply(table));
  auto node = PeerNode(peer);
  GetNodeInfoMsg req;
  ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
  EXPECT_EQ(Exchange(args), NimbErr::RpcSendFailed);
  EXPECT_EQ(args.resp_msg(), nullptr);
  EXPECT_THAT(
      env.log.LinesWith("Received invalid resp op=QueryWorkTimeResp expected=GetNodeInfoResp "
                        "peer=mds.svc.9@127.0.0.1:"),
      SizeIs(2));
  // Uses count() and not operator[], which would insert a zero entry for the type. A missing key
  // proves that the factory was never asked for it, on either of the two attempts.
  EXPECT_EQ(factory.built.count(QueryWorkTimeRespMsg::kType), 0u);
  // The same answer to the request that expects it is decoded.
  QueryWorkTimeMsg query(0);
  ReqRespArgs good(node.get(), &query, QueryWorkTimeRespMsg::kType, kQuick);
  ASSERT_EQ(Exchange(good), NimbErr::OK);
  // The counterpart to the check above: the counter does register this type when it is expected,
  // so its absence before was no fault of the counting.
  EXPECT_EQ(factory.built[QueryWorkTimeRespMsg::kType], 1);
  auto* resp = dynamic_cast<QueryWorkTimeRespMsg*>(good.resp_msg());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->header, table.header);
  EXPECT_EQ(resp->rows, table.rows);
}

TEST(MsgLibExecutor, LargeReplies) {
  struct Case {
    uint32_t total;
  };
  // The sizes sit on the edges: 65536 fills kReplyBufLen exactly, 65537 is one byte too many for
  // it, and 134217728 is kMaxReplyLen itself, which is still accepted.
  for (uint32_t total : {65536u, 65537u, 134217728u}) {
    SCOPED_TRACE(total);
    Env env;
    WirePeer peer;
    peer.set_node_num_id(5);
    peer.SetDefault(GetNodeInfoMsg::kType, Action::Padded(total));
    auto node = PeerNode(peer);
    GetNodeInfoMsg req;
    // Uses 30 seconds in place of kQuick, since moving 128 MiB may stall longer than 300 ms on a
    // loaded machine.
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, RpcTimeoutCfg{30000, false, true});
    ASSERT_EQ(Exchange(args), NimbErr::OK);
    auto* resp = dynamic_cast<GetNodeInfoRespMsg*>(args.resp_msg());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->nodeNumID, 5u);
    uint32_t len;
    // The first four bytes of the buffer are the message length, header included, so they must
    // equal the full padded size and not just that of the decoded part.
    std::memcpy(&len, args.resp_buf(), 4);
    EXPECT_EQ(len, total);
    // The last byte belongs to the buffer (ASan checks the size).
    EXPECT_EQ(args.resp_buf()[total - 1], 0);
  }
}

TEST(MsgLibExecutor, RepeatsOnceOnRpcSendFailed) {
  Env env;
  WirePeer peer;
  // The script holds one action, so only the first request meets a closed connection; the repeat
  // gets the default reply and the caller sees plain success.
  peer.Script(GetNodeInfoMsg::kType, {Action::Close()});
  auto node = PeerNode(peer);
  GetNodeInfoMsg req;
  ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
  EXPECT_EQ(Exchange(args), NimbErr::OK);
  EXPECT_EQ(RequestConns(peer), (std::vector<int>{1, 2}));
  EXPECT_THAT(env.log.LinesWith("Retrying rpc peer=mds.svc.9 msg="), SizeIs(1));
  EXPECT_TRUE(env.log.LinesWith("Failed to rpc peer=").empty());
}

// A management node that fails both attempts, or says it is not master, loses is_master; an mds
// node with the same failure keeps it. MgrNotMaster is not repeated, hence one request there
// against two for the closed connection.
TEST(MsgLibExecutor, ManagementNodeLosesMasterFlag) {
  struct Case {
    const char* name;
    NodeType type;
    Action action;
    NimbErr expected;
    bool master_after;
    int requests;
  };
  const Case cases[] = {
      {"mgr fails twice", NodeType::mgr, Action::Close(), NimbErr::RpcSendFailed, false, 2},
      {"mgr not master", NodeType::mgr, Action::General(3), NimbErr::MgrNotMaster, false, 1},
      {"mds fails twice", NodeType::mds, Action::Close(), NimbErr::RpcSendFailed, true, 2},
      {"mgr answers", NodeType::mgr, Action::Default(), NimbErr::OK, true, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer;
    peer.SetDefault(GetNodeInfoMsg::kType, c.action);
    auto node = PeerNode(peer, c.type);
    // The flag is set beforehand so that a cleared flag can only come from the exchange.
    node->is_master.store(true);
    GetNodeInfoMsg req;
    ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
    EXPECT_EQ(Exchange(args), c.expected);
    EXPECT_EQ(node->is_master.load(), c.master_after);
    EXPECT_THAT(RequestConns(peer), SizeIs(c.requests));
    const bool demoted = !c.master_after;
    EXPECT_THAT(env.log.LinesWith("Mark mgr to slave as rpc failed peer="),
                SizeIs(demoted ? 1 : 0));
    // The closing failure line is expected for the mds node only: for a manager the "Mark mgr to
    // slave" line stands in its place, once for both attempts.
    EXPECT_THAT(env.log.LinesWith("Failed to rpc peer="), SizeIs(c.type == NodeType::mds ? 1 : 0));
  }
}

// Without a connection no request is sent, but the result is still RpcSendFailed, so the connect
// is tried twice and logs two lines. kQuietConnect silences both and changes neither the result
// nor conn_state.
TEST(MsgLibExecutor, ConnectFailure) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    Env env;
    Node node("svc", 9, 0, 1, Nics({"127.0.0.4"}), nullptr);  // nothing listens there
    node.type = NodeType::oss;
    GetNodeInfoMsg req;
    ReqRespArgs args(&node, &req, kNodeInfoResp, kQuick);
    if (quiet) args.req_flags |= ReqRespArgs::kQuietConnect;
    EXPECT_EQ(Exchange(args), NimbErr::RpcSendFailed);
    EXPECT_EQ(args.conn_state, ReqRespArgs::kConnFailed);
    EXPECT_THAT(env.log.LinesWith("Failed to connect node=oss.svc.9 op="), SizeIs(quiet ? 0 : 2));
  }
}

TEST(MsgLibExecutor, SyncResponseTypesUseTheSyncPool) {
  Env env;
  WirePeer normal_peer({"127.0.0.2"});
  // A node has one port for all its addresses, so the sync peer must listen on the normal peer's
  // port and differ by address only. That lets the connection counts tell which pool was used.
  WirePeer sync_peer({"127.0.0.3"}, normal_peer.port());
  std::list<NicAddress> sync_nics = Nics({"127.0.0.3"});
  Node node("svc", 9, 0, normal_peer.port(), Nics({"127.0.0.2"}), &sync_nics);
  node.type = NodeType::oss;
  auto locals = std::make_shared<std::list<NicAddress>>(*env.local_nics);
  node.sync_pool->InitLocalNicList(locals);
  // 2091 lies between two sync types, 2090 and 2092, and is not one itself, so the check cannot be
  // written as a range.
  for (uint32_t resp_type : {2084u, 2090u, 2092u, 2114u, 2116u, 2091u}) {
    SCOPED_TRACE(resp_type);
    EXPECT_EQ(MsgLibExecutor::IsSyncRespType(resp_type), resp_type != 2091u);
  }
  GetNodeInfoMsg req;
  // The request is an ordinary node info request; the expected response type 2092 alone sends it
  // to the sync pool.
  ReqRespArgs args(&node, &req, 2092, kQuick);
  // The sync peer answers 6008, which is not the 2092 expected.
  EXPECT_EQ(Exchange(args), NimbErr::RpcSendFailed);
  // Two connections, because the wrong answer drops the stream and the repeat opens another;
  // neither attempt falls back to the normal pool.
  EXPECT_EQ(sync_peer.connections(), 2);
  EXPECT_EQ(normal_peer.connections(), 0);
}

// Counts its calls through the opaque data pointer, so the int behind it must outlive the
// exchange.
NimbErr FailAfterSend(Socket*, void* data) {
  ++*static_cast<int*>(data);
  return NimbErr::IoError;
}

// An error from the hook is returned as it is. IoError is not RpcSendFailed, so there is no repeat
// and the hook runs once; the stream is dropped, as the peer's answer to the sent request may
// still arrive on it.
TEST(MsgLibExecutor, AfterSendHookEndsTheExchange) {
  Env env;
  WirePeer peer;
  auto node = PeerNode(peer);
  GetNodeInfoMsg req;
  ReqRespArgs args(node.get(), &req, kNodeInfoResp, kQuick);
  int calls = 0;
  args.after_send = FailAfterSend;
  args.after_send_data = &calls;
  EXPECT_EQ(Exchange(args), NimbErr::IoError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(node->conn_pool->stream_count(), 0u);
  EXPECT_THAT(env.log.LinesWith("err=IoError node=mds.svc.9 op="), SizeIs(1));
}

TEST(MsgLibExecutor, SendReqHandsTheReplyOver) {
  Env env;
  WirePeer peer;
  peer.set_work_rows({"start_time", "name"}, {{"1", "a"}, {"2", "b"}});
  // The new-sequence answer is scripted for the first request only; the second gets the work rows
  // set above.
  peer.Script(QueryWorkTimeMsg::kType, {Action::General(2, "base")});
  auto node = PeerNode(peer);
  QueryWorkTimeMsg req(100);
  Reply reply;
  // A new-sequence control answer: failure, but the answer is handed over.
  EXPECT_FALSE(MsgLib::SendReq(*node, req, QueryWorkTimeRespMsg::kType, reply, kQuick));
  ASSERT_NE(reply.msg(), nullptr);
  EXPECT_EQ(reply.msg()->msgType, GenericRespMsg::kType);
  // The same Reply is used again on purpose: the control answer it still holds is released before
  // the new one is stored.
  EXPECT_TRUE(MsgLib::SendReq(*node, req, QueryWorkTimeRespMsg::kType, reply, kQuick));
  auto* resp = reply.As<QueryWorkTimeRespMsg>();
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->header, (std::vector<std::string>{"start_time", "name"}));
  EXPECT_THAT(resp->rows, SizeIs(2));
  // Both exchanges went over one stream.
  EXPECT_EQ(RequestConns(peer), (std::vector<int>{1, 1}));
}

// The two texts lie on either side of kSendBufLen (2048): 10 characters fit the first buffer, 5000
// force a larger one.
TEST(MsgLibExecutor, CreateMsgBufGrowsForLargeMessages) {
  Env env;
  for (size_t text_len : {size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(text_len);
    const std::string text(text_len, 'x');
    GenericRespMsg msg(1, text);
    std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(msg);
    // Encoding into no buffer at all still reports the length the message needs, which gives the
    // expected size independently of CreateMsgBuf.
    const auto [fit, len] = msg.EncodeMessage(nullptr, 0);
    (void)fit;
    ASSERT_EQ(buf.size(), len);
    uint32_t wire_len;
    std::memcpy(&wire_len, buf.data(), 4);
    EXPECT_EQ(wire_len, len);
    // The text is followed by one more byte at the end of the message, so for 10 characters the
    // range runs from 11 bytes before the end to 1 before it.
    EXPECT_EQ(std::string(buf.end() - 1 - static_cast<long>(text_len), buf.end() - 1), text);
  }
}

// Calls the two receive operations directly on an acquired stream, without an exchange around
// them, so the test itself must send the request and give the stream back.
TEST(MsgLibExecutor, RecvMsgBufIntoCallerBuffer) {
  Env env;
  WirePeer peer;
  auto node = PeerNode(peer);
  Socket* s = node->conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, true);
  GetNodeInfoMsg req;
  std::vector<char> out = MsgLib::executor_->CreateMsgBuf(req);
  // Too small a buffer for the reply: 0, after the header.
  char small[48];
  s->Send(out.data(), out.size(), 0);
  EXPECT_EQ(MsgLib::executor_->RecvMsgBuf(s, small, sizeof(small)), 0u);
  EXPECT_THAT(env.log.LinesWith("Received a msg that is too large. from=127.0.0.1:"), SizeIs(1));
  // Only the header was read, and the rest of the reply is still on its way or in the socket.
  // Returned to the pool, the stream would give those bytes to the next request as its reply.
  node->conn_pool->InvalidateStreamSocket(s);

  s = node->conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, true);
  s->Send(out.data(), out.size(), 0);
  char* buf = nullptr;
  const uint32_t len = MsgLib::executor_->RecvMsgBuf(s, &buf, kQuick);
  // Takes ownership before the first assertion, because a failing ASSERT leaves the test at once
  // and the malloc'ed buffer would leak.
  const MallocBuf owned(buf);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, peer.DefaultReply(GetNodeInfoMsg::kType).size());
  // This time the whole reply was read, so the stream is at a message boundary and may go back to
  // the pool.
  node->conn_pool->ReleaseStreamSocket(s);
}

}  // namespace
