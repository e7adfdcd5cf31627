// NIC detector: re-testing the recorded pairs of pools over loopback, local
// NIC states following their interfaces in a private network namespace, and
// the hand-over of deleted nodes.
#include "net/nic_detector_v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/abstract_node_map.h"
#include "net/local_node.h"
#include "net/net_test_util.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/pool_test_util.h"
#include "net/rdma_socket.h"
#include "testing/netns.h"
#include "testing/wire_peer.h"

namespace {

using net_test::WaitFor;
using pool_test::Env;

std::shared_ptr<Node> PeerNode(std::vector<std::string> const& ips, uint16_t port) {
  auto node = std::make_shared<Node>("peer", 7, 0, port, pool_test::Nics(ips), nullptr);
  node->type = NodeType::mds;
  return node;
}

TEST(NicDetector, PoolStaysWhileARecordedPairFails) {
  struct Case {
    const char* name;
    bool mark_dead;  // also record the pair to the NIC nobody serves
    bool all_peers_down;
    bool stays;
  };
  for (Case c : {Case{"only pair recovers", false, false, false},
                 Case{"one of two pairs still fails", true, false, true},
                 Case{"every peer NIC down", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer({"127.0.0.2"});  // nothing listens on 127.0.0.4
    auto node = PeerNode({"127.0.0.2", "127.0.0.4"}, peer.port());
    NodeConnPool* pool = node->conn_pool.get();
    auto nics = pool->nic_list_ptr();
    NicAddress* local = &env.local_nics->front();
    nics->front().AddUnreachable(local);
    if (c.mark_dead) nics->back().AddUnreachable(local);
    if (c.all_peers_down)
      for (NicAddress& nic : *nics) nic.state.store(NIC_STATE_DOWN);

    NicDetectorV2 detector;
    detector.AddDetectPool(pool);
    detector.AddDetectPool(pool);  // registered once
    detector.DetectPool(pool);
    EXPECT_EQ(detector.IsDetecting(pool), c.stays);
    if (!c.all_peers_down) {
      EXPECT_FALSE(nics->front().IsUnreachable(local));
    }
    if (c.mark_dead) {
      EXPECT_TRUE(nics->back().IsUnreachable(local));
    }
    if (c.all_peers_down) {
      EXPECT_EQ(env.log.LinesWith("Peer nic(name= ip=127.0.0.2) is down and skip").size(), 1u);
    }
  }
}

// A connect that fails while a pass tests the pool marks its pair and
// registers the pool, which is still registered: the pass that found every
// pair it knew of working must not let the pool go with the new mark.
TEST(NicDetector, MarkSetDuringThePassKeepsThePool) {
  Env env;
  net_test::Listener listener;
  auto node = PeerNode({"127.0.0.1"}, listener.port);
  NodeConnPool* pool = node->conn_pool.get();
  NicAddress& peer_nic = pool->nic_list_ptr()->front();
  NicAddress* local = &env.local_nics->front();
  peer_nic.AddUnreachable(local);
  NicDetectorV2 detector;
  detector.AddDetectPool(pool);

  // The probe's peer: while the probe waits for it to close, another
  // connect fails on the unbound route and registers the pool again.
  std::thread peer([&] {
    if (!listener.sock.WaitForIncomingData(10000)) return;
    std::unique_ptr<StandardSocket> probe = listener.Accept();
    peer_nic.AddUnreachable(nullptr);
    detector.AddDetectPool(pool);
  });
  detector.DetectPool(pool);
  peer.join();
  EXPECT_FALSE(peer_nic.IsUnreachable(local));  // the probed pair recovered
  EXPECT_TRUE(peer_nic.IsUnreachable(nullptr));
  EXPECT_TRUE(detector.IsDetecting(pool));
}

TEST(NicDetector, RunningDetectorRetestsRegisteredPools) {
  Env env;
  WirePeer peer({"127.0.0.2"});
  auto node = PeerNode({"127.0.0.2"}, peer.port());
  NodeConnPool* pool = node->conn_pool.get();
  NicAddress* local = &env.local_nics->front();
  pool->nic_list_ptr()->front().AddUnreachable(local);

  NicDetectorV2 detector;
  detector.AddDetectPool(pool);
  detector.Start();
  // One pass starts about 5 s after the start.
  net_test::WaitFor([&] { return !detector.IsDetecting(pool); }, 30000);
  const auto stop_asked = std::chrono::steady_clock::now();
  detector.SelfTerminate();
  detector.Join();
  EXPECT_FALSE(detector.IsDetecting(pool));
  EXPECT_FALSE(pool->nic_list_ptr()->front().IsUnreachable(local));
  // The wait is on the stop condition: stopping does not wait out a pass.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, std::chrono::seconds(4));
  EXPECT_EQ(env.log.LinesWith("Module stopped").size(), 1u);
}

TEST(NicDetector, DeletedNodesKeepTheirPoolsUntilTheEndOfThePass) {
  Env env;
  auto node = PeerNode({"127.0.0.2"}, 1);
  std::weak_ptr<Node> watch = node;
  NicDetectorV2 detector;
  detector.AddDetectPool(node->conn_pool.get());
  detector.AddDetectPool(node->sync_pool.get());
  NodeConnPool* normal = node->conn_pool.get();
  NodeConnPool* sync = node->sync_pool.get();
  detector.BackupDelNode(std::move(node));
  EXPECT_FALSE(watch.expired());
  detector.ClearDelNodePools();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(detector.IsDetecting(normal));
  EXPECT_FALSE(detector.IsDetecting(sync));
}

// A detector that goes away first: the nodes it still holds are freed while
// its lock exists, and no pool it registered calls it later, whether the
// pool's node was handed over (and is or is not held elsewhere too), is
// still registered, or was let go by a pass.
TEST(NicDetector, PoolsOutliveTheirDetector) {
  struct Case {
    const char* name;
    bool handed_over;
    bool held_elsewhere;
    bool recovered;  // a pass let the pool go before the detector went
  };
  for (Case c : {Case{"handed over", true, false, false},
                 Case{"handed over, held elsewhere", true, true, false},
                 Case{"still registered", false, false, false},
                 Case{"let go by a pass", false, false, true}}) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer({"127.0.0.2"});
    auto node = PeerNode({"127.0.0.2"}, peer.port());
    std::weak_ptr<Node> watch = node;
    NicAddress* local = &env.local_nics->front();
    node->conn_pool->nic_list_ptr()->front().AddUnreachable(local);
    // On the heap, so that a call after its end is a use after free.
    auto detector = std::make_unique<NicDetectorV2>();
    detector->AddDetectPool(node->conn_pool.get());
    detector->AddDetectPool(node->sync_pool.get());
    if (c.recovered) {
      detector->DetectPool(node->conn_pool.get());
      ASSERT_FALSE(detector->IsDetecting(node->conn_pool.get()));
    }
    std::shared_ptr<Node> other = c.held_elsewhere ? node : nullptr;
    if (c.handed_over) detector->BackupDelNode(std::move(node));
    detector.reset();
    EXPECT_EQ(watch.expired(), c.handed_over && !c.held_elsewhere);
    node.reset();
    other.reset();
    EXPECT_TRUE(watch.expired());
  }
}

// A pool registered with two detectors leaves the second one when it is
// freed, however the first one let it go before; and a pool let go and
// registered again leaves again.
TEST(NicDetector, FreedPoolsLeaveEveryDetectorStillHoldingThem) {
  enum class FirstLetsGo { kPassFoundItWorking, kHeldNodeReleased, kDetectorDestroyed };
  struct Case {
    const char* name;
    FirstLetsGo how;
    bool first_registers_again;
  };
  for (Case c : {Case{"a pass found it working", FirstLetsGo::kPassFoundItWorking, false},
                 Case{"its held node released", FirstLetsGo::kHeldNodeReleased, false},
                 Case{"the detector destroyed", FirstLetsGo::kDetectorDestroyed, false},
                 Case{"let go, registered again", FirstLetsGo::kPassFoundItWorking, true}}) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer({"127.0.0.2"});
    auto node = PeerNode({"127.0.0.2"}, peer.port());
    NodeConnPool* pool = node->conn_pool.get();
    auto first = std::make_unique<NicDetectorV2>();
    NicDetectorV2 second;
    first->AddDetectPool(pool);
    second.AddDetectPool(pool);
    switch (c.how) {
      case FirstLetsGo::kPassFoundItWorking:
        pool->nic_list_ptr()->front().AddUnreachable(&env.local_nics->front());
        first->DetectPool(pool);
        break;
      case FirstLetsGo::kHeldNodeReleased:
        first->BackupDelNode(node);  // held here as well
        first->ClearDelNodePools();
        break;
      case FirstLetsGo::kDetectorDestroyed:
        first.reset();
        break;
    }
    if (first != nullptr) {
      ASSERT_FALSE(first->IsDetecting(pool));
    }
    ASSERT_TRUE(second.IsDetecting(pool));
    if (c.first_registers_again) first->AddDetectPool(pool);
    node.reset();
    EXPECT_FALSE(second.IsDetecting(pool));
    if (first != nullptr) {
      EXPECT_FALSE(first->IsDetecting(pool));
    }
  }
}

TEST(NicDetector, LocalCheckFollowsTheLocalNodesType) {
  // The local NIC carries no interface name, so a check records it down.
  struct Case {
    NodeType type;
    bool checked;
  };
  for (Case c : {Case{NodeType::mgr, true}, Case{NodeType::agent, true}, Case{NodeType::mds, true},
                 Case{NodeType::oss, true}, Case{NodeType::client, false},
                 Case{static_cast<NodeType>(0), false}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Env env;
    env.local.type = c.type;
    NicDetectorV2 detector;
    detector.DetectLocal();
    EXPECT_EQ(env.local_nics->front().state.load(), c.checked ? NIC_STATE_DOWN : NIC_STATE_UP);
  }
}

TEST(NicDetector, LocalNicStateFollowsItsInterface) {
  std::string skip = NetNs::Run([](NetNs& ns) {
    Env env;
    ASSERT_TRUE(ns.AddVethPair("veth0", "veth1"));
    ASSERT_TRUE(ns.Ip("addr add 10.1.0.1/24 dev veth0"));
    auto nics = std::make_shared<std::list<NicAddress>>();
    nics->push_back(pool_test::Nic("10.1.0.1"));
    nics->front().SetName("veth0");
    NicAddress& nic = nics->front();
    NicDetectorV2 detector;
    const std::string line = "Local nic(name=veth0 ip=10.1.0.1) is ";

    detector.DetectLocalNics(nics);
    EXPECT_EQ(nic.state.load(), NIC_STATE_UP);
    EXPECT_TRUE(env.log.LinesWith(line).size() == 1 &&
                LogLine::Parse(env.log.LinesWith(line)[0])->level == "DBG");

    ASSERT_TRUE(ns.Ip("link set veth0 down"));
    const TimeAbs before = nic.state_time;
    detector.DetectLocalNics(nics);
    EXPECT_EQ(nic.state.load(), NIC_STATE_DOWN);
    EXPECT_FALSE(nic.state_time.seconds() == before.seconds() &&
                 nic.state_time.nanoseconds() == before.nanoseconds());
    auto invalid = env.log.LinesWith(line + "invalid");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(LogLine::Parse(invalid[0])->level, "INFO");

    // Unchanged on the next pass: the line only at DBG.
    detector.DetectLocalNics(nics);
    invalid = env.log.LinesWith(line + "invalid");
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(LogLine::Parse(invalid[1])->level, "DBG");

    // The interface gone altogether is as unusable.
    ASSERT_TRUE(ns.Ip("link set veth0 up"));
    detector.DetectLocalNics(nics);
    EXPECT_EQ(nic.state.load(), NIC_STATE_UP);
    ASSERT_TRUE(ns.Ip("link del veth0"));
    EXPECT_EQ(detector.DetectLocalNic(*nics, nic), 1);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A registry that hands out a fixed list of nodes.
class ListedNodes : public AbstractNodeMap {
 public:
  explicit ListedNodes(std::vector<std::shared_ptr<Node>> nodes) : nodes_(std::move(nodes)) {}
  bool AddNode(std::shared_ptr<Node>) override { return false; }
  bool AddNodeEx(std::shared_ptr<Node>, uint32_t*) override { return false; }
  std::shared_ptr<Node> RefFirstNode() const override { return nullptr; }
  std::shared_ptr<Node> RefNextNode(std::shared_ptr<Node> const&) const override { return nullptr; }
  std::vector<std::shared_ptr<Node>> RefAllNodes() const override { return nodes_; }
  std::vector<std::shared_ptr<Node>> RefNodesOffset(uint32_t, uint32_t) const override {
    return {};
  }
  uint32_t GetSize() const override { return static_cast<uint32_t>(nodes_.size()); }
  std::string SocketConn(uint32_t, bool, bool) const override { return ""; }

 private:
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Every node of the registry but the local node has the streams on its
// worse routes expired; the result counts them. Each node here holds one
// stream on its fallback route while the better pair is stable.
TEST(NicDetector, LowPriorityStreamsExpireOnEveryNodeButTheLocalOne) {
  Env env({"--enable_multi_channel=true"});
  env.local_nics->front() = pool_test::NicChangedAgo("127.0.0.1", 6000);
  WirePeer peer({"127.0.0.3"});  // nothing listens on 127.0.0.2
  const std::vector<std::string> ips{"127.0.0.2", "127.0.0.3"};
  auto local = std::make_shared<LocalNode>("local-ctl", 1, 0, 0);
  local->type = NodeType::mds;
  local->AttachPools(
      std::make_unique<NodeConnPool>(*local, peer.port(), pool_test::Nics(ips), env.local_nics),
      nullptr);
  env.app().local = local.get();
  auto first = PeerNode(ips, peer.port());
  auto second = PeerNode(ips, peer.port());
  std::vector<PooledSocket*> streams;
  for (Node* node : {static_cast<Node*>(local.get()), first.get(), second.get()}) {
    streams.push_back(static_cast<PooledSocket*>(
        node->conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, true)));
    ASSERT_EQ(streams.back()->peer_nic.ip.ToStr(), "127.0.0.3");
  }
  auto no_pools = std::make_shared<Node>("bare", 9, 0);
  ListedNodes store({local, first, no_pools, second});
  EXPECT_EQ(NicDetectorV2::ExpireLowPriorityStreamsByRole(&store), 2u);
  EXPECT_FALSE(streams[0]->expired);
  EXPECT_TRUE(streams[1]->expired);
  EXPECT_TRUE(streams[2]->expired);
  EXPECT_EQ(NicDetectorV2::ExpireLowPriorityStreamsByRole(nullptr), 0u);
  local->conn_pool->ReleaseStreamSocket(streams[0]);
  first->conn_pool->ReleaseStreamSocket(streams[1]);
  second->conn_pool->ReleaseStreamSocket(streams[2]);
  env.app().local = &env.local;
}

// An RDMA NIC is usable only while its adapter answers: the test plug-in's
// adapter of an interface without carrier is down, and an address that no
// interface holds has no adapter at all.
TEST(NicDetector, RdmaNicNeedsAnAnsweringAdapter) {
  std::string skip = NetNs::Run([](NetNs& ns) {
    Env env;
    ASSERT_TRUE(RDMASocket::IsRDMAAvailable());
    ASSERT_TRUE(ns.AddVethPair("veth0", "veth1"));
    ASSERT_TRUE(ns.Ip("addr add 10.1.0.1/24 dev veth0"));
    std::list<NicAddress> nics;
    nics.push_back(pool_test::Nic("10.1.0.1", NICADDRTYPE_RDMA));
    nics.back().SetName("veth0");
    nics.push_back(pool_test::Nic("10.1.0.9", NICADDRTYPE_RDMA));
    nics.back().SetName("veth0");
    NicAddress& bound = nics.front();
    NicAddress& stray = nics.back();
    NicDetectorV2 detector;
    ASSERT_TRUE(WaitFor([&] { return detector.CheckLocalRDMA(nics, bound); }));
    EXPECT_EQ(detector.DetectLocalNic(nics, bound), 0);
    EXPECT_FALSE(detector.CheckLocalRDMA(nics, stray));

    // The peer end goes down: veth0 stays up but loses its carrier.
    ASSERT_TRUE(ns.Ip("link set veth1 down"));
    ASSERT_TRUE(WaitFor([&] { return !detector.CheckLocalRDMA(nics, bound); }));
    EXPECT_EQ(detector.DetectLocalNic(nics, bound), 1);
    EXPECT_EQ(env.log.LinesWith("Local nic(name=veth0 ip=10.1.0.1) is invalid").size(), 1u);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
