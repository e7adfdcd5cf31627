// Datagram servers on loopback UDP with their threads running: the receive
// checks, the request handlers, the sends to nodes and the acknowledged sends.
#include "net/udp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/acknowledgment_store.h"
#include "msgs/ack_msg.h"
#include "msgs/dummy_msg.h"
#include "net/dgram_test_util.h"
#include "net/net_filter.h"
#include "net/node.h"
#include "net/pool_test_util.h"

namespace {

using dgram_test::DgramFactory;
using dgram_test::Encode;
using dgram_test::Running;
using dgram_test::UdpPeer;
using dgram_test::WaitFor;

class DgramServerTest : public ::testing::Test {
 protected:
  DgramServerTest() {
    env_.app().msg_factory = &factory;
    env_.app().acks = &store;
  }

  // Waits until a line with `text` was logged.
  bool Logged(std::string const& text) {
    return WaitFor([&] { return !env_.log.LinesWith(text).empty(); });
  }

  // A node of `type` reached at `ips` on `port_udp`.
  std::shared_ptr<Node> MakeNode(uint32_t num_id, std::vector<std::string> const& ips,
                                 unsigned short port_udp, NodeType type = NodeType::mgr) {
    auto node = std::make_shared<Node>("node" + std::to_string(num_id), num_id, port_udp, 8000,
                                       pool_test::Nics(ips), nullptr);
    node->type = type;
    return node;
  }

  pool_test::Env env_;
  DgramFactory factory;
  AcknowledgmentStore store;
};

std::vector<char> DumpBuf() {
  DummyMsg dump;
  return Encode(dump);
}

TEST_F(DgramServerTest, ForeignDumpReachesTheHandlerAndOwnWakeUpIsDropped) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  // The server's own wake-up leaves no line; a Dump from another port of the
  // same host is handled and warned about, since its Process answers false.
  server.SendDummyToSelf();
  UdpPeer peer;
  peer.SendTo(DumpBuf(), server.port_host_order());
  ASSERT_TRUE(Logged("Failed to handle the incoming msg. msg_type=Dump"));
  EXPECT_EQ(env_.log.LinesWith("Failed to handle the incoming msg").size(), 1u);
  EXPECT_TRUE(env_.log.LinesWith("Received invalid msg").empty());
}

TEST_F(DgramServerTest, InvalidDatagramsAreDroppedAndTheSocketStaysArmed) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  UdpPeer peer;

  std::vector<char> longer = DumpBuf();
  longer.push_back('x');  // length field differs from the bytes received
  std::vector<char> arg_a = DumpBuf();
  arg_a[24] = 1;  // msgArgU64A
  std::vector<char> arg_b = DumpBuf();
  arg_b[32] = 1;  // msgArgU64B
  SimpleMsg unknown(4242);
  std::vector<char> unknown_type = Encode(unknown);
  for (auto const* buf : {&longer, &arg_a, &arg_b, &unknown_type})
    peer.SendTo(*buf, server.port_host_order());
  // A valid datagram after them is still handled.
  peer.SendTo(DumpBuf(), server.port_host_order());
  ASSERT_TRUE(Logged("Failed to handle the incoming msg. msg_type=Dump"));
  auto lines = env_.log.LinesWith("Received invalid msg. peer=127.0.0.1, ");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("msg_type=4005, msg_length=40, recv_res is 41"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[3].find("msg_type=0"), std::string::npos) << lines[3];
}

