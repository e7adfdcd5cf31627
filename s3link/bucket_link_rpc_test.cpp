// The typed send over the bucket-link answers: link operations go to the
// master management node and carry an errno, file operations go to a
// metadata node and carry a NimbErr.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_map.h"
#include "cluster/node_store_servers.h"
#include "cluster/rpc.h"
#include "cluster/rpc_test_util.h"
#include "net/node.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/msgs/bucket_link_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"
#include "testing/log_capture.h"

namespace {

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;
using s3link::BucketLinkOpMsg;
using s3link::BucketLinkOpRespMsg;

// Cluster of one management node, id 1, and one metadata node, id 7. The ids differ, so a request
// that went to the wrong kind of node shows up in the executor's node list. map_ holds plain
// pointers to app_ and mds_, so it is declared after them and destroyed before them.
class BucketLinkRpcTest : public ::testing::Test {
 protected:
  BucketLinkRpcTest() : log_(5), mds_(NodeType::mds) {
    app_.master = std::make_shared<Node>("mgr1", 1, 0);
    app_.master->type = NodeType::mgr;
    mds_.InsertNode(std::make_shared<Node>("m7", 7, 0));
    map_.app = &app_;
    map_.mds_nodes = &mds_;
  }

  size_t Lines(std::string const& text) { return log_.LinesWith(text).size(); }

  LogCapture log_;
  MasterMgmtApp app_;
  NodeStoreServers mds_;
  ClusterMap map_;
};

TEST_F(BucketLinkRpcTest, LinkOperationErrnoAnswers) {
  // The first u32 (the link id) would read as DontExist; only the errno in
  // the second decides.
  ScriptedExecutor exec([](RpcStep const& step) {
    auto* m = new BucketLinkOpRespMsg();
    m->link_id = 2;
    m->result = step.code;
    return m;
  });
  // Declared after exec, so it is destroyed first, while the executor it was given still exists.
  ExecutorSwap swap(&exec);
  struct Row {
    uint32_t errno_value;
    NimbErr result;
    int exchanges;
  };
  // Seven rows end after one exchange, errno 11 with RedirtyData among them. Errno 70 turns into
  // RpcSendFailed, which is sent again until the tries run out: one first send and 16 repeats make
  // 17.
  for (Row r : {Row{0, NimbErr::OK, 1}, Row{2, NimbErr::DontExist, 1},
                Row{11, NimbErr::RedirtyData, 1}, Row{38, NimbErr::FatalError, 1},
                Row{130, NimbErr::MgrNotMaster, 1}, Row{131, NimbErr::InternalError, 1},
                Row{0xFFFFFFFF, NimbErr::InternalError, 1}, Row{70, NimbErr::RpcSendFailed, 17}}) {
    SCOPED_TRACE(r.errno_value);
    // exec keeps counting across the rows, so a row's own share is a difference.
    const int before = exec.exchanges;
    exec.script = {RpcStep{true, r.errno_value}};
    BucketLinkOpMsg req;
    auto rpc = std::make_unique<RPC<BucketLinkOpRespMsg>>(map_, BucketLinkOpRespMsg::kType);
    rpc->max_sleep_secs = 0;
    // The id arguments are ignored for the management node.
    EXPECT_EQ(rpc->SendWithRetry(req, true, 7, true), r.result);
    EXPECT_EQ(exec.exchanges - before, r.exchanges);
    EXPECT_EQ(exec.last_resp_type, 2184u);
    ASSERT_NE(rpc->resp, nullptr);
    EXPECT_EQ(rpc->resp->result, r.errno_value);
  }
  // Seven rows of one exchange and one row of 17 give 24 entries, and each must be node 1 although
  // the calls pass id 7.
  EXPECT_EQ(exec.nodes, std::vector<uint32_t>(exec.nodes.size(), 1));
  EXPECT_EQ(app_.last_port, 0);
  EXPECT_EQ(Lines("Result has err=RpcSendFailed rsptype=2184"), 17u);
  EXPECT_EQ(Lines("Result has err=DontExist rsptype=2184"), 1u);
}

TEST_F(BucketLinkRpcTest, FileOperationResultAndRouting) {
  ScriptedExecutor exec([](RpcStep const& step) {
    return new BucketLinkFileOpRespMsg(static_cast<NimbErr>(step.code));
  });
  ExecutorSwap swap(&exec);
  // req keeps the address of parent, so parent has to outlive both sends.
  EntryInfo parent;
  parent.owner_node_id = 7;
  parent.file_name = "dir";
  BucketLinkFileOpMsg req;
  req.op = BucketLinkFileOpMsg::kOpCheckUnused;
  req.file_name = "f1";
  req.parent_info = &parent;

  // TryAgain is retried and InUse is final, so the two steps make two exchanges, both with node 7.
  exec.script = {RpcStep{true, NimbErr::TryAgain}, RpcStep{true, NimbErr::InUse}};
  RPC<BucketLinkFileOpRespMsg> rpc(map_, BucketLinkFileOpRespMsg::kType);
  rpc.max_sleep_secs = 0;
  EXPECT_EQ(rpc.SendWithRetry(req, false, 7, false), NimbErr::InUse);
  EXPECT_EQ(exec.nodes, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(exec.last_resp_type, 2190u);
  EXPECT_EQ(Lines("Result has err=InUse rsptype=2190"), 1u);

  // No metadata node 8: the request's own text names what was not sent.
  rpc.retry = false;
  EXPECT_EQ(rpc.SendWithRetry(req, false, 8, false), NimbErr::RpcSendFailed);
  // Still the 2 exchanges of the first send: an unknown node id fails before the executor is
  // reached.
  EXPECT_EQ(exec.exchanges, 2);
  EXPECT_EQ(Lines("Node is invalid when send msg=" + req.ToStr()), 1u);
}

}  // namespace
