/*
 * Drives RPC<Resp> through its retry loop against a scripted executor and checks the returned
 * code, the number of exchanges, the nodes addressed, the log lines and which answer is still
 * held. A test fills the script with steps, each giving whether an answer arrives, its result code
 * and an optional hook that changes the cluster in mid-call, then sends and reads the counters.
 * The fixture holds the node store, group map and application that the RPC object reaches through
 * its ClusterMap. Two further tests, without the fixture, check the pause lengths and the errno
 * table.
 */
#include "cluster/rpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_map.h"
#include "cluster/mirror_mapper.h"
#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/node_store_servers.h"
#include "cluster/rpc_errno.h"
#include "cluster/rpc_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/unlink_file_msg.h"
#include "net/node.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"

namespace {

// An answer that counts the live instances, so the tests see which answers
// the RPC object still holds.
class CountedResp : public GetEntryInfoRespMsg {
 public:
  // The count rises here and falls in the overriding destructor, so an answer deleted through a
  // base pointer is counted out too.
  explicit CountedResp(NimbErr r) : GetEntryInfoRespMsg(r) { ++live; }
  ~CountedResp() override { --live; }
  static int live;
};
int CountedResp::live = 0;

using Step = RpcStep;

// Each test gets a fresh fixture, so the script, log and exchange counts start anew. `exec_` is
// declared before `swap_`, which holds its address, and is therefore destroyed after it.
class RpcTest : public ::testing::Test {
 protected:
  RpcTest() : log_(5), mds_(NodeType::mds) {
    node7_ = std::make_shared<Node>("m7", 7, 0);
    node12_ = std::make_shared<Node>("m12", 12, 0);
    node13_ = std::make_shared<Node>("m13", 13, 0);
    mds_.InsertNode(node7_);
    mds_.InsertNode(node12_);
    mds_.InsertNode(node13_);
    // Group 3 resolves to node 12 first; a switchover makes it resolve to node 13.
    groups_.groups[3] = {12, 13};
    map_.app = &app_;
    map_.mds_groups = &groups_;
    map_.mds_nodes = &mds_;
    entry_.owner_node_id = 7;
    req_.entry_info = &entry_;
  }
  // Runs after the locals of the test body are gone, so an answer that outlived its RPC object
  // shows up here.
  ~RpcTest() override { EXPECT_EQ(CountedResp::live, 0); }

  // The RPC object copies `map_`, so pointers in `map_` must be changed before this call. Changes
  // inside the node store or the groups are still seen later, since the copy points at the same
  // objects. The zero sleep cap makes each pause 0 seconds; without it a request that keeps
  // failing would take 115 seconds.
  std::unique_ptr<RPC<GetEntryInfoRespMsg>> MakeRpc() {
    auto rpc = std::make_unique<RPC<GetEntryInfoRespMsg>>(map_, GetEntryInfoRespMsg::kType);
    rpc->max_sleep_secs = 0;
    return rpc;
  }

  // Counts over the whole log captured so far, so a test that sends several times must compare
  // with an earlier count or expect the sum.
  size_t Lines(std::string const& text) { return log_.LinesWith(text).size(); }

  LogCapture log_;
  ScriptedExecutor exec_{
      [](Step const& step) { return new CountedResp(static_cast<NimbErr>(step.code)); }};
  ExecutorSwap swap_{&exec_};
  MasterMgmtApp app_;
  MirrorMapper groups_;
  NodeStoreServers mds_;
  ClusterMap map_;
  std::shared_ptr<Node> node7_, node12_, node13_;
  EntryInfo entry_;
  GetEntryInfoMsg req_;
};

TEST_F(RpcTest, Defaults) {
  RPC<GetEntryInfoRespMsg> rpc(map_, 2046);
  EXPECT_TRUE(rpc.retry);
  EXPECT_EQ(rpc.max_retries, 16);
  EXPECT_EQ(rpc.max_sleep_secs, 10);
  EXPECT_TRUE(rpc.log_dont_exist);
  EXPECT_TRUE(rpc.log_not_empty);
  EXPECT_EQ(rpc.timeout_cfg.timeout_ms, 0);
  EXPECT_TRUE(rpc.timeout_cfg.floored);
  EXPECT_FALSE(rpc.timeout_cfg.exact);
  EXPECT_EQ(rpc.resp, nullptr);
  EXPECT_EQ(rpc.resp_type, 2046u);
  EXPECT_EQ(rpc.cluster_map.mds_nodes, &mds_);
}

// An OK result returns before the pause is reached, so no line is logged. The timeout settings and
// the request's own address must reach the executor unchanged.
TEST_F(RpcTest, OkOnFirstTry) {
  auto rpc = MakeRpc();
  rpc->timeout_cfg = {600000, false, true};
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::OK);
  EXPECT_EQ(exec_.exchanges, 1);
  EXPECT_EQ(exec_.nodes, std::vector<uint32_t>{7});
  EXPECT_EQ(exec_.requests, std::vector<NetMessage*>{&req_});
  EXPECT_EQ(exec_.last_resp_type, 2046u);
  EXPECT_EQ(exec_.last_timeout.timeout_ms, 600000);
  EXPECT_TRUE(exec_.last_timeout.exact);
  ASSERT_NE(rpc->resp, nullptr);
  // `resp` is the held message seen as the response class, not a second object, so both pointers
  // must agree.
  EXPECT_EQ(static_cast<NetMessage*>(rpc->resp), rpc->resp_msg());
  EXPECT_NE(rpc->resp_buf(), nullptr);
  EXPECT_TRUE(log_.Lines().empty());
}