TEST_F(DgramServerTest, HandlersLogTypesOutsideTheirLists) {
  UDPServer plain(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  RegistrationUDPServer reg(nullptr, *env_.local_nics, &store, 0, 0);
  Running run_plain(plain);
  Running run_reg(reg);
  UdpPeer peer;
  SimpleMsg heartbeat(dgram_test::kHeartbeat);
  SimpleMsg uncatalogued(dgram_test::kUncatalogued);
  for (auto* server : std::vector<AbstractUDPServer*>{&plain, &reg}) {
    peer.SendTo(Encode(heartbeat), server->port_host_order());
    peer.SendTo(Encode(uncatalogued), server->port_host_order());
  }
  const std::string from = "from=127.0.0.1";
  ASSERT_TRUE(Logged("Received a msg that is invalid within the current context. " + from +
                     ", msg_type=Heartbeat"));
  ASSERT_TRUE(Logged("Received a msg that is invalid within the current context. " + from +
                     ", msg_type=60001"));
  // The registration server hands a heartbeat to its class's processing.
  ASSERT_TRUE(Logged("Encountered error during handling incoming msg. msg_type=Heartbeat"));
  ASSERT_TRUE(
      Logged("Received invalid msg within the current context. peer=127.0.0.1, msg_type=60001"));
  for (auto const& line : env_.log.LinesWith("invalid within the current context. from="))
    EXPECT_EQ(LogLine::Parse(line)->level, "ERR") << line;
  for (auto const& line : env_.log.LinesWith("invalid msg within the current context. peer="))
    EXPECT_EQ(LogLine::Parse(line)->level, "WARN") << line;
}

// A server that also handles the counted type.
class CountedTypeServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  bool HandlesType(uint16_t type) const override {
    return type == dgram_test::kCounted || UDPServer::HandlesType(type);
  }
  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override {
    if (msg->msgType == dgram_test::kCounted)
      handled = true;
    else
      UDPServer::HandleRequest(from, msg, sock);
  }
  std::atomic<bool> handled{false};
};

