// The master wait with its pause schedule, the datagram senders towards the
// management service and the peer-version gate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cluster/nodes_tk.h"
#include "config/config.h"
#include "msgs/get_all_mgr_ip_msg.h"
#include "msgs/heartbeat_request_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/simple_msg.h"
#include "net/abstract_udp_server.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"

namespace {

// Each later step of the schedule is probed at its first millisecond and at the last one before
// it: 2999 still gives about a second, 3000 gives exactly 2000. A negative wait falls into the
// first step, and 2000000000 shows that the last step has no upper end.
TEST(NodesTkDelayTest, PauseScheduleByTimeWaited) {
  struct Row {
    int elapsed, lo, hi;
  };
  const Row rows[] = {{-5, 900, 1100},           {0, 900, 1100},         {2999, 900, 1100},
                      {3000, 2000, 2000},        {9999, 2000, 2000},     {10000, 5000, 5000},
                      {29999, 5000, 5000},       {30000, 7000, 7000},    {59999, 7000, 7000},
                      {60000, 10000, 10000},     {299999, 10000, 10000}, {300000, 28000, 32000},
                      {2000000000, 28000, 32000}};
  for (Row const& r : rows) {
    // The first and last steps are checked as ranges, so a single result would say little. Where
    // lo equals hi, all twenty calls must give the same value.
    for (int i = 0; i < 20; ++i) {
      const int d = NodesTk::GetRetryDelayMS(r.elapsed);
      EXPECT_GE(d, r.lo) << r.elapsed;
      EXPECT_LE(d, r.hi) << r.elapsed;
    }
  }
}

TEST(NodesTkGateTest, VersionsCompareAsNumbersPartByPart) {
  struct Row {
    char const* peer;
    bool ok;
  };
  // The rows tell numeric from textual comparison: 6.100.0 passes because 100 is above 13, and
  // 6.9.0 fails because 9 is below 13, while a comparison as text would turn both round. "6"
  // passes because its second part is missing; ".." holds no parts at all.
  const Row rows[] = {
      {"6.13.0", true},   {"7", true},        {"6.13", true},   {"", true},        {"6.13.1", true},
      {"6.14.0", true},   {"6.100.0", true},  {"10.0.0", true}, {"6.12.9", false}, {"6.9.0", false},
      {"5.99.99", false}, {"6.13.0.9", true}, {"6", true},      {"..", true},      {"6.12", false},
  };
  for (Row const& r : rows) EXPECT_EQ(NodesTk::VerionSupport(r.peer, "6.13.0"), r.ok) << r.peer;
  // Empty parts are dropped; a missing minimum passes everything.
  EXPECT_TRUE(NodesTk::VerionSupport("6..13", "6.13.0"));
  EXPECT_TRUE(NodesTk::VerionSupport("1.0.0", ""));
  // Parts that are not numbers compare as text.
  EXPECT_TRUE(NodesTk::VerionSupport("6.13.0b", "6.13.0a"));
  EXPECT_FALSE(NodesTk::VerionSupport("6.13.0a", "6.13.0b"));
}

TEST(NodesTkGateTest, SendGateAndPerPeerAdjustment) {
  // The three requests differ only in their flags. 0x1d contains bit 0x10 and 0x21 contains bit
  // 0x20, and either one bars a 6.12.0 peer; 0x0d has neither and may go there.
  HeartbeatRequestMsg hb_new;
  hb_new.msgFeatureFlags = 0x1d;
  HeartbeatRequestMsg hb_0x20;
  hb_0x20.msgFeatureFlags = 0x21;
  HeartbeatRequestMsg hb_old;
  hb_old.msgFeatureFlags = 0x0d;
  SimpleMsg refresh(1052);
  SimpleMsg other(1017);
  struct Row {
    NetMessage* msg;
    char const* version;
    bool ok;
  };
  // Type 1052 is held back from older peers without any flag set, while 1017 goes even to 1.0. A
  // peer with an empty version passes, since a missing part ends the comparison with true.
  const Row rows[] = {
      {&hb_new, "6.12.0", false}, {&hb_new, "6.13.0", true},   {&hb_0x20, "6.12.0", false},
      {&hb_old, "6.12.0", true},  {&refresh, "6.12.0", false}, {&refresh, "6.13.1", true},
      {&other, "1.0", true},      {&hb_new, "", true},
  };
  for (Row const& r : rows)
    EXPECT_EQ(NodesTk::NodeSupport(r.msg, r.version), r.ok) << r.msg->msgType << " " << r.version;

  // For a peer at or above the minimum, type 1020 gains bits 0x60, so 0x1 becomes 0x61. For 6.12.0
  // the flags stay at 0x1, and another type stays untouched even for a new peer.
  SimpleMsg hb_to_new(1020);
  hb_to_new.msgFeatureFlags = 0x1;
  NodesTk::NodeMsgPreProcess(&hb_to_new, "6.13.1");
  EXPECT_EQ(hb_to_new.msgFeatureFlags, 0x61);
  SimpleMsg hb_to_old(1020);
  hb_to_old.msgFeatureFlags = 0x1;
  NodesTk::NodeMsgPreProcess(&hb_to_old, "6.12.0");
  EXPECT_EQ(hb_to_old.msgFeatureFlags, 0x1);
  SimpleMsg not_hb(1052);
  NodesTk::NodeMsgPreProcess(&not_hb, "6.13.1");
  EXPECT_EQ(not_hb.msgFeatureFlags, 0);

  // The toolkit put its gate in place when the program started.
  EXPECT_EQ(AbstractUDPServer::version_gate_.node_support, &NodesTk::NodeSupport);
  EXPECT_EQ(AbstractUDPServer::version_gate_.msg_pre_process, &NodesTk::NodeMsgPreProcess);
}

// A datagram server that only sends.
class SendOnlyServer : public AbstractUDPServer {
 public:
  SendOnlyServer() : AbstractUDPServer("test-udp", nullptr, {}, nullptr, 0, false, 0, "") {}
  void HandleRequest(sockaddr*, NetMessage*, UdpSocket*) override {}
};

// A plain UDP socket on a free port of a loopback address.
class Receiver {
 public:
  explicit Receiver(char const* ip = "127.0.0.1") {
    // The port in `sa` stays 0, so bind picks a free one and getsockname reads it back. The tests
    // then pass port() as the management port.
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Receiver() { close(fd_); }
  uint16_t port() const { return port_; }

  // Datagrams that arrive until none comes for `quiet_ms`.
  std::vector<std::vector<char>> Drain(int quiet_ms = 300) {
    std::vector<std::vector<char>> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The quiet time starts anew after each datagram, so a drain lasts at least `quiet_ms`
      // beyond the last arrival. Checks that nothing was sent use a shorter one to save time.
      if (poll(&p, 1, quiet_ms) <= 0) return out;
      // 65536 bytes hold any UDP datagram, so nothing is cut off. The resize below makes size()
      // the length on the wire.
      std::vector<char> buf(65536);
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return out;
      buf.resize(static_cast<size_t>(n));
      out.push_back(std::move(buf));
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The message type is a 16-bit field at byte 16 of the header, and the feature flags read below
// are at byte 4. memcpy is used because a byte buffer promises no alignment; the datagram must be
// at least 18 bytes long.
uint16_t TypeOf(std::vector<char> const& d) {
  uint16_t t = 0;
  std::memcpy(&t, d.data() + 16, 2);
  return t;
}
uint16_t FlagsOf(std::vector<char> const& d) {
  uint16_t f = 0;
  std::memcpy(&f, d.data() + 4, 2);
  return f;
}

// The application of the datagram tests, with a datagram server and a
// master lookup of its own.
class UdpApp : public TestApp {
 public:
  AbstractUDPServer* getUDPServer() const override { return server; }
  // A null `master` plays the case in which no master is known yet.
  std::shared_ptr<Node> RefMasterMgmt(int) override { return master; }
  AbstractUDPServer* server = nullptr;
  std::shared_ptr<Node> master;
};

class NodesTkDatagramTest : public ::testing::Test {
 protected:
  NodesTkDatagramTest() : log_(5) {
    char arg0[] = "cluster_tests";
    char* argv[] = {arg0};
    config = std::make_unique<Config>(1, argv);
    app.config = config.get();
    app.msg_factory = &factory;
    app.node_type = NodeType::oss;
    app.MakeCurrent();
    server = std::make_unique<SendOnlyServer>();
    app.server = server.get();
  }
  ~NodesTkDatagramTest() override {
    // This body runs before the members are destroyed, so the server goes while app, factory and
    // config still exist. Clearing the thread's slot keeps it from outliving the fixture.
    server.reset();
    pthread_setspecific(PThread::appKey, nullptr);
  }

  // A fake clock that the registry wait moves on by the slice it waits;
  // the master shows up in slice `master_at` (0: never).
  NodesTk::MasterWaitHooks Hooks(int master_at) {
    // Time moves only here, so waits of many seconds finish at once. Both counters live in the
    // fixture and carry over between waits: a test that waits again must reset `slices_` first.
    return {[this, master_at](int ms) {
              ++slices_;
              now_ += ms;
              return master_at != 0 && slices_ >= master_at;
            },
            [this] { return now_; }};
  }

  LogCapture log_;
  std::unique_ptr<Config> config;
  NetMessageFactory factory;
  UdpApp app;
  std::unique_ptr<SendOnlyServer> server;
  // The start is far from 0, so the schedule works only if time is measured from the start of the
  // wait. Taken as elapsed time, 1000000 would already select the longest pause.
  int64_t now_ = 1000000;
  int slices_ = 0;
};

TEST_F(NodesTkDatagramTest, WaitSendsPassesOnTheScheduleUntilTheTimeout) {
  Receiver a;
  // Empty and unparsable parts are skipped; 127.0.0.3 has no listener.
  const std::string addrs = "127.0.0.1,,not-an-ip,127.0.0.3";
  // The first pause is 900 to 1100 ms, longer than one slice of 750 ms and shorter than two. The
  // second pass therefore always falls at 1500 ms, whatever pause was drawn.
  EXPECT_FALSE(
      NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(0), addrs, a.port(), 3000));
  auto got = a.Drain();
  // Passes at 0 and 1500 ms; the time-out is seen after the slice that ends
  // at 3000 ms.
  ASSERT_EQ(got.size(), 2u);
  for (auto const& d : got) {
    EXPECT_EQ(TypeOf(d), HeartbeatRequestMsg::kType);
    EXPECT_EQ(FlagsOf(d) & 0x3f, 0x1d);
    // 40 bytes is the bare message header; the request carries no payload.
    EXPECT_EQ(d.size(), 40u);
  }
  EXPECT_EQ(slices_, 4);
  EXPECT_EQ(log_.LinesWith("got master mgr timeout").size(), 1u);
  EXPECT_EQ(log_.LinesWith("Try next udp socket").size(), 1u);
  // Two passes over the two valid addresses.
  EXPECT_EQ(log_.LinesWith("Send HeartbeatRequestMsg to peer_ip=").size(), 4u);
  EXPECT_EQ(log_.LinesWith("peer_ip=not-an-ip").size(), 0u);
}

TEST_F(NodesTkDatagramTest, PassesFollowThePauses) {
  Receiver a;
  // Passes at 0, 1.5, 3, 5.25, 7.5, 9.75 and 12 s, then pauses of 5 s: the
  // next at 17.25 s, when the 23rd slice has ended.
  app.node_type = NodeType::client;
  // A pause ends only on a slice boundary: 2000 ms takes three slices (2250 ms) and 5000 ms takes
  // seven (5250 ms). The master shows up in slice 22, at 16.5 s, before the eighth pass is due.
  EXPECT_TRUE(
      NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(22), "127.0.0.1", a.port(), 0));
  EXPECT_EQ(a.Drain().size(), 7u);
  EXPECT_EQ(now_ - 1000000, 22 * 750);
  slices_ = 0;
  now_ = 1000000;
  // Two slices more let the eighth pass at 17.25 s go out before the master appears in slice 24.
  EXPECT_TRUE(
      NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(24), "127.0.0.1", a.port(), 0));
  auto got = a.Drain();
  EXPECT_EQ(got.size(), 8u);
  // A client's request has bit 0x20 on top of the 0x1d seen for the oss application.
  for (auto const& d : got) EXPECT_EQ(FlagsOf(d) & 0x3f, 0x3d);
}

TEST_F(NodesTkDatagramTest, MasterEndsTheWaitAndEmptyListsSendNothing) {
  Receiver a;
  // Already known: true after the first pass.
  EXPECT_TRUE(
      NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(1), "127.0.0.1", a.port(), 3000));
  // The pass goes out before the registry is watched, so even a master found in the first slice
  // costs one datagram.
  EXPECT_EQ(a.Drain().size(), 1u);
  EXPECT_EQ(slices_, 1);