// One first try and 16 repeats make 17 exchanges. The limit is checked after the pause has raised
// the counter, so the last try is also logged, as retried=17, and 17 > 16 then ends the loop.
TEST_F(RpcTest, TryAgainOnEveryTry) {
  exec_.script = {Step{true, NimbErr::TryAgain, {}}};
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::TryAgain);
  EXPECT_EQ(exec_.exchanges, 17);
  auto pauses = log_.LinesWith("Send failed msg=");
  ASSERT_EQ(pauses.size(), 17u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_NE(pauses[i].find("Send failed msg=2046 retried=" + std::to_string(i + 1)),
              std::string::npos)
        << pauses[i];
    // The pause line is logged inside a lambda, so the function name in it is operator(); moving
    // that log call into a named function would break this check.
    EXPECT_NE(pauses[i].find(" operator():"), std::string::npos) << pauses[i];
  }
  EXPECT_EQ(Lines("Result has err=TryAgain rsptype=2046 node=mds.m7.7"), 17u);
  EXPECT_EQ(Lines("SendOp:"), 17u);
  EXPECT_EQ(CountedResp::live, 1);  // only the last answer is held
}

// The third try's hook sets the stop flag while its answer is still TryAgain. The pause after it
// is logged, then the check at the top of the loop returns RpcSendFailed in place of the last
// result, and the scripted OK is not reached.
TEST_F(RpcTest, StopFlagAfterThirdTry) {
  exec_.script = {Step{true, NimbErr::TryAgain, {}}, Step{true, NimbErr::TryAgain, {}},
                  Step{true, NimbErr::TryAgain, [this] { app_.SelfTerminate(); }},
                  Step{true, NimbErr::OK, {}}};
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(exec_.exchanges, 3);
  EXPECT_EQ(Lines("Send failed msg=2046"), 3u);
}

TEST_F(RpcTest, NoApplicationObject) {
  // Must precede MakeRpc, which copies the map.
  map_.app = nullptr;
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(exec_.exchanges, 0);
}

// A failed lookup counts as a try: it is logged, paused after and repeated like a failed exchange.
// The result keeps its starting value, RpcSendFailed, because no exchange replaces it.
TEST_F(RpcTest, NoNodeOnAnyTry) {
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 99, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(exec_.exchanges, 0);
  auto invalid = log_.LinesWith("Node is invalid when send msg=" + req_.ToStr());
  ASSERT_EQ(invalid.size(), 17u);
  EXPECT_NE(invalid[0].find(" SendWithRetry:"), std::string::npos) << invalid[0];
  EXPECT_EQ(Lines("Send failed msg=2046 retried="), 17u);
  EXPECT_EQ(Lines("retried=17"), 1u);
}

// The hook removes node 7 during the first exchange, so the other 16 tries find no node. Only an
// exchange sets the result, so the TryAgain of the first try is what the call returns.
TEST_F(RpcTest, TryAgainThenNoNodeKeepsTryAgain) {
  exec_.script = {Step{true, NimbErr::TryAgain, [this] { mds_.DelNode(7); }}};
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::TryAgain);
  EXPECT_EQ(exec_.exchanges, 1);
  EXPECT_EQ(Lines("Node is invalid when send msg="), 16u);
}

