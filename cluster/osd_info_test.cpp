/*
 * Runs OsdInfo::StatOsdPath against a scripted peer on the loopback address and checks outputs,
 * return codes and the bytes of the requests sent. Answer builds the scripted replies, and Stat
 * passes the fields of a Figures in the argument order the call expects. One test covers answers
 * with and without an error, the other covers exchanges that bring no usable answer.
 */
#include "cluster/osd_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "testing/wire_peer.h"

namespace {

using Action = WirePeer::Action;

const RpcTimeoutCfg kQuick{2000, false, true};

std::shared_ptr<Node> StorageNode(uint16_t port) {
  auto node = std::make_shared<Node>("oss1", 21, 0, port, pool_test::Nics({"127.0.0.1"}), nullptr);
  node->type = NodeType::oss;
  return node;
}

struct Figures {
  // No scripted answer contains -1, so a field that still holds it was not written.
  int64_t free_space = -1, total_space = -1, free_inodes = -1, total_inodes = -1;
};

NimbErr Stat(Node& node, uint16_t osd, Figures* f, bool feature) {
  return OsdInfo::StatOsdPath(node, osd, &f->free_space, &f->total_space, &f->free_inodes,
                              &f->total_inodes, feature, kQuick);
}

// The four values differ from one another, so a mix-up of free and total or of space and inodes
// shows in the expectations.
Action Answer(uint32_t result) {
  StatStoragePathRespMsg resp;
  resp.result = result;
  resp.value1 = 1000;  // total space
  resp.value2 = 400;   // free space
  resp.value3 = 90;    // total inodes
  resp.value4 = 30;    // free inodes
  return Action::Reply(resp);
}

TEST(OsdInfoTest, StatOsdPathAgainstAStorageService) {
  pool_test::Env env;
  WirePeer peer;
  peer.Script(StatStoragePathMsg::kType,
              {Answer(0), Answer(static_cast<uint32_t>(NimbErr::UnknownOsd))});
  auto node = StorageNode(peer.port());

  Figures f;
  EXPECT_EQ(Stat(*node, 7, &f, true), NimbErr::OK);
  EXPECT_EQ(f.total_space, 1000);
  EXPECT_EQ(f.free_space, 400);
  EXPECT_EQ(f.total_inodes, 90);
  EXPECT_EQ(f.free_inodes, 30);

  // An error answer still fills the outputs.
  Figures g;
  EXPECT_EQ(Stat(*node, 8, &g, false), NimbErr::UnknownOsd);
  EXPECT_EQ(g.total_space, 1000);
  EXPECT_EQ(g.free_inodes, 30);

  // The requests carried the OSD id, and the feature flag only when asked.
  std::vector<WirePeer::Received> requests;
  // Filtering by type keeps other messages the peer may have received from shifting the indexes
  // used below.
  for (auto const& m : peer.Messages()) {
    if (m.type == StatStoragePathMsg::kType) requests.push_back(m);
  }
  // ASSERT ends the test here on a wrong count, before requests[0] and requests[1] are accessed.
  ASSERT_EQ(requests.size(), 2u);
  uint16_t flags = 0, osd = 0;
  // In the frame the feature flags are read as two bytes at offset 4 and the OSD id as two bytes
  // at offset 40; memcpy avoids a misaligned read.
  std::memcpy(&flags, requests[0].frame.data() + 4, 2);
  std::memcpy(&osd, requests[0].frame.data() + 40, 2);
  EXPECT_EQ(flags & 0x1, 0x1);
  EXPECT_EQ(osd, 7);
  std::memcpy(&flags, requests[1].frame.data() + 4, 2);
  std::memcpy(&osd, requests[1].frame.data() + 40, 2);
  EXPECT_EQ(flags & 0x1, 0);
  EXPECT_EQ(osd, 8);
}

TEST(OsdInfoTest, NoAnswerLeavesTheOutputs) {
  pool_test::Env env;
  uint16_t port = 0;
  {
    // The inner scope destroys the peer before the call, leaving a port number that was valid a
    // moment ago.
    WirePeer gone;  // a port that nothing listens on any more
    port = gone.port();
  }
  auto unreachable = StorageNode(port);
  Figures f;
  EXPECT_EQ(Stat(*unreachable, 7, &f, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(f.total_space, -1);
  EXPECT_EQ(f.free_space, -1);
  EXPECT_EQ(f.total_inodes, -1);
  EXPECT_EQ(f.free_inodes, -1);

  WirePeer peer;
  // The executor repeats a failed exchange once: each call meets two of
  // these.
  peer.Script(StatStoragePathMsg::kType,
              {Action::WrongType(), Action::WrongType(), Action::Close(), Action::Close()});
  auto node = StorageNode(peer.port());
  // The first call uses up the two wrong-type replies and the second the two closed connections,
  // so both kinds of failure must give RpcSendFailed.
  EXPECT_EQ(Stat(*node, 7, &f, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(Stat(*node, 7, &f, false), NimbErr::RpcSendFailed);
  EXPECT_EQ(f.total_space, -1);
}

}  // namespace