  slices_ = 0;
  // Without a usable address the wait still runs its slices, so it can end with a master found by
  // other means, or with the time-out as in the next call.
  EXPECT_TRUE(NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(3), "", a.port(), 0));
  slices_ = 0;
  EXPECT_FALSE(NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), Hooks(0), ",", a.port(), 3000));
  EXPECT_EQ(a.Drain(100).size(), 0u);

  // A thread asked to stop ends the wait before the first pass.
  TestApp other;
  other.SelfTerminate();
  slices_ = 0;
  EXPECT_FALSE(
      NodesTk::WaitForMgmtHeartbeat(&other, server.get(), Hooks(0), "127.0.0.1", a.port(), 0));
  EXPECT_EQ(slices_, 0);
  EXPECT_EQ(a.Drain(100).size(), 0u);
}

TEST_F(NodesTkDatagramTest, ClockHooksWaitOnTheGivenWait) {
  Receiver a;
  int waits = 0;
  // The given wait returns at once, so both slices pass in almost no real time. That is why at
  // least one datagram is expected below and not an exact count.
  auto hooks = NodesTk::ClockHooks([&](int ms) {
    EXPECT_EQ(ms, NodesTk::kMasterWaitSliceMs);
    return ++waits == 2;
  });
  const int64_t before = hooks.now_ms();
  EXPECT_TRUE(
      NodesTk::WaitForMgmtHeartbeat(nullptr, server.get(), hooks, "127.0.0.1", a.port(), 0));
  EXPECT_EQ(waits, 2);
  EXPECT_GE(hooks.now_ms(), before);
  EXPECT_GE(a.Drain().size(), 1u);
}

