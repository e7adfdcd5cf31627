#include "net/node_conn_pool.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/common_config.h"
#include "config/config_test_util.h"
#include "foundation/named_exception.h"
#include "net/named_socket.h"
#include "net/net_filter.h"
#include "net/net_test_util.h"
#include "net/nic_detector_v2.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "net/rdma_socket.h"
#include "net/standard_socket.h"
#include "testing/silent_listener.h"
#include "testing/starved_cpu.h"
#include "testing/wire_peer.h"

namespace {

using net_test::WaitFor;
using pool_test::Env;
using pool_test::Nic;
using pool_test::NicChangedAgo;
using pool_test::Nics;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::shared_ptr<Node> PeerNode(std::vector<std::string> const& ips, uint16_t port,
                               NodeType type = NodeType::mds) {
  auto node = std::make_shared<Node>("peer", 7, 0, port, Nics(ips), nullptr);
  node->type = type;
  return node;
}

Socket* Acquire(Env& env, Node& node, bool wait = true) {
  return node.conn_pool->AcquireTcpSocket(&env.local, *env.local_nics, wait);
}

TEST(NodeConnPoolSetup, ChannelMessagesInOrder) {
  struct Case {
    const char* name;
    uint64_t hash;
    bool direct;
    bool with_local;
    std::vector<uint16_t> expected;  // set-up messages on the new stream
  };
  const Case cases[] = {
      {"no hash, direct", 0, true, true, {4011}},
      {"hash, direct", 0x1122334455667788ULL, true, true, {4007, 4011}},
      {"no hash, indirect", 0, false, true, {4001, 4011}},
      {"hash, indirect", 0x1122334455667788ULL, false, true, {4007, 4001, 4011}},
      {"no local node", 0, true, false, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.app().config->conn_auth_hash = c.hash;
    env.local.num_id = 42;
    WirePeer peer;
    auto node = PeerNode({"127.0.0.1"}, peer.port());
    node->conn_pool->direct = c.direct;
    Socket* s = node->conn_pool->AcquireTcpSocket(c.with_local ? &env.local : nullptr,
                                                  *env.local_nics, true);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->first_used());
    // A request after the set-up marks the end of what the stream carried.
    const char probe[40] = {40};
    s->Send(probe, sizeof(probe), 0);
    ASSERT_TRUE(peer.WaitForMessages(c.expected.size() + 1));
    auto types = peer.TypesOn(1);
    types.pop_back();
    EXPECT_EQ(types, c.expected);
    for (auto const& m : peer.Messages()) {
      if (m.type == 4007) {
        uint64_t hash;
        std::memcpy(&hash, m.frame.data() + 40, 8);
        EXPECT_EQ(hash, c.hash);
      } else if (m.type == 4001) {
        uint32_t mode;
        std::memcpy(&mode, m.frame.data() + 40, 4);
        EXPECT_EQ(mode, 0u);
      } else if (m.type == 4011) {
        uint32_t type, id;
        std::memcpy(&type, m.frame.data() + 40, 4);
        std::memcpy(&id, m.frame.data() + 44, 4);
        EXPECT_EQ(type, 3u);
        EXPECT_EQ(id, 42u);
      }
    }
    node->conn_pool->InvalidateSpecificStreamSocket(s);
  }
}

TEST(NodeConnPoolAcquire, ReusesOldestIdleStream) {
  Env env;
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  Socket* a = Acquire(env, *node);
  Socket* b = Acquire(env, *node);
  ASSERT_NE(a, b);
  EXPECT_TRUE(peer.WaitForConnections(2));
  node->conn_pool->ReleaseStreamSocket(b);
  node->conn_pool->ReleaseStreamSocket(a);
  EXPECT_EQ(node->conn_pool->avail_count(), 2u);
  // a was connected first, so it is the oldest idle stream.
  Socket* again = Acquire(env, *node);
  EXPECT_EQ(again, a);
  EXPECT_FALSE(again->first_used());
  EXPECT_TRUE(again->recently_used);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(node->conn_pool->avail_count(), 1u);
  EXPECT_EQ(node->conn_pool->estab_count(), 2u);
  EXPECT_THAT(env.log.LinesWith("Get pool sock local="), SizeIs(1));
  node->conn_pool->ReleaseStreamSocket(again);
}

TEST(NodeConnPoolAcquire, FullPoolWithoutWaitGivesNull) {
  Env env({"--nr_conn_socks_pernode=1"});
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  Socket* a = Acquire(env, *node);
  EXPECT_EQ(Acquire(env, *node, false), nullptr);
  node->conn_pool->ReleaseStreamSocket(a);
  EXPECT_EQ(Acquire(env, *node, false), a);
  node->conn_pool->ReleaseStreamSocket(a);
}

TEST(NodeConnPoolAcquire, WaiterGetsTheReleasedStream) {
  Env env({"--nr_conn_socks_pernode=1"});
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  Socket* held = Acquire(env, *node);
  Socket* got = nullptr;
  std::thread waiter = env.Thread([&] { got = Acquire(env, *node); });
  ASSERT_TRUE(WaitFor([&] { return node->conn_pool->waiting_count() == 1; }));
  node->conn_pool->ReleaseStreamSocket(held);
  waiter.join();
  EXPECT_EQ(got, held);
  EXPECT_TRUE(peer.WaitForConnections(1));
  EXPECT_EQ(peer.connections(), 1);
  node->conn_pool->ReleaseStreamSocket(got);
}

TEST(NodeConnPoolAcquire, WaiterConnectsAfterAFailedConnect) {
  // A listener whose accept queue is full: a connect to it stalls until the
  // connect time-out, holding the pool's only slot meanwhile.
  Env env({"--nr_conn_socks_pernode=1", "--timeout_sock_conn_ms=500"});
  const int stall = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(stall, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(stall, 0), 0);
  socklen_t len = sizeof(sa);
  getsockname(stall, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  WirePeer peer({"127.0.0.3"});
  auto node = PeerNode({"127.0.0.1"}, ntohs(sa.sin_port));
  std::string first_error;
  std::thread first = env.Thread([&] {
    try {
      Acquire(env, *node);
    } catch (SocketConnectException const& e) {
      first_error = e.what();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return node->conn_pool->estab_count() == 1; }));
  Socket* got = nullptr;
  std::thread second = env.Thread([&] { got = Acquire(env, *node); });
  ASSERT_TRUE(WaitFor([&] { return node->conn_pool->waiting_count() == 1; }));
  // The waiter reads the NIC list when it wakes: point it at the live peer.
  std::list<NicAddress> live = Nics({"127.0.0.3"});
  std::set<NicAddress*> down;
  node->conn_pool->UpdateNics(peer.port(), live, down);
  first.join();
  second.join();
  EXPECT_EQ(first_error, "Connect failed on all available routes");
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(peer.WaitForConnections(1));
  EXPECT_EQ(peer.connections(), 1);
  node->conn_pool->ReleaseStreamSocket(got);
  for (int fd : fillers) close(fd);
  close(stall);
}

TEST(NodeConnPoolNamed, StreamsToAUnixPath) {
  Env env;
  config_test::TempDir dir;
  const std::string path = dir.Path("svc.sock");
  NamedSocket listener(path, {});
  listener.BindToPath();
  listener.Listen();
  Node node("peer", 7, 0);
  node.type = NodeType::mds;
  node.AttachPools(std::make_unique<NodeConnPool>(node, path), nullptr);
  NodeConnPool* pool = node.conn_pool.get();
  EXPECT_EQ(pool->port_tcp(), 0);
  EXPECT_THAT(pool->nic_list(), IsEmpty());

  Socket* a = Acquire(env, node);
  Socket* b = Acquire(env, node);
  for (Socket* s : {a, b}) {
    EXPECT_EQ(s->peer_name, "localhost:" + path);
    EXPECT_EQ(s->sock_type, NICADDRTYPE_NAMEDSOCK);
  }
  // Two connections to the same path: one "Connected" line.
  EXPECT_THAT(env.log.LinesWith("Connected to node. localhost=" + path + ". protocol=NAMEDSOCK"),
              SizeIs(1));
  EXPECT_THAT(env.log.LinesWith("Establishing new named socket connection localhost=" + path),
              SizeIs(2));
  // The stream reaches the listener, and it carries no channel set-up.
  std::unique_ptr<Socket> served(listener.Accept(nullptr, nullptr));
  a->Send("ping", 4, 0);
  char buf[4];
  EXPECT_EQ(served->RecvExactT(buf, 4, 0, 10000), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  pool->ReleaseStreamSocket(a);
  EXPECT_EQ(Acquire(env, node), a);
  pool->ReleaseStreamSocket(a);
  pool->ReleaseStreamSocket(b);
  EXPECT_EQ(pool->estab_count(), 2u);

  // A path nobody listens on: the connect failure passes to the caller and
  // the slot is given back.
  Node gone("gone", 8, 0);
  gone.AttachPools(std::make_unique<NodeConnPool>(gone, dir.Path("nobody.sock")), nullptr);
  EXPECT_THROW(Acquire(env, gone), SocketConnectException);
  EXPECT_EQ(gone.conn_pool->estab_count(), 0u);
  EXPECT_EQ(gone.conn_pool->stream_count(), 0u);
}

TEST(NodeConnPoolNics, RouteChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, NicState>> nics;
    std::vector<std::string> filter;  // CIDR blocks "a.b.c.d/len"
    bool rdma_only = false;
    std::string expected_addr;  // "" = no route
    bool fallback = false;
  };
  const Case cases[] = {
      {"first nic",
       {{"127.0.0.2", NIC_STATE_UP}, {"127.0.0.3", NIC_STATE_UP}},
       {},
       false,
       "127.0.0.2",
       false},
      {"refused first nic",
       {{"127.0.0.4", NIC_STATE_UP}, {"127.0.0.3", NIC_STATE_UP}},
       {},
       false,
       "127.0.0.3",
       true},
      {"down first nic",
       {{"127.0.0.2", NIC_STATE_DOWN}, {"127.0.0.3", NIC_STATE_UP}},
       {},
       false,
       "127.0.0.3",
       true},
      {"filter lets one pass",
       {{"127.0.0.2", NIC_STATE_UP}, {"127.0.0.3", NIC_STATE_UP}},
       {"127.0.0.3/32"},
       false,
       "127.0.0.3",
       true},
      {"filter excludes all", {{"127.0.0.2", NIC_STATE_UP}}, {"10.0.0.0/8"}, false, "", false},
      {"rdma without caps", {{"127.0.0.2", NIC_STATE_UP}}, {}, true, "", false},
      {"no nic up", {{"127.0.0.2", NIC_STATE_DOWN}}, {}, false, "", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer({"127.0.0.2", "127.0.0.3"});
    std::vector<NetFilterEntry> entries;
    for (auto const& f : c.filter) {
      NetFilterEntry e;
      const auto slash = f.find('/');
      SocketTk::IpstrToAddr(f.substr(0, slash).c_str(), &e.addr);
      e.prefix_len = static_cast<uint8_t>(std::stoi(f.substr(slash + 1)));
      entries.push_back(e);
    }
    NetFilter filter(entries);
    env.app().filter = &filter;
    std::list<NicAddress> nics;
    for (auto const& [ip, state] : c.nics) {
      nics.push_back(Nic(ip, c.rdma_only ? NICADDRTYPE_RDMA : NICADDRTYPE_TCP, state));
    }
    Node node("peer", 7, 0, peer.port(), nics, nullptr);
    node.type = NodeType::oss;
    if (c.expected_addr.empty()) {
      try {
        Acquire(env, node);
        ADD_FAILURE() << "acquire gave a stream";
      } catch (SocketConnectException const& e) {
        EXPECT_STREQ(e.what(), "Connect failed on all available routes");
      }
      EXPECT_EQ(peer.connections(), 0);
      EXPECT_EQ(node.conn_pool->estab_count(), 0u);
      EXPECT_THAT(env.log.LinesWith("Failed to connect by all nics peer=oss.peer.7"), SizeIs(1));
      continue;
    }
    Socket* s = Acquire(env, node);
    EXPECT_EQ(s->peer_name, c.expected_addr + ":" + std::to_string(peer.port()));
    EXPECT_TRUE(peer.WaitForConnections(1, c.expected_addr));
    EXPECT_EQ(peer.connections(), 1);
    const std::string connected = "Connected peer=oss@" + c.expected_addr + ":" +
                                  std::to_string(peer.port()) + " protocol=TCP";
    EXPECT_THAT(env.log.LinesWith(connected), SizeIs(1));
    EXPECT_THAT(env.log.LinesWith("+fallback_route"), SizeIs(c.fallback ? 1 : 0));
    node.conn_pool->ReleaseStreamSocket(s);
  }
}

TEST(NodeConnPoolErrorLog, OneLinePerChange) {
  Env env;
  WirePeer peer({"127.0.0.2", "127.0.0.3"});
  auto node = PeerNode({"127.0.0.2"}, peer.port());
  auto pool = node->conn_pool.get();
  Socket* a = Acquire(env, *node);
  Socket* b = Acquire(env, *node);
  // Same address and type twice: one "Connected" line (the DBG line without
  // the protocol comes with every connect).
  const std::string connected =
      "Connected peer=mds@127.0.0.2:" + std::to_string(peer.port()) + " protocol=TCP";
  EXPECT_THAT(env.log.LinesWith(connected), SizeIs(1));
  pool->InvalidateSpecificStreamSocket(a);
  pool->InvalidateSpecificStreamSocket(b);

  peer.StopListening("127.0.0.2");
  for (int i = 0; i < 3; ++i) EXPECT_THROW(Acquire(env, *node), SocketConnectException);
  EXPECT_THAT(env.log.LinesWith("Failed to connect by all nics"), SizeIs(1));
  // The failure on the last good address is logged once; while failed, not again.
  EXPECT_THAT(env.log.LinesWith("Failed to connnect peer=mds@127.0.0.2"), SizeIs(1));

  peer.StartListening("127.0.0.2");
  Socket* c = Acquire(env, *node);
  EXPECT_THAT(env.log.LinesWith(connected), SizeIs(2));
  pool->ReleaseStreamSocket(c);
  peer.StopListening("127.0.0.2");
  pool->InvalidateAllAvailableStreams(false);
  EXPECT_THROW(Acquire(env, *node), SocketConnectException);
  EXPECT_THAT(env.log.LinesWith("Failed to connect by all nics"), SizeIs(2));
}

TEST(NodeConnPoolRelease, ExpiredAndOldStreamsAreClosed) {
  struct Case {
    const char* name;
    const char* fallback_secs;
    bool expire;
    bool pooled;
  };
  const Case cases[] = {
      {"young stream", "900", false, true},
      {"expired stream", "900", true, false},
      {"older than conn_fallback_secs", "0", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env({std::string("--conn_fallback_secs=") + c.fallback_secs});
    WirePeer peer;
    auto node = PeerNode({"127.0.0.1"}, peer.port());
    auto* s = static_cast<PooledSocket*>(Acquire(env, *node));
    s->expired = c.expire;
    // Age the stream past 0 s on the coarse clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    node->conn_pool->ReleaseStreamSocket(s);
    EXPECT_EQ(node->conn_pool->avail_count(), c.pooled ? 1u : 0u);
    EXPECT_EQ(node->conn_pool->stream_count(), c.pooled ? 1u : 0u);
    EXPECT_EQ(node->conn_pool->estab_count(), c.pooled ? 1u : 0u);
    if (!c.pooled) {
      EXPECT_TRUE(peer.WaitForClosed(1));
    }
  }
}

TEST(NodeConnPoolInvalidate, FailedStreamTakesIdleOnesAlong) {
  Env env;
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  auto* pool = node->conn_pool.get();
  Socket* idle = Acquire(env, *node);
  Socket* failed = Acquire(env, *node);
  Socket* busy = Acquire(env, *node);
  pool->ReleaseStreamSocket(idle);
  pool->InvalidateStreamSocket(failed);
  EXPECT_EQ(pool->stream_count(), 1u);
  EXPECT_EQ(pool->estab_count(), 1u);
  EXPECT_EQ(pool->avail_count(), 0u);
  EXPECT_TRUE(peer.WaitForClosed(1));
  EXPECT_TRUE(peer.WaitForClosed(2));
  EXPECT_FALSE(peer.IsClosed(3));

  // A stream no longer in the pool is not closed again.
  pool->InvalidateSpecificStreamSocket(busy);
  auto* stray = new StandardSocket(AF_INET, SOCK_STREAM, 0, {});
  stray->peer_name = "stray:1";
  pool->InvalidateSpecificStreamSocket(stray);
  EXPECT_THAT(env.log.LinesWith(
                  "Tried to remove a socket not found in the pool. peer=stray:1 local_conn_addr="),
              SizeIs(1));
  delete stray;
  EXPECT_EQ(pool->estab_count(), 0u);
}

TEST(NodeConnPoolInvalidate, IdleSweepSparesStreamsUsedSinceTheReset) {
  Env env;
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  auto* pool = node->conn_pool.get();
  Socket* a = Acquire(env, *node);
  Socket* b = Acquire(env, *node);
  pool->ReleaseStreamSocket(a);
  pool->ReleaseStreamSocket(b);
  pool->ResetStreamsIdleFlag();
  // Handed out (oldest first: a) and back after the reset: a survives.
  Socket* again = Acquire(env, *node);
  ASSERT_EQ(again, a);
  pool->ReleaseStreamSocket(again);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 1u);
  EXPECT_TRUE(peer.WaitForClosed(2));
  EXPECT_FALSE(peer.IsClosed(1));
  // The sweep cleared a's mark: the next sweep closes it.
  EXPECT_EQ(pool->InvalidateAllAvailableStreams(true), 1u);
  EXPECT_EQ(pool->stream_count(), 0u);
}

TEST(NodeConnPoolInvalidate, SameAddrStreams) {
  Env env;
  WirePeer peer({"127.0.0.2", "127.0.0.3"});
  Node node("peer", 7, 0, peer.port(), Nics({"127.0.0.2"}), nullptr);
  auto* pool = node.conn_pool.get();
  Socket* a = Acquire(env, node);
  Socket* b = Acquire(env, node);
  pool->ReleaseStreamSocket(a);
  pool->InvalidateConnStreamSocket(b);
  EXPECT_EQ(pool->stream_count(), 0u);
}

TEST(NodeConnPoolInvalidate, NicErrorSweepTakesRecentlyUsedIdleStreams) {
  auto addr = [](std::string const& ip, NicAddrType type = NICADDRTYPE_TCP) {
    return SimpleNicAddress(Nic(ip).ip, type);
  };
  struct Case {
    const char* name;
    std::set<SimpleNicAddress> local_err;
    std::set<SimpleNicAddress> peer_err;
    uint32_t closed;  // of the one recently used idle stream
  };
  const Case cases[] = {
      {"failed peer nic", {}, {addr("127.0.0.2")}, 1},
      {"failed local nic", {addr("127.0.0.1")}, {}, 1},
      {"other address", {addr("127.0.0.9")}, {addr("127.0.0.3")}, 0},
      {"other nic type", {}, {addr("127.0.0.2", NICADDRTYPE_RDMA)}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    WirePeer peer({"127.0.0.2"});
    auto node = PeerNode({"127.0.0.2"}, peer.port());
    auto* pool = node->conn_pool.get();
    Socket* used = Acquire(env, *node);
    Socket* idle = Acquire(env, *node);
    Socket* busy = Acquire(env, *node);
    pool->ReleaseStreamSocket(used);
    pool->ReleaseStreamSocket(idle);
    pool->ResetStreamsIdleFlag();
    ASSERT_EQ(Acquire(env, *node), used);  // recently used again
    pool->ReleaseStreamSocket(used);
    // Streams not handed out since the reset and streams in use stay.
    EXPECT_EQ(pool->DisconnAndResetNicsErrStreams(c.local_err, c.peer_err), c.closed);
    EXPECT_EQ(pool->stream_count(), 3u - c.closed);
    EXPECT_EQ(pool->avail_count(), 2u - c.closed);
    if (c.closed == 1) {
      EXPECT_TRUE(peer.WaitForClosed(1));
    }
    EXPECT_FALSE(peer.IsClosed(2));
    EXPECT_FALSE(peer.IsClosed(3));
    pool->ReleaseStreamSocket(busy);
  }
}

TEST(NodeConnPoolNicUpdate, PortChangeClosesIdleStreams) {
  Env env;
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  auto* pool = node->conn_pool.get();
  pool->ReleaseStreamSocket(Acquire(env, *node));
  std::list<NicAddress> nics = Nics({"127.0.0.1"});
  std::set<NicAddress*> down;
  pool->UpdateNics(0, nics, down);
  EXPECT_EQ(pool->port_tcp(), peer.port());
  EXPECT_EQ(pool->stream_count(), 1u);
  pool->UpdateNics(static_cast<unsigned short>(peer.port() + 1), nics, down);
  EXPECT_EQ(pool->port_tcp(), peer.port() + 1);
  EXPECT_EQ(pool->stream_count(), 0u);
}

TEST(NodeConnPoolNicUpdate, DownNicsAndMarksFollowTheNodeType) {
  for (NodeType type : {NodeType::oss, NodeType::client}) {
    SCOPED_TRACE(NodeTypeToStr(type));
    Env env;
    auto node = PeerNode({"127.0.0.2", "127.0.0.3"}, 1, type);
    auto* pool = node->conn_pool.get();
    NicAddress const* local = &env.local_nics->front();
    pool->nic_list_ptr()->back().AddUnreachable(local);
    std::list<NicAddress> update = Nics({"127.0.0.2", "127.0.0.3"});
    update.front().state.store(NIC_STATE_DOWN);
    std::set<NicAddress*> down;
    pool->UpdateNics(0, update, down);
    auto nics = pool->nic_list_ptr();
    const bool storage = type == NodeType::oss;
    ASSERT_EQ(down.size(), storage ? 1u : 0u);
    if (storage) {
      EXPECT_EQ((*down.begin())->ip.ToStr(), "127.0.0.2");
    }
    EXPECT_EQ(nics->back().IsUnreachable(local), storage);
    EXPECT_EQ(nics->front().state.load(), NIC_STATE_DOWN);
  }
}

TEST(NodeConnPoolReport, CountersAndRoutes) {
  Env env;
  WirePeer peer;
  auto node = PeerNode({"127.0.0.1"}, peer.port());
  auto* pool = node->conn_pool.get();
  EXPECT_EQ(pool->SocketConn(true, true), "max_conn=0 estab_conns=0 avail_conns=0\n");
  Socket* a = Acquire(env, *node);
  Socket* b = Acquire(env, *node);
  pool->ReleaseStreamSocket(a);
  const std::string route = "127.0.0.1 to 127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(pool->SocketConn(true, false),
            "max_conn=6 estab_conns=2 avail_conns=1\n" + route + " 2 1 \n");
  EXPECT_EQ(pool->SocketConn(true, true),
            "max_conn=6 estab_conns=2 avail_conns=1\n" + route + " 2 1 0 0 \n");
  EXPECT_EQ(pool->SocketConn(false, true), "max_conn=6 estab_conns=2 avail_conns=1\n");

  std::string name;
  bool connected = true;
  EXPECT_TRUE(pool->GetFirstPeerName(NICADDRTYPE_TCP, &name, &connected));
  EXPECT_EQ(name, "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(connected);
  pool->ReleaseStreamSocket(b);
  pool->InvalidateAllAvailableStreams(false);
  EXPECT_FALSE(pool->GetFirstPeerName(NICADDRTYPE_TCP, &name, &connected));
  EXPECT_EQ(name, "busy");
  EXPECT_FALSE(connected);

  const std::string text = node->SocketConn(false, false);
  EXPECT_THAT(text, HasSubstr("node_id=7 node_type=mds\nconn_pool\n"));
  EXPECT_THAT(text, HasSubstr("\nsync_pool\n"));
}

// An application that names client networks: 127.0.0.2 and 127.0.0.1 are
// in "net-a", 127.0.0.3 in "net-b".
class CidrApp : public TestApp {
 public:
  std::string QueryCidrByIp(IpAddr& ip) override {
    const std::string text = ip.ToStr();
    if (text == "127.0.0.1" || text == "127.0.0.2") return "net-a";
    if (text == "127.0.0.3") return "net-b";
    return "";
  }
};

// A CidrApp with the environment's settings, the current application for
// its scope.
struct CidrAppScope {
  explicit CidrAppScope(Env& env) : env(env) {
    app.config = env.app().config;
    app.local_nics = env.local_nics;
    app.local = &env.local;
    app.MakeCurrent();
  }
  ~CidrAppScope() { env.app().MakeCurrent(); }
  Env& env;
  CidrApp app;
};

TEST(NodeConnPoolPairing, FindGoodLocalNics) {
  Env env({"--enable_multi_channel=true"});
  auto node = PeerNode({"127.0.0.2"}, 1);
  auto* pool = node->conn_pool.get();
  auto locals = std::make_shared<std::list<NicAddress>>(Nics({"127.0.0.1", "127.0.0.5"}));
  locals->push_back(Nic("127.0.0.6", NICADDRTYPE_TCP, NIC_STATE_DOWN));
  locals->push_back(Nic("127.0.0.7", NICADDRTYPE_RDMA));
  pool->InitLocalNicList(locals);
  EXPECT_EQ(locals, nullptr);
  NicAddress& peer_nic = pool->nic_list_ptr()->front();

  // Without multi-channel: one unbound entry.
  EXPECT_THAT(pool->FindGoodLocalNics(peer_nic, false), ElementsAre(nullptr));
  // With it: every up TCP NIC in the peer's network, in local-list order.
  auto good = pool->FindGoodLocalNics(peer_nic, true);
  ASSERT_THAT(good, SizeIs(2));
  EXPECT_EQ(good.front()->ip.ToStr(), "127.0.0.1");
  peer_nic.AddUnreachable(good.front());
  good = pool->FindGoodLocalNics(peer_nic, true);
  ASSERT_THAT(good, SizeIs(1));
  EXPECT_EQ(good.front()->ip.ToStr(), "127.0.0.5");
  peer_nic.AddUnreachable(good.front());
  EXPECT_THAT(pool->FindGoodLocalNics(peer_nic, true), IsEmpty());

  // Client networks: only locals of the peer NIC's network qualify.
  CidrApp cidr_app;
  cidr_app.config = env.app().config;
  Node cidr_node("peer", 7, 0, 1, {}, nullptr);
  cidr_node.conn_pool->app = &cidr_app;
  auto mixed = std::make_shared<std::list<NicAddress>>(Nics({"127.0.0.3", "127.0.0.1"}));
  cidr_node.conn_pool->InitLocalNicList(mixed);
  NicAddress in_a = Nic("127.0.0.2");
  good = cidr_node.conn_pool->FindGoodLocalNics(in_a, true);
  ASSERT_THAT(good, SizeIs(1));
  EXPECT_EQ(good.front()->ip.ToStr(), "127.0.0.1");
  NicAddress nowhere = Nic("127.0.0.9");
  EXPECT_THAT(cidr_node.conn_pool->FindGoodLocalNics(nowhere, false), IsEmpty());
}

TEST(NodeConnPoolPairing, CheckPair) {
  Env env;
  WirePeer peer({"127.0.0.2"});
  auto node = PeerNode({"127.0.0.2", "127.0.0.4"}, peer.port());
  auto* pool = node->conn_pool.get();
  auto nics = pool->nic_list_ptr();
  NicAddress& live = nics->front();
  NicAddress& dead = nics->back();
  NicAddress* local = &env.local_nics->front();
  live.AddUnreachable(local);
  dead.AddUnreachable(local);
  dead.AddUnreachable(nullptr);

  EXPECT_TRUE(pool->CheckPair(live, local));
  EXPECT_FALSE(live.IsUnreachable(local));
  EXPECT_THAT(env.log.LinesWith("tcp: 127.0.0.1 -> 127.0.0.2:" + std::to_string(peer.port()) +
                                " is recovered"),
              SizeIs(1));
  EXPECT_FALSE(pool->CheckPair(dead, local));
  EXPECT_TRUE(dead.IsUnreachable(local));
  EXPECT_FALSE(pool->CheckPair(dead, nullptr));
  EXPECT_TRUE(dead.IsUnreachable(nullptr));

  // A local NIC that went down makes its mark obsolete.
  NicAddress down_local = Nic("127.0.0.1", NICADDRTYPE_TCP, NIC_STATE_DOWN);
  dead.AddUnreachable(&down_local);
  EXPECT_TRUE(pool->CheckPair(dead, &down_local));
  EXPECT_FALSE(dead.IsUnreachable(&down_local));

  EXPECT_EQ(pool->DetectPeerNicStatus(live), NIC_STATE_DOWN);  // no local RDMA NIC
  NicAddress update = Nic("127.0.0.4");
  pool->UpdateNicsStatus(update, NIC_STATE_DOWN);
  EXPECT_EQ(dead.state.load(), NIC_STATE_DOWN);
}

// An application that runs a NIC detector (never started: the tests only
// look at what the pools hand it).
class DetectorApp : public TestApp {
 public:
  // Shares the environment's configuration, local NICs and local node.
  explicit DetectorApp(Env& env) {
    config = env.app().config;
    local_nics = env.local_nics;
    local = &env.local;
  }
  NicDetectorV2* GetNicDetector() const override { return detector; }
  NicDetectorV2* detector = nullptr;
};

TEST(NodeConnPoolDetector, FailedConnectMarksThePairForTheDetector) {
  struct Case {
    const char* name;
    NodeType self;
    bool multi_channel;
    const char* local_if;  // interface name of the local NIC
    bool with_detector;
    bool unbound_mark;  // the peer NIC is marked from the unbound side
    bool pair_mark;     // the peer NIC is marked from the local NIC
    bool local_down;    // the local NIC was set down instead
    std::string log_line;
  };
  const Case cases[] = {
      {"client process", NodeType::client, false, "lo", true, true, false, false,
       "AddDetectPool, Can't conn to peer=127.0.0.4(tcp)"},
      {"storage process, unbound", NodeType::oss, false, "lo", true, true, false, false,
       "Local 0.0.0.0 can't conn to peer=127.0.0.4(tcp)"},
      {"storage process, bound", NodeType::oss, true, "lo", true, false, true, false,
       "Local 127.0.0.1 can't conn to peer=127.0.0.4(tcp)"},
      {"storage process, local nic broken", NodeType::oss, true, "", true, false, false, true,
       "Local 127.0.0.1(tcp) is not work"},
      {"no detector", NodeType::client, false, "lo", false, false, false, false, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.local_if) == "lo" && c.pair_mark && !SocketTk::IsValidInterface("lo")) {
      continue;  // this host's loopback does not report its link
    }
    Env env({std::string("--enable_multi_channel=") + (c.multi_channel ? "true" : "false")});
    env.local_nics->front().SetName(c.local_if);
    NicDetectorV2 detector;
    DetectorApp app(env);
    app.node_type = c.self;
    app.detector = c.with_detector ? &detector : nullptr;
    app.MakeCurrent();
    auto node = PeerNode({"127.0.0.4"}, 1);  // nothing listens there
    auto* pool = node->conn_pool.get();
    EXPECT_THROW(pool->AcquireTcpSocket(&env.local, *env.local_nics, true), SocketConnectException);
    NicAddress& peer_nic = pool->nic_list_ptr()->front();
    NicAddress* local = &env.local_nics->front();
    EXPECT_EQ(peer_nic.IsUnreachable(nullptr), c.unbound_mark);
    EXPECT_EQ(peer_nic.IsUnreachable(local), c.pair_mark);
    EXPECT_EQ(local->state.load(), c.local_down ? NIC_STATE_DOWN : NIC_STATE_UP);
    EXPECT_EQ(detector.IsDetecting(pool), c.unbound_mark || c.pair_mark);
    if (!c.log_line.empty()) {
      EXPECT_THAT(env.log.LinesWith(c.log_line), SizeIs(1));
    }
    if (c.unbound_mark) {
      // The marked NIC is avoided: the next acquire makes no attempt.
      const size_t attempts = env.log.LinesWith("Establishing new tcp connection").size();
      EXPECT_THROW(pool->AcquireTcpSocket(&env.local, *env.local_nics, true),
                   SocketConnectException);
      EXPECT_EQ(env.log.LinesWith("Establishing new tcp connection").size(), attempts);
    }
    env.app().MakeCurrent();
  }
}

TEST(NodeConnPoolDetector, CarriedOverMarksRegisterThePool) {
  Env env;
  NicDetectorV2 detector;
  DetectorApp app(env);
  app.detector = &detector;
  app.MakeCurrent();
  auto node = PeerNode({"127.0.0.2", "127.0.0.3"}, 1, NodeType::oss);
  auto* pool = node->conn_pool.get();
  std::list<NicAddress> update = Nics({"127.0.0.2", "127.0.0.3"});
  std::set<NicAddress*> down;
  pool->UpdateNics(0, update, down);
  EXPECT_FALSE(detector.IsDetecting(pool));  // no marks to carry
  pool->nic_list_ptr()->back().AddUnreachable(nullptr);
  pool->UpdateNics(0, update, down);
  EXPECT_TRUE(detector.IsDetecting(pool));
  EXPECT_TRUE(pool->nic_list_ptr()->back().IsUnreachable(nullptr));
  env.app().MakeCurrent();
}

// A pool freed other than through the registry's hand-over (a node replaced
// or built for one request) leaves the running detector first: one freed
// between passes is not visited, one freed while the pass probes it waits
// until the pass is done with it.
TEST(NodeConnPoolDetector, FreedPoolsLeaveTheRunningDetector) {
  Env env;
  DetectorApp app(env);
  app.node_type = NodeType::oss;
  app.MakeCurrent();
  NicDetectorV2 detector;
  app.detector = &detector;
  detector.Start();

  // Registered by its own failed connect, then dropped before the first pass.
  auto gone = PeerNode({"127.0.0.4"}, 1);  // nothing listens there
  NodeConnPool* gone_pool = gone->conn_pool.get();
  EXPECT_THROW(gone_pool->AcquireTcpSocket(&env.local, *env.local_nics, true),
               SocketConnectException);
  ASSERT_TRUE(detector.IsDetecting(gone_pool));
  gone.reset();
  EXPECT_FALSE(detector.IsDetecting(gone_pool));

  // Every probe of this pool waits out the 500 ms drain: the peer accepts
  // (in its backlog) and never closes.
  net_test::Listener silent;
  auto slow = std::make_shared<Node>("slow", 8, 0, silent.port,
                                     Nics({"127.0.0.1", "127.0.0.1", "127.0.0.1"}), nullptr);
  slow->type = NodeType::mds;
  for (NodeConnPool* pool : {slow->conn_pool.get(), slow->sync_pool.get()}) {
    // Marks carried over by a NIC update register the pool.
    pool->nic_list_ptr()->front().AddUnreachable(&env.local_nics->front());
    std::list<NicAddress> same = Nics({"127.0.0.1", "127.0.0.1", "127.0.0.1"});
    std::set<NicAddress*> down;
    pool->UpdateNics(0, same, down);
    ASSERT_TRUE(detector.IsDetecting(pool));
  }
  const std::string probe_failed = "Failed to connnect to node with tcp when detect peer nic";
  // The first pass starts about 5 s after the start.
  ASSERT_TRUE(WaitFor([&] { return !env.log.LinesWith("Detect node=mds.slow.8").empty(); }, 15000));
  slow.reset();
  // Each pool the pass had started on went only after all three of its
  // probes, and none was visited after.
  const size_t probed = env.log.LinesWith(probe_failed).size();
  EXPECT_GE(probed, 3u);
  EXPECT_EQ(probed % 3, 0u);
  // Both pools left the list before the wait: the other pool of the node
  // was not probed while its sibling was waited out.
  EXPECT_EQ(probed, 3u);
  detector.SelfTerminate();
  detector.Join();
  EXPECT_EQ(env.log.LinesWith(probe_failed).size(), probed);
  EXPECT_EQ(env.log.LinesWith("Detect node=mds.slow.8").size(), probed / 3);
  env.app().MakeCurrent();
}

// Registers the pool by a NIC update that carries a mark of the pair
// (first peer NIC, `local`) over.
void RegisterByCarriedMark(NodeConnPool* pool, NicAddress* local) {
  std::list<NicAddress> same = pool->nic_list();
  pool->nic_list_ptr()->front().AddUnreachable(local);
  std::set<NicAddress*> down;
  pool->UpdateNics(0, same, down);
}

// A node that the detector holds until the end of a pass: once it is
// released, a pass has ended after it was handed over.
std::weak_ptr<Node> MarkPassEnd(NicDetectorV2& detector) {
  auto marker = std::make_shared<Node>("marker", 99, 0);
  std::weak_ptr<Node> watch = marker;
  detector.BackupDelNode(std::move(marker));
  return watch;
}

// A pool freed while the pass probes another one is skipped by that pass:
// it left the list after the pass had copied it. The freed pool is the one
// that comes later in the copy (the list is ordered by address), so the pass
// would reach it after the probe that runs while it goes.
TEST(NodeConnPoolDetector, PoolFreedDuringThePassIsNeverProbed) {
  Env env;
  DetectorApp app(env);
  app.MakeCurrent();
  NicDetectorV2 detector;
  app.detector = &detector;

  // Every probe of a pool waits out the 500 ms drain three times: the peer
  // accepts (in its backlog) and never closes.
  net_test::Listener silent_a;
  net_test::Listener silent_b;
  std::vector<std::shared_ptr<Node>> nodes;
  for (auto [name, id, port] :
       {std::tuple{"one", 8, silent_a.port}, std::tuple{"two", 9, silent_b.port}}) {
    nodes.push_back(std::make_shared<Node>(name, id, 0, port,
                                           Nics({"127.0.0.1", "127.0.0.1", "127.0.0.1"}), nullptr));
    nodes.back()->type = NodeType::mds;
    RegisterByCarriedMark(nodes.back()->conn_pool.get(), &env.local_nics->front());
    ASSERT_TRUE(detector.IsDetecting(nodes.back()->conn_pool.get()));
  }
  if (std::less<NodeConnPool*>{}(nodes[1]->conn_pool.get(), nodes[0]->conn_pool.get())) {
    std::swap(nodes[0], nodes[1]);
  }
  const std::string first = "Detect node=" + nodes[0]->ToStr();
  const std::string later = "Detect node=" + nodes[1]->ToStr();
  const uint16_t first_port = nodes[0]->port_tcp();
  const std::string first_probe_failed = "peer=127.0.0.1:" + std::to_string(first_port) + " local=";
  detector.Start();
  // The first pass starts about 5 s after the start.
  ASSERT_TRUE(WaitFor([&] { return !env.log.LinesWith(first).empty(); }, 15000));
  nodes[1].reset();
  // The pass was still probing the first pool when the later one went.
  EXPECT_LT(env.log.LinesWith(first_probe_failed).size(), 3u);
  const std::weak_ptr<Node> pass_end = MarkPassEnd(detector);
  ASSERT_TRUE(WaitFor([&] { return pass_end.expired(); }, 15000));
  EXPECT_EQ(env.log.LinesWith(first_probe_failed).size(), 3u);
  EXPECT_THAT(env.log.LinesWith(later), IsEmpty());
  detector.SelfTerminate();
  detector.Join();
  EXPECT_THAT(env.log.LinesWith(later), IsEmpty());
  env.app().MakeCurrent();
}

// A probe that fails with anything but a socket error (an RDMA pair in a
// process without the RDMA plug-in) lets a pool that is being freed go and
// ends neither the pass nor the detector's thread.
TEST(NodeConnPoolDetector, FailedProbeLetsItsWaitersGo) {
  if (RDMASocket::IsRDMAAvailable()) GTEST_SKIP() << "the RDMA plug-in is loaded";
  Env env;
  DetectorApp app(env);
  app.MakeCurrent();
  // On the heap: a freeing that never returns keeps it, see below.
  auto detector = std::make_unique<NicDetectorV2>();
  app.detector = detector.get();
  std::list<NicAddress> rdma_nics;
  rdma_nics.push_back(Nic("127.0.0.5", NICADDRTYPE_RDMA));
  auto node = std::make_shared<Node>("rdma", 8, 0, 1, rdma_nics, nullptr);
  node->type = NodeType::mds;
  RegisterByCarriedMark(node->conn_pool.get(), &env.local_nics->front());
  ASSERT_TRUE(detector->IsDetecting(node->conn_pool.get()));
  detector->Start();

  // The first pass starts about 5 s after the start; freeing the pool once
  // its probe has begun returns.
  ASSERT_TRUE(WaitFor([&] { return !env.log.LinesWith("Detect node=mds.rdma.8").empty(); }, 15000));
  std::atomic<bool> freed{false};
  std::thread freer = env.Thread([&, gone = std::move(node)]() mutable {
    gone.reset();
    freed = true;
  });
  if (!WaitFor([&] { return freed.load(); }, 10000)) {
    // It waits for good on the detector, which must then stay.
    freer.detach();
    static_cast<void>(detector.release());
    FAIL() << "freeing the pool of the failed probe did not return";
  }
  freer.join();
  EXPECT_THAT(env.log.LinesWith("Failed to detect node=mds.rdma.8 err=rdma_socket_create called "
                                "with no rdma support"),
              SizeIs(1));
  // The thread goes on: a later pass ends.
  const std::weak_ptr<Node> pass_end = MarkPassEnd(*detector);
  EXPECT_TRUE(WaitFor([&] { return pass_end.expired(); }, 15000));
  detector->SelfTerminate();
  detector->Join();
  EXPECT_THAT(env.log.LinesWith("Module stopped"), SizeIs(1));
  env.app().MakeCurrent();
}

// The freeing of a pool that waited out a running probe, and the detector
// stopped, joined and deleted as soon as that probe ended (as the
// application does): the freeing thread, still to wake and take the lock
// again, must find what it waits on alive. It runs at idle priority beside
// a busy thread, so that it wakes after the detector is gone. One attempt;
// answers whether the freeing was still under way when the detector went.
bool FreeWhileTheDetectorGoes(Env& env, DetectorApp& app, StarvedCpu& cpu, uint32_t node_id) {
  SilentListener silent;  // every probe waits out the 500 ms drain
  auto node = std::make_shared<Node>("slow", node_id, 0, silent.port(),
                                     Nics({"127.0.0.1", "127.0.0.1", "127.0.0.1"}), nullptr);
  node->type = NodeType::mds;
  NodeConnPool* pool = node->conn_pool.get();
  const std::weak_ptr<Node> watch = node;
  auto detector = std::make_unique<NicDetectorV2>();
  app.detector = detector.get();
  RegisterByCarriedMark(pool, &env.local_nics->front());  // three marked pairs
  EXPECT_TRUE(detector->IsDetecting(pool));
  detector->Start();
  // The first pass starts about 5 s after the start.
  const std::string probed = "Detect node=" + node->ToStr();
  EXPECT_TRUE(WaitFor([&] { return !env.log.LinesWith(probed).empty(); }, 15000));
  std::atomic<bool> freed{false};
  std::thread freer = env.Thread([&freed, gone = std::move(node)]() mutable {
    gone.reset();
    freed = true;
  });
  // The pool leaves the list and waits for the probe under one hold of the
  // lock: off the list, the freeing waits.
  EXPECT_TRUE(WaitFor([&] { return !detector->IsDetecting(pool); }, 10000));
  // A freeing that ended meanwhile cannot be moved: the attempt shows nothing.
  const bool starved = cpu.Starve(freer.native_handle());
  cpu.Hog();
  detector->SelfTerminate();
  detector->Join();
  // A node the registry handed over after the last pass: the detector's
  // destruction releases it, although the freeing still holds what the
  // detector shared with the pools.
  auto held = std::make_shared<Node>("held", 99, 0);
  const std::weak_ptr<Node> held_watch = held;
  detector->BackupDelNode(std::move(held));
  detector.reset();
  app.detector = nullptr;
  const bool pending = starved && !freed.load();
  EXPECT_TRUE(held_watch.expired());
  cpu.Restore(freer.native_handle());
  cpu.Release();
  if (!WaitFor([&] { return freed.load(); }, 10000)) {
    freer.detach();  // it waits for good; what it uses is leaked with it
    ADD_FAILURE() << "freeing the pool never returned";
    return pending;
  }
  freer.join();
  EXPECT_TRUE(watch.expired());
  return pending;
}

TEST(NodeConnPoolDetectorRaces, FreeingThatWaitedOnAProbeOutlivesTheDetector) {
  Env env;
  DetectorApp app(env);
  app.node_type = NodeType::oss;
  app.MakeCurrent();
  std::unique_ptr<StarvedCpu> cpu;
  try {
    cpu = std::make_unique<StarvedCpu>();
  } catch (std::runtime_error const& e) {
    GTEST_SKIP() << e.what();
  }
  // The scheduler may still let the freeing run first now and then: the
  // order under test must have happened at least once.
  bool happened = false;
  for (int attempt = 0; attempt < 3 && !happened && !HasFailure(); ++attempt) {
    happened = FreeWhileTheDetectorGoes(env, app, *cpu, 8 + attempt);
  }
  EXPECT_TRUE(happened) << "the freeing always ended before the detector went";
  env.app().MakeCurrent();
}

// Pools freed on another thread while their detector goes, with thousands
// registered (as after a partition of a large cluster): the detector's
// destruction waits for none of them, and no pool, whether it left before,
// while or after the detector went, touches what the detector freed.
TEST(NodeConnPoolDetectorRaces, PoolsFreedWhileTheDetectorGoes) {
  Env env({}, 2);
  constexpr size_t kNodes = 5000;  // two registered pools each
  for (int round = 0; round < 8 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    auto detector = std::make_unique<NicDetectorV2>();
    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<std::weak_ptr<Node>> watches;
    for (size_t i = 0; i < kNodes; ++i) {
      nodes.push_back(std::make_shared<Node>("n", static_cast<uint32_t>(i + 1), 0, 1,
                                             Nics({"127.0.0.2"}), nullptr));
      watches.push_back(nodes.back());
      detector->AddDetectPool(nodes.back()->conn_pool.get());
      detector->AddDetectPool(nodes.back()->sync_pool.get());
    }
    std::atomic<size_t> freed{0};
    std::thread freer = env.Thread([&freed, gone = std::move(nodes)]() mutable {
      while (!gone.empty()) {
        gone.pop_back();
        ++freed;
      }
    });
    ASSERT_TRUE(WaitFor([&] { return freed.load() >= kNodes / 8; }, 10000));
    detector.reset();
    if (!WaitFor([&] { return freed.load() == kNodes; }, 20000)) {
      freer.detach();
      FAIL() << "freeing the pools did not end, freed=" << freed.load();
    }
    freer.join();
    for (auto const& watch : watches) ASSERT_TRUE(watch.expired());
  }
}

// Route expiry marks streams while their holders release them.
TEST(NodeConnPoolRaces, ExpiryAndReleaseOfTheSameStreams) {
  Env env({"--enable_multi_channel=true"});
  WirePeer peer({"127.0.0.3"});  // nothing listens on 127.0.0.2
  auto node = PeerNode({"127.0.0.2", "127.0.0.3"}, peer.port());
  auto* pool = node->conn_pool.get();
  std::atomic<bool> stop{false};
  std::thread expiry = env.Thread([&] {
    while (!stop) pool->ExpireLowPriorityStreams();
  });
  for (int i = 0; i < 200; ++i) {
    Socket* s = Acquire(env, *node);
    ASSERT_NE(s, nullptr);
    pool->ReleaseStreamSocket(s);
  }
  stop = true;
  expiry.join();
}

// Sockets copy the local NIC list while the detector changes the NICs' states.
TEST(NodeConnPoolRaces, LocalNicCopiesWhileTheirStateChanges) {
  Env env;
  NicAddress& local = env.local_nics->front();
  std::atomic<bool> stop{false};
  std::thread detector([&] {
    for (int i = 0; !stop; ++i) local.ChangeState(i % 2 == 0 ? NIC_STATE_DOWN : NIC_STATE_UP);
  });
  for (int i = 0; i < 200; ++i) {
    StandardSocket sock(AF_INET, SOCK_STREAM, 0, *env.local_nics);
    ASSERT_EQ(sock.local_nics.size(), 1u);
  }
  stop = true;
  detector.join();
  // A copy carries the state and the time of its last change together.
  const NicAddress copy = local;
  EXPECT_EQ(copy.state.load(), local.state.load());
  EXPECT_EQ(copy.StateTime().seconds(), local.StateTime().seconds());
  EXPECT_EQ(copy.StateTime().nanoseconds(), local.StateTime().nanoseconds());
}

TEST(NodeConnPoolPairing, FallbackStreamsExpireOnceTheBetterPairIsStable) {
  struct Case {
    const char* name;
    int64_t local_changed_ms_ago;
    uint32_t expected_marked;
  };
  const Case cases[] = {
      {"stable local partner", 6000, 1},
      {"partner changed just now", 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Env env({"--enable_multi_channel=true"});
    env.local_nics->front() = NicChangedAgo("127.0.0.1", c.local_changed_ms_ago);
    WirePeer peer({"127.0.0.3"});  // nothing listens on 127.0.0.2
    auto node = PeerNode({"127.0.0.2", "127.0.0.3"}, peer.port());
    auto* pool = node->conn_pool.get();
    auto* fallback = static_cast<PooledSocket*>(Acquire(env, *node));
    ASSERT_EQ(fallback->local_nic, &env.local_nics->front());
    EXPECT_EQ(fallback->peer_nic.ip.ToStr(), "127.0.0.3");
    EXPECT_EQ(pool->ExpireLowPriorityStreams(), c.expected_marked);
    EXPECT_EQ(fallback->expired, c.expected_marked == 1);
    pool->ReleaseStreamSocket(fallback);
    EXPECT_EQ(pool->stream_count(), c.expected_marked == 1 ? 0u : 1u);
  }
}

TEST(NodeConnPoolSpecial, StreamsPerClientNetwork) {
  Env env({"--nr_conn_socks_pernode=1"});
  CidrApp cidr_app;
  cidr_app.config = env.app().config;
  cidr_app.local_nics = env.local_nics;
  cidr_app.local = &env.local;
  cidr_app.MakeCurrent();
  WirePeer peer({"127.0.0.2", "127.0.0.3"});
  auto node = PeerNode({"127.0.0.2", "127.0.0.3"}, peer.port());
  auto* pool = node->conn_pool.get();
  auto locals = std::make_shared<std::list<NicAddress>>(Nics({"127.0.0.1", "127.0.0.3"}));
  pool->InitLocalNicList(locals);

  EXPECT_EQ(pool->AcquireSpecialSocket("net-z"), nullptr);
  EXPECT_EQ(peer.connections(), 0);

  // A full normal pool does not block special streams.
  Socket* normal = pool->AcquireTcpSocket(&env.local, *env.local_nics, true);
  PooledSocket* first = pool->AcquireSpecialSocket("net-b");
  PooledSocket* second = pool->AcquireSpecialSocket("net-b");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(peer.WaitForConnections(2, "127.0.0.3"));
  EXPECT_EQ(peer.connections_on("127.0.0.2"), 1);  // the normal stream
  EXPECT_EQ(pool->estab_count(), 1u);
  pool->ReleaseSpecialStreamSocket("net-b", second);
  pool->ReleaseSpecialStreamSocket("net-b", first);
  EXPECT_EQ(pool->AcquireSpecialSocket("net-b"), first);

  // The wrong name finds nothing and closes nothing.
  pool->InvalidateSpecificSpecialStreamSocket("net-a", first);
  EXPECT_THAT(env.log.LinesWith("Tried to remove a socket not found in the pool. peer="),
              SizeIs(1));
  pool->InvalidateSpecialStreamSocket("net-b", first);
  EXPECT_TRUE(peer.WaitForClosed(2));
  EXPECT_TRUE(peer.WaitForClosed(3));
  EXPECT_EQ(pool->InvalidateAllAvailableSpecialStreams(false), 0u);
  pool->ReleaseStreamSocket(normal);
  env.app().MakeCurrent();
}

TEST(NodeConnPoolSpecial, OldStreamsAndPortChangesCloseThem) {
  for (const char* fallback_secs : {"900", "0"}) {
    SCOPED_TRACE(fallback_secs);
    Env env({std::string("--conn_fallback_secs=") + fallback_secs});
    CidrApp cidr_app;
    cidr_app.config = env.app().config;
    cidr_app.local_nics = env.local_nics;
    cidr_app.local = &env.local;
    cidr_app.MakeCurrent();
    WirePeer peer({"127.0.0.2"});
    auto node = PeerNode({"127.0.0.2"}, peer.port());
    auto* pool = node->conn_pool.get();
    PooledSocket* s = pool->AcquireSpecialSocket("net-a");
    ASSERT_NE(s, nullptr);
    // Age the stream past 0 s on the coarse clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pool->ReleaseSpecialStreamSocket("net-a", s);
    const bool kept = std::string(fallback_secs) == "900";
    if (!kept) {
      EXPECT_TRUE(peer.WaitForClosed(1));
      EXPECT_EQ(pool->InvalidateAllAvailableSpecialStreams(false), 0u);
    } else {
      // Port 0 keeps the port and the stream; a new port closes it.
      std::list<NicAddress> nics = Nics({"127.0.0.2"});
      std::set<NicAddress*> down;
      pool->UpdateNics(0, nics, down);
      EXPECT_EQ(pool->AcquireSpecialSocket("net-a"), s);
      pool->ReleaseSpecialStreamSocket("net-a", s);
      pool->UpdateNics(static_cast<unsigned short>(peer.port() + 1), nics, down);
      EXPECT_TRUE(peer.WaitForClosed(1));
      EXPECT_EQ(pool->InvalidateAllAvailableSpecialStreams(false), 0u);
    }
    env.app().MakeCurrent();
  }
}

// The idle sweep works in periods for special streams too: one handed out
// during a period survives its end and is closed at the end of the next
// period unless it is handed out again.
TEST(NodeConnPoolSpecial, IdleSweepClosesSpecialStreams) {
  Env env;
  CidrAppScope cidr(env);
  WirePeer peer({"127.0.0.2"});
  auto node = PeerNode({"127.0.0.2"}, peer.port());
  auto* pool = node->conn_pool.get();
  PooledSocket* s = pool->AcquireSpecialSocket("net-a");
  ASSERT_NE(s, nullptr);
  pool->ReleaseSpecialStreamSocket("net-a", s);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);  // used in this period
  ASSERT_EQ(pool->AcquireSpecialSocket("net-a"), s);  // and in the next
  pool->ReleaseSpecialStreamSocket("net-a", s);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);
  EXPECT_FALSE(peer.IsClosed(1));
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 1u);  // idle for a whole period
  EXPECT_TRUE(peer.WaitForClosed(1));
  EXPECT_EQ(pool->InvalidateAllAvailableSpecialStreams(false), 0u);
}

TEST(NodeTest, PoolsNeedAnApplication) {
  {
    PThread::GetCurrentApp();  // creates the key
    pthread_setspecific(PThread::appKey, nullptr);
    Node bare("n", 1, 0, 7000, Nics({"127.0.0.1"}), nullptr);
    EXPECT_EQ(bare.conn_pool, nullptr);
    EXPECT_EQ(bare.sync_pool, nullptr);
  }
  Env env;
  std::list<NicAddress> sync = Nics({"127.0.0.9"});
  Node node("n", 1, 0, 7000, Nics({"127.0.0.1"}), &sync);
  ASSERT_NE(node.conn_pool, nullptr);
  ASSERT_NE(node.sync_pool, nullptr);
  EXPECT_FALSE(node.conn_pool->IsSyncPool());
  EXPECT_TRUE(node.sync_pool->IsSyncPool());
  EXPECT_EQ(node.port_tcp(), 7000);
  EXPECT_EQ(node.nic_list(false).front().ip.ToStr(), "127.0.0.1");
  EXPECT_EQ(node.nic_list(true).front().ip.ToStr(), "127.0.0.9");
  LocalNode local("me", 0, 0, 0);
  EXPECT_EQ(local.port_tcp(), 0);
}

}  // namespace
