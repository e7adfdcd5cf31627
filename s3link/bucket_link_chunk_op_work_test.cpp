// One chunk work against the storage fake: routing to an OSD, to the master
// of a mirror group and of a standby group, the answer copied into the
// caller's slot, failures left as the slot's error, and the completion
// record counted in every case.
#include "s3link/bucket_link_chunk_op_work.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "s3link/chunk_ops_test_util.h"
#include "s3link/msgs/link_msg_factory.h"

namespace {

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkChunkOpRespMsg;
using s3link::BucketLinkChunkOpWork;
using s3link::ChunkOpCompletion;

class ChunkOpWorkTest : public ::testing::Test {
 protected:
  ChunkOpWorkTest() {
    env_.app().msg_factory = &factory_;
    cluster_.fake.ServeChunkOps(nullptr);
  }

  // Runs one work for `osd` on this thread; the answer lands in `slot`.
  void Run(uint16_t osd, bool mirrored, bool standby, BucketLinkChunkOpRespMsg& slot) {
    auto msg = std::make_unique<BucketLinkChunkOpMsg>();
    msg->op = 3;
    msg->osd = osd;
    msg->mirrored = mirrored;
    msg->eid = "E1";
    msg->peid = "P1";
    BucketLinkChunkOpWork work(completion_, std::move(msg), standby, &slot, cluster_.map,
                               chunk_test::kWait);
    work.Process(nullptr, 0, nullptr, 0);
  }

  uint32_t Done() {
    MutexLock lock(completion_.mutex);
    return completion_.done;
  }

  pool_test::Env env_;
  s3link::LinkMsgFactory factory_;
  chunk_test::StorageCluster cluster_;
  ChunkOpCompletion completion_;
};

TEST_F(ChunkOpWorkTest, RoutesByTargetKindAndCopiesTheAnswer) {
  struct Case {
    uint16_t osd;
    bool mirrored;
    bool standby;
    uint16_t target;  // the OSD the request reaches
  };
  const std::vector<Case> cases{
      {103, false, false, 103},  // plain OSD
      {6, true, false, 103},     // mirror group 6: master 103
      {7, false, true, 104},     // standby group 7: master 104
      {5, true, true, 101},      // mirrored wins over standby
  };
  auto const addrs = chunk_test::StorageCluster::Addrs();
  for (size_t i = 0; i < cases.size(); ++i) {
    Case const& c = cases[i];
    SCOPED_TRACE(c.osd);
    StorageFake::ChunkAnswer a;
    a.answer = 1;
    a.msg = "done " + std::to_string(i);
    a.parts = {{static_cast<uint32_t>(i + 1), "\"etag" + std::to_string(i) + "\""}, {9, "x"}};
    a.with_hot_size = true;
    a.hot_size = 1000 + i;
    cluster_.fake.AnswerChunkOps(c.target, {a});

    BucketLinkChunkOpRespMsg slot;
    Run(c.osd, c.mirrored, c.standby, slot);
    EXPECT_EQ(Done(), i + 1);
    EXPECT_EQ(slot.err, 0u);
    EXPECT_EQ(slot.answer, 1u);
    EXPECT_EQ(slot.msg, a.msg);
    EXPECT_EQ(slot.parts, a.parts);
    EXPECT_EQ(slot.hot_size, 1000 + i);

    auto const reqs = cluster_.fake.ChunkRequests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs.back().target_id, c.target);
    EXPECT_EQ(reqs.back().osd, c.osd);  // the payload keeps the group id
    EXPECT_EQ(reqs.back().addr, addrs[c.target - 101]);
    EXPECT_EQ(reqs.back().eid, "E1");
    EXPECT_EQ(reqs.back().peid, "P1");
  }
  EXPECT_EQ(env_.log.LinesWith("Run link chunk op work msg=(op=3.E1").size(), cases.size());
}

TEST_F(ChunkOpWorkTest, FailuresEndInTheSlotAndStillCount) {
  // A target nobody serves: the exchange fails before anything is sent.
  BucketLinkChunkOpRespMsg unknown;
  Run(109, false, false, unknown);
  EXPECT_EQ(Done(), 1u);
  EXPECT_EQ(unknown.RpcResult(), NimbErr::UknownNode);
  EXPECT_EQ(env_.log.LinesWith("Failed to rpc msg=(op=3.E1").size(), 1u);

  // A mirror group that does not exist.
  BucketLinkChunkOpRespMsg no_group;
  Run(9, true, false, no_group);
  EXPECT_EQ(Done(), 2u);
  EXPECT_EQ(no_group.RpcResult(), NimbErr::UnknownOsd);

  // The service closes the stream twice (the executor's one repeat).
  cluster_.fake.peer().ScriptOn(chunk_test::StorageCluster::Addrs()[1], 2187,
                                {WirePeer::Action::Close(), WirePeer::Action::Close()});
  BucketLinkChunkOpRespMsg closed;
  Run(102, false, false, closed);
  EXPECT_EQ(Done(), 3u);
  EXPECT_EQ(closed.RpcResult(), NimbErr::RpcSendFailed);

  // The service reports an error of its own: copied with its message.
  StorageFake::ChunkAnswer err;
  err.err = NimbErr::NoSpaceLeft;
  err.msg = "disk full";
  cluster_.fake.AnswerChunkOps(101, {err});
  BucketLinkChunkOpRespMsg failed;
  Run(101, false, false, failed);
  EXPECT_EQ(Done(), 4u);
  EXPECT_EQ(failed.RpcResult(), NimbErr::NoSpaceLeft);
  EXPECT_EQ(failed.msg, "disk full");
  EXPECT_EQ(env_.log.LinesWith("Failed to linkio msg=(op=3.E1").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("err=NoSpaceLeft").size(), 1u);
}

}  // namespace