// The type is read from the header before any payload is decoded: a large
// datagram of a type the server does not handle is rejected with its
// handler's line, and its payload is never decoded. A server that handles
// the type decodes it once.
TEST_F(DgramServerTest, PayloadOfAnUnhandledTypeIsNeverDecoded) {
  dgram_test::CountedMsg counted;
  std::vector<char> big = Encode(counted);
  big.resize(60000);
  const auto big_len = static_cast<uint32_t>(big.size());
  std::memcpy(big.data(), &big_len, sizeof big_len);  // msgLength: the bytes sent

  struct Case {
    const char* name;
    std::function<std::unique_ptr<AbstractUDPServer>()> make;
    // Whether the datagram has been dealt with.
    std::function<bool(AbstractUDPServer&)> dealt_with;
    int decodes;
  };
  auto logged = [this](std::string const& text) {
    return [this, text](AbstractUDPServer&) { return !env_.log.LinesWith(text).empty(); };
  };
  const Case cases[] = {
      {"UDPServer",
       [this] {
         return std::make_unique<UDPServer>(nullptr, *env_.local_nics, &store, 0, false, 0, "");
       },
       logged("Received a msg that is invalid within the current context. from=127.0.0.1, "
              "msg_type=60002"),
       0},
      {"RegistrationUDPServer",
       [this] {
         return std::make_unique<RegistrationUDPServer>(nullptr, *env_.local_nics, &store, 0, 0);
       },
       logged("Received invalid msg within the current context. peer=127.0.0.1, msg_type=60002"),
       0},
      {"a server that handles the type",
       [this] {
         return std::make_unique<CountedTypeServer>(nullptr, *env_.local_nics, &store, 0, false, 0,
                                                    "");
       },
       [](AbstractUDPServer& server) {
         return dynamic_cast<CountedTypeServer&>(server).handled.load();
       },
       1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    factory.counted_decodes = 0;
    std::unique_ptr<AbstractUDPServer> server = c.make();
    {
      Running running(*server);
      UdpPeer peer;
      peer.SendTo(big, server->port_host_order());
      ASSERT_TRUE(WaitFor([&] { return c.dealt_with(*server); }));
    }
    EXPECT_EQ(factory.counted_decodes.load(), c.decodes);
  }
  EXPECT_TRUE(env_.log.LinesWith("Received invalid msg. ").empty());
  EXPECT_EQ(env_.log.LinesWith("within the current context").size(), 2u);
}

// A server that counts the datagrams its handler got.
template <typename Base>
class Counting : public Base {
 public:
  using Base::Base;
  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override {
    Base::HandleRequest(from, msg, sock);
    ++handled;
  }
  std::atomic<int> handled{0};
};

// A flood of datagrams that each cause a line writes a bounded number of
// lines: the first datagrams of each window have theirs written, however
// many arrive, whatever the line is (the receive checks', the factory's
// refusal, a rejected type, a failed processing, a dropped ack). All lines
// of one datagram are written or held back together.
TEST_F(DgramServerTest, ABurstOfDatagramsLogsABoundedNumberOfLines) {
  std::vector<char> bad = DumpBuf();
  bad[24] = 1;  // msgArgU64A
  dgram_test::CountedMsg counted;
  AckMsg flagged_ack("x");
  std::vector<char> flagged = Encode(flagged_ack);
  flagged[4] = flagged[5] = static_cast<char>(0xFF);  // feature flags 0xFFFF
  AckMsg stray_ack("stray-ack");
  // The ack's id is awaited from a node that 127.0.0.1 is not an address of.
  auto awaited_node = MakeNode(9, {"127.0.0.2"}, 1);
  WaitAckMap awaited{{"stray-ack", WaitAck{"stray-ack", awaited_node.get()}}};
  WaitAckMap received;
  WaitAckNotification notification;
  store.RegWaitAcks(&awaited, &received, &notification);
  struct Case {
    const char* name;
    bool registration;  // a RegistrationUDPServer, else a UDPServer
    std::vector<char> datagram;
    bool handled;  // the datagrams reach the handler
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"invalid datagrams", false, bad, false, {"Received invalid msg. peer=127.0.0.1, "}},
      {"empty datagrams",
       false,
       {},
       false,
       {"Received empty UDP datagram. from=", "Received invalid msg. peer=127.0.0.1, "}},
      {"datagrams of an unhandled type",
       false,
       Encode(counted),
       false,
       {"Received a msg that is invalid within the current context. from=127.0.0.1, "}},
      {"foreign dumps",
       false,
       DumpBuf(),
       true,
       {"Failed to handle the incoming msg. msg_type=Dump"}},
      {"foreign dumps to the registration server",
       true,
       DumpBuf(),
       true,
       {"Encountered error during handling incoming msg. msg_type=Dump"}},
      {"feature flags the type does not know",
       false,
       flagged,
       false,
       {"Received a msg with incompatible feature flags. op_code=Ack, flags=0xffff",
        "Received invalid msg. peer=127.0.0.1, "}},
      {"acks from an address their node does not announce",
       false,
       Encode(stray_ack),
       true,
       {"Dropped an ack from an address its node does not announce. from=127.0.0.1"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> before;
    for (auto const& line : c.lines) before.push_back(env_.log.LinesWith(line).size());
    std::unique_ptr<AbstractUDPServer> server;
    std::atomic<int>* handled;
    if (c.registration) {
      auto reg = std::make_unique<Counting<RegistrationUDPServer>>(nullptr, *env_.local_nics,
                                                                   &store, 0, 0);
      handled = &reg->handled;
      server = std::move(reg);
    } else {
      auto plain =
          std::make_unique<Counting<UDPServer>>(nullptr, *env_.local_nics, &store, 0, false, 0, "");
      handled = &plain->handled;
      server = std::move(plain);
    }
    Running running(*server);
    UdpPeer peer;
    constexpr int kBurst = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) peer.SendTo(c.datagram, server->port_host_order());
    // The Dump sent last marks the end of the burst.
    peer.SendTo(DumpBuf(), server->port_host_order());
    const int expected = c.handled ? kBurst + 1 : 1;
    ASSERT_TRUE(WaitFor([&] { return handled->load() >= expected; }));
    const auto windows = static_cast<size_t>(1 + (std::chrono::steady_clock::now() - start) /
                                                     AbstractUDPServer::kInvalidMsgLogWindow);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(c.lines[i]);
      const size_t lines = env_.log.LinesWith(c.lines[i]).size() - before[i];
      EXPECT_GE(lines, AbstractUDPServer::kInvalidMsgLogLines);
      EXPECT_LE(lines, AbstractUDPServer::kInvalidMsgLogLines * windows);
    }
  }
  store.UnregWaitAcks(&awaited);
}

