#include "net/node.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/node_conn_pool.h"
#include "net/pool_test_util.h"
#include "net/socket_conn_detector.h"

namespace {

TEST(NodeTypeToStr, NamesAndNumbers) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "mds"}, {2, "oss"}, {3, "client"}, {4, "mgr"}, {5, "agent"}, {0, "0"}, {9, "9"}};
  for (auto const& [value, text] : cases) {
    EXPECT_EQ(NodeTypeToStr(static_cast<NodeType>(value)), text);
  }
  Node node("alpha", 7, 0);
  node.type = NodeType::mds;
  EXPECT_EQ(node.ToStr(), "mds.alpha.7");
}

TEST(Node, FeatureFlags) {
  Node node("n", 1, 0);
  EXPECT_FALSE(node.HasFeature(0));
  EXPECT_FALSE(node.HasFeature(32));  // past the 32 bits of a fresh node
  BitStore flags;
  flags.SetSize(64);
  flags.ClearBits();
  flags.SetBit(3, true);
  flags.SetBit(40, true);
  node.SetFeatureFlags(&flags);
  EXPECT_TRUE(node.HasFeature(3));
  EXPECT_TRUE(node.HasFeature(40));
  EXPECT_FALSE(node.HasFeature(41));
  EXPECT_FALSE(node.HasFeature(64));
}

TEST(Node, WaitForNewHeartbeat) {
  Node node("n", 1, 0);
  Time since = node.GetLastHeartbeatTime();
  // A time-out of 0 only compares.
  EXPECT_FALSE(node.WaitForNewHeartbeat(&since, 0));
  EXPECT_FALSE(node.WaitForNewHeartbeat(&since, 30));

  // A heartbeat from another thread ends the wait.
  std::thread beater([&] {
    // Step past the coarse clock's tick so the new time differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node.UpdateLastHeartbeatTime();
  });
  EXPECT_TRUE(node.WaitForNewHeartbeat(&since, 60000));
  beater.join();
  // Already newer: true at once, whatever the time-out.
  EXPECT_TRUE(node.WaitForNewHeartbeat(&since, 0));
}

TEST(Node, UpdateNicsKeepsTheUdpPortForZero) {
  pool_test::Env env;
  Node node("n", 1, 8000, 7000, pool_test::Nics({"127.0.0.1"}), nullptr);
  std::list<NicAddress> nics = pool_test::Nics({"127.0.0.2"});
  std::list<NicAddress> sync = pool_test::Nics({"127.0.0.3"});
  node.UpdateNics(0, 7001, nics, sync);
  EXPECT_EQ(node.port_udp, 8000);
  EXPECT_EQ(node.port_tcp(), 7001);
  EXPECT_EQ(node.nic_list(false).front().ip.ToStr(), "127.0.0.2");
  EXPECT_EQ(node.nic_list(true).front().ip.ToStr(), "127.0.0.3");
  node.UpdateNics(8001, 0, nics, sync);
  EXPECT_EQ(node.port_udp, 8001);
  EXPECT_EQ(node.port_tcp(), 7001);
}

// A node built without an application has no pools: it reports no NICs
// and no TCP port instead of reading a pool that is not there.
TEST(Node, WithoutPoolsReportsNoNicsAndNoPort) {
  Node node("n", 1, 0);
  EXPECT_TRUE(node.nic_list(false).empty());
  EXPECT_TRUE(node.nic_list(true).empty());
  EXPECT_EQ(node.port_tcp(), 0);
}

// The NICs that an update reports down, and that were up before, go to the
// application's socket-connection detector; NICs that stay up do not.
TEST(Node, UpdateNicsHandsNicsThatWentDownToTheDetector) {
  pool_test::Env env;
  SocketConnDetector detector;
  env.app().conn_detector = &detector;
  Node node("n", 1, 8000, 7000, pool_test::Nics({"127.0.0.2", "127.0.0.3"}), nullptr);
  node.type = NodeType::mds;
  std::list<NicAddress> nics = pool_test::Nics({"127.0.0.2"});
  nics.push_back(pool_test::Nic("127.0.0.3", NICADDRTYPE_TCP, NIC_STATE_DOWN));
  std::list<NicAddress> sync = pool_test::Nics({"127.0.0.2", "127.0.0.3"});
  node.UpdateNics(0, 0, nics, sync);
  std::set<SimpleNicAddress> const failed = detector.FailedNics();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.begin()->ip.ToStr(), "127.0.0.3");
  EXPECT_EQ(failed.begin()->type, NICADDRTYPE_TCP);
  env.app().conn_detector = nullptr;
}

}  // namespace
