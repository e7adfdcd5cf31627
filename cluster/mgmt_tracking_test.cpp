/*
 * Runs the master search against a management address where nobody answers, so a master can only
 * come from what the test puts into the node store. The fixture routes the application's
 * RefMasterMgmt to MgmtRefMasterMgmt and gives it an empty store. The tests then cover the ways
 * out: master known beforehand, pass limit, master registered midway and stop request. Log lines
 * serve as evidence of which steps ran.
 */
#include "cluster/mgmt_tracking.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "cluster/node_store_servers.h"
#include "net/node.h"
#include "net/pool_test_util.h"

namespace {

// A loopback datagram socket on a free port that never answers: a
// management address with nobody serving it.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname below reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  SilentPeer(SilentPeer const&) = delete;
  SilentPeer& operator=(SilentPeer const&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Node without a real server behind it; the flag marks it as the master the search looks for.
std::shared_ptr<Node> Master(std::string const& name, uint32_t id) {
  auto node = std::make_shared<Node>(name, id, 8005, 8003, pool_test::Nics({"127.0.0.9"}), nullptr);
  node->is_master = true;
  return node;
}

class MgmtTrackingTest : public ::testing::Test {
 protected:
  // Needs `peer` to be declared before `env_`: members are built in that order, and the port of
  // the bound socket goes into the configuration.
  MgmtTrackingTest()
      : env_({"--cluster_addr=127.0.0.1", "--conn_mgr_port_udp=" + std::to_string(peer.port())}) {
    env_.app().master_mgmt = [this](int port) { return MgmtRefMasterMgmt(env_.app(), port); };
    env_.app().mgmt_nodes = &store;
  }

  SilentPeer peer;
  pool_test::Env env_;
  NodeStoreServers store{NodeType::mgr};
};

TEST_F(MgmtTrackingTest, KnownMasterIsReturnedWithoutSearching) {
  auto master = Master("m1", 1);
  ASSERT_TRUE(store.AddNodeEx(master, nullptr));
  // Port 0 would be reported as an unexpected condition if a search began, so the missing line
  // proves that none did.
  EXPECT_EQ(env_.app().RefMasterMgmt(0), master);
  EXPECT_TRUE(env_.log.LinesWith("Failed to ref master mgr").empty());
  EXPECT_TRUE(env_.log.LinesWith("Unexpected condition").empty());
}

TEST_F(MgmtTrackingTest, LimitedSearchGivesUpAfterThreePasses) {
  // Without this flag the search would go on for as long as no master appears.
  env_.app().limited_mgr_search = true;
  // Port 0 is reported and the search goes on with it.
  EXPECT_EQ(env_.app().RefMasterMgmt(0), nullptr);
  auto unexpected = env_.log.LinesWith("Unexpected condition ");
  // The port is checked once per search and not in each pass.
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_NE(unexpected[0].find("Assert"), std::string::npos) << unexpected[0];
  auto passes = env_.log.LinesWith("Cannot find mgr master from=127.0.0.1 node_size=0");
  // One line per failed pass: passes 1, 2 and 3 run, and the limit ends the search after the
  // third.
  EXPECT_EQ(passes.size(), 3u);
  EXPECT_EQ(env_.log.LinesWith("Failed to ref master mgr and do UpdateMgrNodes retry").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Ref master mgr again after UpdateMgrNodes").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to ref master mgr at last").size(), 1u);
  EXPECT_TRUE(env_.log.LinesWith("Found master mgr=").empty());
}

TEST_F(MgmtTrackingTest, MasterRegisteredDuringTheSearchEndsIt) {
  // No pass limit: only the master (or a stop request) ends the search.
  auto master = Master("m7", 7);
  // Waits for the first heartbeat request in the log, so that the master arrives during the search
  // and not before it. The wait is bounded at 3000 polls of 10 ms, about 30 seconds.
  std::thread registrar([&] {
    // Registers once the search is under way.
    for (int i = 0; i < 3000 && env_.log.LinesWith("Send HeartbeatRequestMsg").empty(); ++i)
      usleep(10000);
    store.AddNodeEx(master, nullptr);
  });
  EXPECT_TRUE(UpdateMgrNodes(env_.app(), 0));
  registrar.join();
  EXPECT_EQ(store.RefFirstNode(), master);
  EXPECT_EQ(env_.log.LinesWith("Found master mgr=m7").size(), 1u);
}

TEST_F(MgmtTrackingTest, StopRequestEndsAnUnlimitedSearch) {
  // Same handshake as in the test above, but it ends the search by a stop request while the store
  // stays empty.
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && env_.log.LinesWith("Send HeartbeatRequestMsg").empty(); ++i)
      usleep(10000);
    env_.app().SelfTerminate();
  });
  // False tells the caller that no master is known, though no pass limit was reached.
  EXPECT_FALSE(UpdateMgrNodes(env_.app(), 0));
  stopper.join();
  EXPECT_TRUE(env_.log.LinesWith("Found master mgr=").empty());
  // Asked to stop before it starts: no search at all.
  EXPECT_FALSE(UpdateMgrNodes(env_.app(), 0));
}

}  // namespace