TEST_F(RpcTest, MirrorGroupRouting) {
  auto rpc = MakeRpc();
  // The group id is the low 16 bits; each try asks the map again.
  exec_.script = {Step{true, NimbErr::TryAgain,
                       [this] {
                         // The guard ends with the hook, before the next try looks up the group.
                         MirrorMapper::WriteGuard guard(groups_);
                         groups_.switchover(3);
                       }},
                  Step{true, NimbErr::OK, {}}};
  // 0x10003 has 3 in its low 16 bits, so the first try goes to node 12 and the one after the
  // switchover to node 13.
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 0x10003, true), NimbErr::OK);
  EXPECT_EQ(exec_.nodes, (std::vector<uint32_t>{12, 13}));

  auto unknown = MakeRpc();
  unknown->retry = false;
  // Group 4 is not in the map, so no exchange takes place and the count stays at 2.
  EXPECT_EQ(unknown->SendWithRetry(req_, false, 4, true), NimbErr::RpcSendFailed);
  EXPECT_EQ(exec_.exchanges, 2);
}

TEST_F(RpcTest, RefMds) {
  EXPECT_EQ(map_.RefMds(7, false), node7_);
  EXPECT_EQ(map_.RefMds(8, false), nullptr);
  EXPECT_EQ(map_.RefMds(0, false), nullptr);
  EXPECT_EQ(map_.RefMds(3, true), node12_);
  {
    MirrorMapper::WriteGuard guard(groups_);
    groups_.switchover(3);
  }
  EXPECT_EQ(map_.RefMds(3, true), node13_);
  EXPECT_EQ(map_.RefMds(5, true), nullptr);
  auto local = std::make_shared<Node>("local", 40, 0);
  // Node 40 is not inserted in the store; it is found because the lookup by id also covers the
  // local node.
  mds_.SetLocalNode(local);
  EXPECT_EQ(map_.RefMds(40, false), local);
}

// With `retry` off the pause step still runs once before the loop ends, hence the single line with
// retried=1.
TEST_F(RpcTest, RetryOff) {
  exec_.script = {Step{true, NimbErr::TryAgain, {}}};
  auto rpc = MakeRpc();
  rpc->retry = false;
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::TryAgain);
  EXPECT_EQ(exec_.exchanges, 1);
  EXPECT_EQ(Lines("Send failed msg=2046 retried=1"), 1u);
  EXPECT_EQ(Lines("Send failed msg="), 1u);
}

// Each flag silences its own result code only: DontExist stays quiet with `log_dont_exist` off,
// while AlreadyExist is logged with both flags off. None of these codes is repeated, and the
// answer stays readable through `resp` although the result is not OK.
TEST_F(RpcTest, QuietAndLoggedResults) {
  struct Row {
    NimbErr result;
    bool log_dont_exist, log_not_empty;
    size_t lines;
  };
  for (Row r : {Row{NimbErr::DontExist, false, true, 0}, Row{NimbErr::DontExist, true, true, 1},
                Row{NimbErr::NotEmpty, true, false, 0}, Row{NimbErr::NotEmpty, false, true, 1},
                Row{NimbErr::AlreadyExist, false, false, 1}}) {
    // The log and the exchange count run on across the rows, so each row is judged by the
    // difference.
    const size_t before = Lines("Result has err=");
    const int exchanges = exec_.exchanges;
    exec_.script = {Step{true, r.result, {}}};
    auto rpc = MakeRpc();
    rpc->log_dont_exist = r.log_dont_exist;
    rpc->log_not_empty = r.log_not_empty;
    EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), r.result);
    EXPECT_EQ(exec_.exchanges - exchanges, 1) << NimbErrToStr(r.result);
    EXPECT_EQ(Lines("Result has err=") - before, r.lines) << NimbErrToStr(r.result);
    ASSERT_NE(rpc->resp, nullptr);
    EXPECT_EQ(rpc->resp->RpcResult(), r.result);
  }
  EXPECT_EQ(Lines("Result has err=DontExist rsptype=2046 node=mds.m7.7"), 1u);
}