TEST_F(DgramServerTest, EmptyDatagramIsLoggedAtInfoWithItsSender) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  UdpPeer peer;
  peer.SendTo({}, server.port_host_order());
  // The Dump sent next marks the end.
  peer.SendTo(DumpBuf(), server.port_host_order());
  ASSERT_TRUE(Logged("Failed to handle the incoming msg. msg_type=Dump"));
  const auto lines = env_.log.LinesWith("Received empty UDP datagram.");
  ASSERT_EQ(lines.size(), 1u);
  const auto line = LogLine::Parse(lines[0]);
  ASSERT_TRUE(line.has_value()) << lines[0];
  EXPECT_EQ(line->level, "INFO");
  EXPECT_EQ(line->message,
            "Received empty UDP datagram. from=" + server.sockets()[0]->sock->peer_name +
                ", ip=127.0.0.1, port=" + std::to_string(peer.port));
  // It is also an invalid message of type 0.
  EXPECT_EQ(env_.log.LinesWith("Received invalid msg. peer=127.0.0.1, msg_type=0").size(), 1u);
}

// A server whose handler takes a set time.
class SlowServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  void HandleRequest(sockaddr*, NetMessage*, UdpSocket*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    handled = true;
  }
  std::atomic<bool> handled{false};
};

TEST_F(DgramServerTest, SlowHandlerIsReported) {
  SlowServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  UdpPeer peer;
  peer.SendTo(DumpBuf(), server.port_host_order());
  ASSERT_TRUE(Logged("Process used="));
  auto lines = env_.log.LinesWith("Process used=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ms msg=Dump"), std::string::npos) << lines[0];
}

// A server that notes, while it handles a datagram, whether the receiving
// socket is still in the poll list.
class PollListServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  void HandleRequest(sockaddr*, NetMessage*, UdpSocket* sock) override {
    listed_while_handled = polled_sockets().get(sock->sock->GetFD()) != nullptr;
    handled = true;
  }
  std::atomic<bool> listed_while_handled{true};
  std::atomic<bool> handled{false};
};

// A received datagram takes its socket out of the poll list until the
// socket is armed again after the handling.
TEST_F(DgramServerTest, ReceivingSocketLeavesThePollListUntilRearmed) {
  PollListServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  StandardSocket* sock = server.sockets()[0]->sock.get();
  {
    Running running(server);
    UdpPeer peer;
    peer.SendTo(DumpBuf(), server.port_host_order());
    ASSERT_TRUE(WaitFor([&] { return server.handled.load(); }));
  }
  EXPECT_FALSE(server.listed_while_handled.load());
  // The server's thread has ended: the re-armed socket is listed again.
  EXPECT_EQ(server.polled_sockets().get(sock->GetFD()), sock);
}

// ---- sends to nodes ----

// The ack id of a received SetMirrorGroupMsg datagram.
std::string AckIdOf(std::vector<char>& buf) {
  DgramFactory f;
  std::unique_ptr<NetMessage> msg(f.ConstructFromRawBuf(buf.data(), buf.size()));
  auto* m = dynamic_cast<SetMirrorGroupMsg*>(msg.get());
  if (m == nullptr) return "";
  EXPECT_EQ(m->msgFlags & 1, 1);
  return std::string(m->ackID, m->ackIDLen);
}

TEST_F(DgramServerTest, SendToNodesPassesAndFilter) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  UdpPeer a("127.0.0.2");
  UdpPeer b("127.0.0.3", a.port);
  DummyMsg dump;

  // A node with two TCP NICs gets the datagram on both, once per pass.
  auto two = MakeNode(3, {"127.0.0.2", "127.0.0.3"}, a.port);
  server.SendToNodes({two}, &dump, 0, 0);
  EXPECT_TRUE(a.Recv().has_value());
  EXPECT_TRUE(b.Recv().has_value());

  // Three passes with retries 2.
  auto one = MakeNode(4, {"127.0.0.2"}, a.port);
  server.SendToNodes({one}, &dump, 2, 20);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.Recv().has_value()) << i;

  // retries -1 sends nothing; a filter that admits none of the NICs neither,
  // and without a warning.
  server.SendToNodes({one}, &dump, -1, 0);
  NetFilter other({NetFilterEntry{net_test::Ip("10.0.0.0"), 8}});
  UDPServer filtered(&other, *env_.local_nics, &store, 0, false, 0, "");
  filtered.SendToNodes({one}, &dump, 0, 0);
  EXPECT_FALSE(a.Recv(300).has_value());
  EXPECT_FALSE(env_.log.LinesWith("Couldn't sendmsg to 127.0.0.2 cause net filter").empty());
  EXPECT_TRUE(env_.log.LinesWith("Failed to send udpmsg by all routes").empty());
}