TEST_F(NodesTkDatagramTest, AllMgrIpRequestGoesToEveryAddress) {
  Receiver a;
  // The address given twice gets two datagrams, as repeats are not merged, and the unparsable one
  // is skipped. With the single address of the next call that makes three.
  NodesTk::SendGetAllMgrIpMsg("127.0.0.1,bogus,127.0.0.1", a.port(), server.get(), true);
  NodesTk::SendGetAllMgrIpMsg("127.0.0.1", a.port(), server.get(), false);
  auto got = a.Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(TypeOf(got[0]), GetAllMgrIpMsg::kType);
  EXPECT_EQ(FlagsOf(got[0]) & 0x1, 0x1);
  EXPECT_EQ(FlagsOf(got[1]) & 0x1, 0x1);
  EXPECT_EQ(FlagsOf(got[2]) & 0x1, 0);
  EXPECT_EQ(log_.LinesWith("Send GetAllMgrIpMsg. peer_ip=").size(), 3u);
}

TEST_F(NodesTkDatagramTest, RefreshFromTheMasterHonoursTheGate) {
  Receiver a;

  EXPECT_FALSE(NodesTk::UpdateMgrMasterNicsStates());
  EXPECT_EQ(log_.LinesWith("Failed to ref mgr").size(), 1u);

  // The third argument is the UDP port, so the request to this master arrives at the receiver.
  app.master =
      std::make_shared<Node>("mgr1", 1, a.port(), 8008, pool_test::Nics({"127.0.0.1"}), nullptr);
  app.master->type = NodeType::mgr;
  app.master->version_str = "6.12.0";
  // The gate refuses a heartbeat request with bit 0x10: nothing is sent,
  // and the call says so.
  EXPECT_FALSE(NodesTk::UpdateMgrMasterNicsStates());
  EXPECT_EQ(a.Drain(100).size(), 0u);

  // An empty version passes the gate, so this call and the one for 6.13.0 account for the two
  // datagrams below.
  app.master->version_str = "";
  EXPECT_TRUE(NodesTk::UpdateMgrMasterNicsStates());
  app.master->version_str = "6.13.0";
  EXPECT_TRUE(NodesTk::UpdateMgrMasterNicsStates());
  auto got = a.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(TypeOf(got[0]), HeartbeatRequestMsg::kType);

  // The master is still known and new enough here, so only the missing datagram server can make
  // the call fail.
  app.server = nullptr;
  EXPECT_FALSE(NodesTk::UpdateMgrMasterNicsStates());
}

}  // namespace