// Creates and removals are sent again after a transport failure, like every
// other request: the peers rely on that repeat.
TEST_F(RpcTest, TransportFailureRepeatsCreateAndUnlink) {
  EntryInfo parent;
  std::vector<uint16_t> ids;
  MkDirMsg mkdir;
  mkdir.parent_info = &parent;
  mkdir.ids = &ids;
  UnlinkFileMsg unlink;
  unlink.parent_info = &parent;
  // The first step gives no answer, which SendOp turns into RpcSendFailed, and the loop sends the
  // same request object again.
  exec_.script = {Step{false, NimbErr::OK, {}}, Step{true, NimbErr::OK, {}}};
  auto rpc = MakeRpc();
  EXPECT_EQ(rpc->SendWithRetry(mkdir, false, 7, false), NimbErr::OK);
  exec_.script = {Step{false, NimbErr::OK, {}}, Step{true, NimbErr::OK, {}}};
  EXPECT_EQ(rpc->SendWithRetry(unlink, false, 7, false), NimbErr::OK);
  EXPECT_EQ(exec_.requests, (std::vector<NetMessage*>{&mkdir, &mkdir, &unlink, &unlink}));
  EXPECT_EQ(Lines("Failed to rpc with mds.m7.7 rsptype=2046"), 2u);
}

// Mixes answered and unanswered tries, so that a release missed on either path would leave more
// than one live answer.
TEST_F(RpcTest, OnlyTheLastResponseIsKept) {
  exec_.script = {Step{true, NimbErr::TryAgain, {}}, Step{false, NimbErr::OK, {}},
                  Step{true, NimbErr::TryAgain, {}}, Step{true, NimbErr::OK, {}}};
  {
    auto rpc = MakeRpc();
    EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::OK);
    EXPECT_EQ(exec_.exchanges, 4);
    EXPECT_EQ(CountedResp::live, 1);
    EXPECT_EQ(rpc->resp->RpcResult(), NimbErr::OK);
    // A second send on the same object releases the first answer.
    EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::OK);
    EXPECT_EQ(CountedResp::live, 1);
  }
  EXPECT_EQ(CountedResp::live, 0);
}