TEST_F(DgramServerTest, AgentNodeIsWarnedAboutAndStillSentTo) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  UdpPeer a("127.0.0.2");
  auto agent = MakeNode(5, {"127.0.0.2"}, a.port, NodeType::agent);
  DummyMsg dump;
  server.SendMsgToNode(*agent, &dump);
  EXPECT_TRUE(a.Recv().has_value());
  EXPECT_EQ(env_.log
                .LinesWith("Failed to send msg because of unknown node type. msg_type=Dump, "
                           "node_type=agent")
                .size(),
            1u);
}

// A peer thread that answers the datagrams it receives with Acks, from
// `answer_from`, starting with the `first_answered`-th datagram (1-based).
struct AckingPeer {
  AckingPeer(std::string const& ip, unsigned short server_port, int first_answered,
             std::string answer_from, int expected)
      : peer(ip) {
    worker = std::thread([=, this] {
      UdpPeer answerer(answer_from);
      for (int i = 1; i <= expected; ++i) {
        auto buf = peer.Recv();
        if (!buf) return;
        const std::string id = AckIdOf(*buf);
        ids.push_back(id);
        if (i >= first_answered) {
          AckMsg ack(id);
          answerer.SendTo(Encode(ack), server_port);
        }
      }
    });
  }
  ~AckingPeer() {
    if (worker.joinable()) worker.join();
  }
  // The ids received, once the peer's thread has ended.
  std::vector<std::string> Finish() {
    worker.join();
    return ids;
  }
  UdpPeer peer;
  std::vector<std::string> ids;
  std::thread worker;
};

TEST_F(DgramServerTest, AcknowledgedSendGetsItsAck) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  bool ok;
  std::vector<std::string> ids;
  {
    AckingPeer peer("127.0.0.2", server.port_host_order(), 1, "127.0.0.2", 1);
    auto node = MakeNode(7, {"127.0.0.2"}, peer.peer.port);
    SetMirrorGroupMsg msg;
    ok = server.SendToNodeWithAck(node, &msg, true, 10000, 3);
    ids = peer.Finish();
  }
  EXPECT_TRUE(ok);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0].find("-0-dgramLis-7"), std::string::npos) << ids[0];
  EXPECT_TRUE(env_.log.LinesWith("Send msg and retry succeed").empty());
}

TEST_F(DgramServerTest, UnansweredPassIsResentWithTheSameId) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  bool ok;
  std::vector<std::string> ids;
  {
    AckingPeer peer("127.0.0.2", server.port_host_order(), 2, "127.0.0.2", 2);
    auto node = MakeNode(8, {"127.0.0.2"}, peer.peer.port);
    SetMirrorGroupMsg msg;
    ok = server.SendToNodeWithAck(node, &msg, true, 300, 5);
    ids = peer.Finish();
  }
  EXPECT_TRUE(ok);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(env_.log.LinesWith("Send msg and retry succeed. msg_type=SetMirrorGroup").size(), 1u);
}

TEST_F(DgramServerTest, AckCountsOnlyFromTheNodesAddress) {
  struct Case {
    const char* answer_from;
    bool counted;
  };
  for (Case c : {Case{"127.0.0.2", true}, Case{"127.0.0.5", false}}) {
    SCOPED_TRACE(c.answer_from);
    UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
    Running running(server);
    bool ok;
    {
      AckingPeer peer("127.0.0.2", server.port_host_order(), 1, c.answer_from, 1);
      auto node = MakeNode(9, {"127.0.0.2"}, peer.peer.port);
      SetMirrorGroupMsg msg;
      ok = server.SendToNodeWithAck(node, &msg, false, c.counted ? 10000 : 3000, 1);
    }
    EXPECT_EQ(ok, c.counted);
    if (!c.counted) {
      ASSERT_TRUE(
          Logged("Dropped an ack from an address its node does not announce. "
                 "from=127.0.0.5, ack="));
    }
  }
}