TEST_F(RpcTest, ToMasterManagement) {
  app_.master = std::make_shared<Node>("mgr1", 1, 0);
  app_.master->type = NodeType::mgr;
  auto rpc = MakeRpc();
  // `to_mgmt` takes precedence: the id 7 and the group flag are ignored and the master, node 1, is
  // addressed.
  EXPECT_EQ(rpc->SendWithRetry(req_, true, 7, true), NimbErr::OK);
  EXPECT_EQ(exec_.nodes, std::vector<uint32_t>{1});
  EXPECT_EQ(app_.last_port, 0);

  app_.master = nullptr;
  auto none = MakeRpc();
  // Two repeats after the first try give three lookups and three log lines, as the master is asked
  // for anew on each try.
  none->max_retries = 2;
  EXPECT_EQ(none->SendWithRetry(req_, true, 7, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(exec_.exchanges, 1);
  EXPECT_EQ(Lines("Node is invalid when send msg="), 3u);
}

// The answer has the expected type number 2046 but another class, so the typed view of the reply
// is null. SendOp then reports RpcSendFailed and leaves `resp` null, so a caller cannot read it as
// the wrong class.
TEST_F(RpcTest, AnswerOfAnotherClassIsATransportFailure) {
  class Other : public NetMessage {
   public:
    Other() : NetMessage(2046) {}
    void EncodePayload(Encoder&) const override {}
    bool DecodePayload(char const*, unsigned long) override { return true; }
  };
  ScriptedExecutor other([](Step const&) { return new Other(); });
  // Takes the place of the fixture's executor within this test, so the exchange is counted in
  // `other`.
  ExecutorSwap swap(&other);
  auto rpc = MakeRpc();
  rpc->retry = false;
  EXPECT_EQ(rpc->SendWithRetry(req_, false, 7, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(other.exchanges, 1);
  EXPECT_EQ(rpc->resp, nullptr);
  EXPECT_EQ(Lines("Failed to rpc with mds.m7.7 rsptype=2046"), 1u);
}

// LinkKvRespMsg carries its result in the second u32; the first never counts.
TEST_F(RpcTest, LinkKvResultIsTheSecondField) {
  ScriptedExecutor kv([](Step const& step) {
    auto* m = new LinkKvRespMsg(static_cast<NimbErr>(step.code));
    // A TryAgain in the first field would cause a repeat if it were taken for the result; the
    // single exchange below shows that it is not.
    m->value = static_cast<uint32_t>(NimbErr::TryAgain);
    return m;
  });
  ExecutorSwap swap(&kv);
  LinkKvMsg req;
  req.op = LinkKvMsg::kOpList;
  RPC<LinkKvRespMsg> rpc(map_, LinkKvRespMsg::kType);
  rpc.max_sleep_secs = 0;
  EXPECT_EQ(rpc.SendWithRetry(req, false, 7, false), NimbErr::OK);
  EXPECT_EQ(kv.exchanges, 1);
  ASSERT_NE(rpc.resp, nullptr);
  EXPECT_EQ(rpc.resp->value, static_cast<uint32_t>(NimbErr::TryAgain));

  kv.script = {Step{true, NimbErr::TryAgain, {}}, Step{true, NimbErr::DontExist, {}}};
  EXPECT_EQ(rpc.SendWithRetry(req, false, 7, false), NimbErr::DontExist);
  // One exchange from the first send plus two from this one: TryAgain is repeated, DontExist ends
  // the call.
  EXPECT_EQ(kv.exchanges, 3);
  EXPECT_EQ(kv.last_resp_type, 1227u);
  EXPECT_EQ(Lines("Result has err=DontExist rsptype=1227 node=mds.m7.7"), 1u);
}

// With the defaults a request that keeps failing pauses 0, 1, ..., 9 and then
// 10 seconds seven times: 115 seconds over its 17 tries.
TEST(RpcPauseTest, PausesGrowToTheCap) {
  std::vector<int> pauses;
  int total = 0;
  // Runs to 16 inclusive because the pause also follows the last try: 0 to 9 add up to 45, and
  // seven pauses of 10 add 70.
  for (int retried = 0; retried <= 16; ++retried) {
    pauses.push_back(RPC<GetEntryInfoRespMsg>::PauseSecs(retried, 10));
    total += pauses.back();
  }
  EXPECT_EQ(pauses, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10, 10}));
  EXPECT_EQ(total, 115);
  EXPECT_EQ(RPC<GetEntryInfoRespMsg>::PauseSecs(5, 0), 0);
  // A negative cap must give 0, since the value is cast to unsigned for sleep() and would
  // otherwise become a huge wait.
  EXPECT_EQ(RPC<GetEntryInfoRespMsg>::PauseSecs(5, -3), 0);
}

TEST(RpcErrnoTest, Table) {
  struct Row {
    uint32_t e;
    NimbErr err;
  };
  // Has a row for each value the table sets, plus the gaps 3 and 129 inside it, 131 just past its
  // end and the largest uint32_t. A new mapping needs its row here as well.
  for (Row r : {Row{0, NimbErr::OK},
                Row{1, NimbErr::PermissionDenied},
                Row{2, NimbErr::DontExist},
                Row{3, NimbErr::InternalError},
                Row{4, NimbErr::Interrupted},
                Row{5, NimbErr::IoError},
                Row{7, NimbErr::ArgumentListTooLong},
                Row{11, NimbErr::RedirtyData},
                Row{12, NimbErr::OutOfMemory},
                Row{14, NimbErr::BadAddress},
                Row{16, NimbErr::InUse},
                Row{17, NimbErr::AlreadyExist},
                Row{20, NimbErr::NotDir},
                Row{22, NimbErr::InvalidArgument},
                Row{27, NimbErr::ArgumentTooLarge},
                Row{28, NimbErr::NoSpaceLeft},
                Row{30, NimbErr::ReadonlyFilesystem},
                Row{34, NimbErr::NumericalValueOutOfRange},
                Row{36, NimbErr::NameTooLong},
                Row{38, NimbErr::FatalError},
                Row{39, NimbErr::NotEmpty},
                Row{61, NimbErr::NoDataAvailable},
                Row{64, NimbErr::S3Error},
                Row{70, NimbErr::RpcSendFailed},
                Row{71, NimbErr::CompressFailed},
                Row{78, NimbErr::RemoteChanged},
                Row{85, NimbErr::S3WorkerBusy},
                Row{95, NimbErr::NotSupported},
                Row{110, NimbErr::RpcTimedout},
                Row{122, NimbErr::QuotaExceeded},
                Row{129, NimbErr::InternalError},
                Row{130, NimbErr::MgrNotMaster},
                Row{131, NimbErr::InternalError},
                Row{0xFFFFFFFF, NimbErr::InternalError}}) {
    EXPECT_EQ(NimbErrFromErrno(r.e), r.err) << r.e;
  }
}

}  // namespace