// The counter part of an ack id: S-C-dgramLis-N.
std::string CounterOf(std::string const& id) {
  const size_t first = id.find('-');
  if (first == std::string::npos) return "";
  return id.substr(first + 1, id.find('-', first + 1) - first - 1);
}

// Two servers of one process share the store. Their first acknowledged
// sends to one node in the same second take different ids, and an Ack
// completes only the send it answers: the unanswered one ends false.
TEST_F(DgramServerTest, TwoServersSharingTheStoreKeepTheirAcksApart) {
  UDPServer first(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  UDPServer second(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running run_first(first);
  Running run_second(second);
  UdpPeer node_sock("127.0.0.2");
  auto node = MakeNode(7, {"127.0.0.2"}, node_sock.port);
  SetMirrorGroupMsg first_msg;
  SetMirrorGroupMsg second_msg;
  std::atomic<bool> first_ok{true};
  std::atomic<bool> second_ok{false};
  // The first send is registered before the second starts, and never
  // answered.
  std::thread first_send =
      env_.Thread([&] { first_ok = first.SendToNodeWithAck(node, &first_msg, false, 2000, 1); });
  auto first_buf = node_sock.Recv();
  std::thread second_send =
      env_.Thread([&] { second_ok = second.SendToNodeWithAck(node, &second_msg, false, 5000, 1); });
  auto second_buf = node_sock.Recv();
  const std::string first_id = first_buf ? AckIdOf(*first_buf) : "";
  const std::string second_id = second_buf ? AckIdOf(*second_buf) : "";
  UdpPeer answerer("127.0.0.2");
  AckMsg ack(second_id);
  answerer.SendTo(Encode(ack), second.port_host_order());
  second_send.join();
  first_send.join();

  ASSERT_FALSE(first_id.empty());
  ASSERT_FALSE(second_id.empty());
  EXPECT_NE(CounterOf(first_id), CounterOf(second_id)) << first_id << " " << second_id;
  EXPECT_TRUE(second_ok.load());
  EXPECT_FALSE(first_ok.load());
}

TEST_F(DgramServerTest, SilentNodesUseUpTheAttempts) {
  UDPServer server(nullptr, *env_.local_nics, &store, 0, false, 0, "");
  Running running(server);
  UdpPeer silent("127.0.0.2");
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint32_t id : {2u, 10u, 11u, 12u, 13u})
    nodes.push_back(MakeNode(id, {"127.0.0.2"}, silent.port));
  SetMirrorGroupMsg msg;
  EXPECT_FALSE(server.SendToNodesWithAck(nodes, &msg, true, 100, 3));

  auto waits = env_.log.LinesWith("wait_acks_timeo=100ms and ");
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_NE(waits[0].find("and retry"), std::string::npos);
  EXPECT_NE(waits[1].find("and retry"), std::string::npos);
  EXPECT_NE(waits[2].find("and exit"), std::string::npos);
  EXPECT_EQ(env_.log.LinesWith("Failed to get ack").size(), 3u);

  // Ids are ordered as texts: node 10 before node 2; they differ only in the
  // last part.
  std::vector<std::string> first_pass;
  for (int i = 0; i < 5; ++i) {
    auto buf = silent.Recv();
    ASSERT_TRUE(buf.has_value());
    first_pass.push_back(AckIdOf(*buf));
  }
  auto prefix = [](std::string const& id) { return id.substr(0, id.rfind('-')); };
  EXPECT_EQ(first_pass[0].substr(first_pass[0].rfind('-') + 1), "10");
  EXPECT_EQ(first_pass[4].substr(first_pass[4].rfind('-') + 1), "2");
  EXPECT_EQ(prefix(first_pass[0]), prefix(first_pass[4]));

  // No attempt: nothing sent, false, and the next call's counter moved on.
  const size_t sends_before = env_.log.LinesWith("Send msg=").size();
  EXPECT_FALSE(server.SendToNodesWithAck(nodes, &msg, true, 100, 0));
  EXPECT_EQ(env_.log.LinesWith("Send msg=").size(), sends_before);
}

}  // namespace
