/*
 * Checks StandardSocket against real kernel sockets: connecting, binding, timed receives,
 * datagrams, socket pairs and shutdown, mostly over loopback. Most failure cases run through
 * MessageOf, which turns an expected exception into its text so that the exact wording is pinned.
 * Cases that need a silent link or a host without name servers run inside NetNs::Run and are
 * skipped when it returns a non-empty reason. Signal handlers, traffic counters and the current
 * application outlive a single socket, so tests restore them or compare differences. Where a
 * second thread plays the peer or the waiter, results in plain variables are read after it has
 * been joined.
 */
#include "net/standard_socket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/named_exception.h"
#include "net/net_test_util.h"
#include "net/socket_tk.h"
#include "testing/log_capture.h"
#include "testing/netns.h"

namespace {

using net_test::Listener;
using net_test::Loopback4;
using net_test::ScopedApp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs `fn`, expecting exception E; returns its message.
template <typename E, typename Fn>
std::string MessageOf(Fn&& fn) {
  // A wrong or missing exception is recorded as a test failure and yields an empty string, so the
  // caller's comparison normally fails too but the test keeps running. Catching E by reference
  // also accepts classes derived from E.
  try {
    fn();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// A loopback port that nothing listens on.
unsigned short ClosedPort() {
  Listener l;
  return l.port;  // closed again when l goes away
}

using Connected = net_test::ConnectedPair;

TEST(StandardSocketTest, StreamOverLoopback) {
  Connected c;
  EXPECT_EQ(c.client->peer_name, "127.0.0.1:" + std::to_string(c.listener.port));
  EXPECT_EQ(c.client->peer_ip.ToStr(), "127.0.0.1");
  EXPECT_THAT(c.server->peer_name, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  // The listener's name keeps the port that was asked for, 0, while listener.port holds the one
  // the kernel picked.
  EXPECT_EQ(c.listener.sock.peer_name, "Listen127.0.0.1:0");
  EXPECT_EQ(c.server->domain(), AF_INET);
  EXPECT_EQ(c.server->sock_type, NICADDRTYPE_TCP);

  // The counters are static and shared by the sockets of the process, so the test compares
  // differences, and with "at least" rather than "equal".
  uint64_t sentBefore = Socket::fake_stats_.counters[SocketStats::kBytesSent].load();
  uint64_t recvBefore = Socket::fake_stats_.counters[SocketStats::kBytesReceived].load();
  const char msg[] = "hello, pooled stream";
  // sizeof counts the terminating zero: 20 characters make 21 bytes. The receiver therefore gets a
  // complete C string for the comparison below.
  EXPECT_EQ(c.client->Send(msg, sizeof(msg), 0), static_cast<ssize_t>(sizeof(msg)));
  char buf[sizeof(msg)] = {};
  EXPECT_EQ(c.server->RecvExactT(buf, sizeof(buf), 0, 5000), sizeof(msg));
  EXPECT_STREQ(buf, msg);
  EXPECT_GE(Socket::fake_stats_.counters[SocketStats::kBytesSent].load() - sentBefore, sizeof(msg));
  EXPECT_GE(Socket::fake_stats_.counters[SocketStats::kBytesReceived].load() - recvBefore,
            sizeof(msg));

  // A zero-length send on a stream is a successful no-op: it returns 0 and does not throw.
  EXPECT_EQ(c.client->Send(msg, 0, 0), 0);
}

TEST(StandardSocketTest, ConnectByHostNameNamesThePeer) {
  Listener listener;
  StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
  client.Connect("localhost", listener.port);
  // The name keeps the host text the caller gave, while peer_ip holds the address it resolved to.
  EXPECT_EQ(client.peer_name, "localhost:" + std::to_string(listener.port));
  EXPECT_EQ(client.peer_ip.ToStr(), "127.0.0.1");
}

TEST(StandardSocketTest, RefusedConnect) {
  unsigned short port = ClosedPort();
  StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
  std::string msg = MessageOf<SocketConnectException>([&] { client.Connect(Loopback4(), port); });
  std::string peer = "127.0.0.1:" + std::to_string(port);
  // Two wordings are accepted for a refusal; just the second carries the system's error text.
  EXPECT_TRUE(msg == "Cant connect to " + peer ||
              msg == "Unable to connect to: " + peer + ". SysErr: Connection refused")
      << msg;
}

TEST(StandardSocketTest, ConnectTimeoutComesFromTheConfiguration) {
  {
    StandardSocket plain(AF_INET, SOCK_STREAM, 0, {});
    EXPECT_EQ(plain.conn_timeout(), 5000);
  }
  {
    // An application that has no configuration yet (as before its data
    // objects are built) leaves the default too.
    TestApp bare;
    bare.MakeCurrent();
    StandardSocket early(AF_INET, SOCK_STREAM, 0, {});
    // Clears this thread's application slot while bare still exists, so that no pointer to it can
    // stay there after the block. The socket has to be constructed before this, since construction
    // under an unconfigured application is the case being checked.
    pthread_setspecific(PThread::appKey, nullptr);
    EXPECT_EQ(early.conn_timeout(), 5000);
  }
  // The configuration applies from here to the end of the test, so the checks of the 5000 ms
  // default have to come first.
  ScopedApp app({"--timeout_sock_conn_ms=1234"});
  StandardSocket configured(AF_INET, SOCK_STREAM, 0, {});
  EXPECT_EQ(configured.conn_timeout(), 1234);
  // A value set on the socket itself wins over the configured 1234.
  configured.set_conn_timeout_ms(77);
  EXPECT_EQ(configured.conn_timeout(), 77);
}

TEST(StandardSocketTest, ConnectTimesOutWithoutAnswer) {
  std::string skip = NetNs::Run([](NetNs& ns) {
    // 10.88.0.2 sits on a link where nothing answers.
    ASSERT_TRUE(ns.AddVethPair("ctveth0", "ctveth1"));
    ASSERT_TRUE(ns.Ip("addr add 10.88.0.1/24 dev ctveth0"));
    StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
    // Linux takes about three seconds by default to give up on a silent neighbour, so 300 ms makes
    // the socket's own limit expire first, not a "no route to host" error.
    client.set_conn_timeout_ms(300);
    IpAddr silent;
    SocketTk::IpstrToAddr("10.88.0.2", &silent);
    EXPECT_EQ(MessageOf<SocketConnectException>([&] { client.Connect(silent, 7000); }),
              "Timeout(timeo=300ms) connecting to: 10.88.0.2:7000");
  });
  // An ASSERT inside the lambda leaves just the lambda, so control still gets here after such a
  // failure.
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(StandardSocketTest, ResolutionFailure) {
  std::string skip = NetNs::Run([](NetNs&) {
    // No route to any name server here, so the look-up fails at once.
    StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
    EXPECT_EQ(
        MessageOf<SocketConnectException>([&] { client.Connect("no-such-host.invalid", 80); }),
        "Unable to resolve hostname: no-such-host.invalid");
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(StandardSocketTest, LinkLocalPeerWithoutIpv6Nic) {
  StandardSocket client(AF_INET6, SOCK_STREAM, 0, {});
  IpAddr ll;
  SocketTk::IpstrToAddr("fe80::1", &ll);
  ll.scope_id = 4;  // the IpAddr's own scope is not used
  // Linux refuses to connect to a link-local IPv6 address without an interface scope. "Invalid
  // argument" thus shows that the scope of 4 set above did not reach the kernel.
  EXPECT_EQ(MessageOf<SocketConnectException>([&] { client.Connect(ll, 7001); }),
            "Unable to connect to: fe80::1:7001. SysErr: Invalid argument");

  StandardSocket udp(AF_INET6, SOCK_DGRAM, 0, {});
  // The datagram path reports the same unusable address by returning -1, without an exception. A
  // destination the kernel itself refuses does throw, as the Datagrams test shows.
  EXPECT_EQ(udp.Sendto("x", 1, 0, ll, 7001, 0), -1);
}

TEST(StandardSocketTest, ReceiveTimeouts) {
  Connected c;
  EXPECT_EQ(MessageOf<SocketTimeoutException>([&] {
              char b;
              // A time-out of 0 means "do not wait", not "no limit": with nothing pending, the
              // call throws straight away.
              c.server->RecvT(&b, 1, 0, 0);
            }),
            "Recv timed out from " + c.server->peer_name);
  EXPECT_THROW(
      {
        char b;
        c.client->RecvT(&b, 1, 0, 50);
      },
      SocketTimeoutException);
}

// An empty handler is needed instead of SIG_IGN, because an ignored signal does not interrupt a
// blocking call and the EINTR path would not run.
void IgnoreSignal(int) {}

TEST(StandardSocketTest, SignalsDoNotEndAReceiveWait) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);  // no SA_RESTART: the wait sees EINTR
  Connected c;
  std::string error;
  char got = 0;
  std::thread waiter([&] {
    try {
      c.server->RecvT(&got, 1, 0, 20000);
    } catch (std::exception const& e) {
      // An exception leaving a thread function would end the process, so its text is handed to the
      // main thread, which reads it after the join.
      error = e.what();
    }
  });
  // Ten signals 10 ms apart take roughly 100 ms, far less than the 20 s limit, so the byte sent
  // afterwards is what ends the wait.
  for (int i = 0; i < 10; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.client->Send("z", 1, 0);
  // The join has to come before the old handler is restored: the default action of SIGUSR2 ends
  // the process, and a signal could still be pending for the waiter.
  waiter.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, 'z');
}

// Signals that keep coming do not stretch a receive wait: each interrupted
// wait goes on with what is left of the time-out, so the wait times out
// while the signals are still being sent.
TEST(StandardSocketTest, RepeatedSignalsDoNotStretchAReceiveTimeout) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  Connected c;
  std::atomic<bool> done{false};
  bool timed_out = false;
  std::thread waiter([&] {
    try {
      char b;
      // With a signal about every 5 ms, a wait that started over at 300 ms each time would not
      // expire before the 10 s bound. Counting down what is left, it ends after about 60 signals.
      c.server->RecvT(&b, 1, 0, 300);
    } catch (SocketTimeoutException const&) {
      timed_out = true;
    } catch (std::exception const&) {
    }
    done = true;
  });
  // A safety bound far beyond the time-out; the signals stop only when the
  // wait has ended or the bound is reached.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < bound) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to be read before the join, after which done is true in either case and would no longer
  // tell whether the wait ended while signals were being sent.
  const bool ended_under_signals = done;
  waiter.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(ended_under_signals) << "the wait did not end while signals kept coming";
  EXPECT_TRUE(timed_out);
}

TEST(StandardSocketTest, PeerCloseIsASoftDisconnect) {
  Connected c;
  c.client.reset();
  char b;
  EXPECT_EQ(MessageOf<SocketDisconnectException>([&] { c.server->RecvT(&b, 1, 0, 5000); }),
            "Soft disconnect peer=" + c.server->peer_name);
  // End of stream persists, so the untimed receive meets it again and has to report it with the
  // same text.
  EXPECT_EQ(MessageOf<SocketDisconnectException>([&] { c.server->Recv(&b, 1, 0); }),
            "Soft disconnect peer=" + c.server->peer_name);
}

TEST(StandardSocketTest, ResetConnection) {
  Connected c;
  // Lingering switched on with zero seconds makes close drop the connection with a reset instead
  // of the normal end of stream.
  linger hard{1, 0};
  setsockopt(c.server->GetFD(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  c.server.reset();  // sends a reset
  char b;
  EXPECT_EQ(MessageOf<SocketDisconnectException>([&] { c.client->RecvT(&b, 1, 0, 5000); }),
            "Recv() hard disconnect peer=" + c.client->peer_name +
                " timeo=0 err=(Connection reset by peer)");
  // The receive above has already consumed the pending "Connection reset" error, so this send
  // meets a dead connection and gets "Broken pipe". Swapping the two calls would change both
  // messages.
  std::string msg = MessageOf<SocketException>([&] { c.client->Send("abc", 3, 0); });
  EXPECT_EQ(msg, "send(2) got errno=Broken pipe");
}

TEST(StandardSocketTest, RecvExactAcrossChunksAndSlowPeers) {
  Connected c;
  LogCapture log(3);
  std::thread sender([&] {
    c.client->Send("abc", 3, 0);
    // The pause pushes the whole receive past one second. The pattern below accepts 1000 to 1999
    // ms and expects a single line for all 7 bytes, not one per chunk.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    c.client->Send("defg", 4, 0);
  });
  // One byte more than the 7 received, and zeroed, so that the text stays terminated.
  char buf[8] = {};
  EXPECT_EQ(c.server->RecvExactT(buf, 7, 0, 5000), 7u);
  sender.join();
  EXPECT_STREQ(buf, "abcdefg");
  auto lines = log.LinesWith("Recv used=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(".*Recv used=1[0-9]{3}ms from=127\\.0\\.0\\.1 read=7"));

  // A wait that expires loses what was read so far.
  c.client->Send("xy", 2, 0);
  // Two of the four bytes wanted are there, so the call waits for the rest and throws after 100
  // ms.
  EXPECT_THROW(c.server->RecvExactT(buf, 4, 0, 100), SocketTimeoutException);
}

TEST(StandardSocketTest, Datagrams) {
  ScopedApp app;
  LogCapture log(3);
  StandardSocket a(AF_INET, SOCK_DGRAM, 0, {});
  StandardSocket b(AF_INET, SOCK_DGRAM, 0, {});
  IpAddr lo = Loopback4();
  a.Bind(lo, 0);
  b.Bind(lo, 0);
  sockaddr_in sa{};
  socklen_t salen = sizeof(sa);
  // Both sockets were bound to port 0, so the ports the kernel chose have to be asked for.
  getsockname(b.GetFD(), reinterpret_cast<sockaddr*>(&sa), &salen);
  unsigned short bPort = ntohs(sa.sin_port);
  getsockname(a.GetFD(), reinterpret_cast<sockaddr*>(&sa), &salen);
  unsigned short aPort = ntohs(sa.sin_port);

  EXPECT_EQ(a.Sendto("ping", 4, 0, lo, bPort, -1), 4);
  char buf[16] = {};
  sockaddr_storage from;
  socklen_t fromLen = sizeof(from);
  EXPECT_EQ(b.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen, 5000),
            4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(fromLen, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), aPort);

  // Empty datagrams are not a disconnect.
  EXPECT_EQ(a.Sendto("", 0, 0, lo, bPort, -1), 0);  // a zero length sends nothing
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Uses the system call directly because Sendto skips empty payloads, as the line above checks,
  // and could not produce an empty datagram.
  ASSERT_EQ(sendto(a.GetFD(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  EXPECT_EQ(b.RecvT(buf, sizeof(buf), 0, 5000), 0);
  ASSERT_EQ(sendto(a.GetFD(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // The length is both input and output: the earlier call left it at the size of an IPv4 address,
  // so the full buffer size has to be restored before each reuse.
  fromLen = sizeof(from);
  EXPECT_EQ(b.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen, 5000),
            0);
  // Two lines for the two raw empty datagrams; one from the zero-length Sendto would make it
  // three. The sender's address appears once, because RecvT has no parameter for it and RecvfromT
  // does.
  EXPECT_EQ(log.LinesWith("Received empty UDP datagram. from=" + b.peer_name).size(), 2u);
  EXPECT_EQ(log.LinesWith("ip=127.0.0.1, port=" + std::to_string(aPort)).size(), 1u);

  EXPECT_EQ(MessageOf<SocketTimeoutException>([&] {
              fromLen = sizeof(from);
              b.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen, 0);
            }),
            "Receive from " + b.peer_name + " timed out");

  // A refused destination: the detail names the destination and the socket.
  EXPECT_EQ(MessageOf<SocketException>([&] { a.Sendto("x", 1, 0, lo, 0, -1); }),
            "sendto(2) got err=Invalid argument, peer_ip=127.0.0.1:0, peer=" + a.peer_name);
  EXPECT_EQ(log.LinesWith("Failed to send msg err=").size(), 1u);
}

TEST(StandardSocketTest, BindToAPortRange) {
  IpAddr lo = Loopback4();
  // Find three free consecutive ports and occupy the first two.
  for (unsigned short base = 41000; base < 60000; base += 7) {
    std::vector<std::unique_ptr<StandardSocket>> held;
    bool free = true;
    for (int i = 0; i < 3 && free; ++i) {
      // The empty list is spelled out because make_unique cannot deduce a type from bare braces.
      auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
      try {
        s->Bind(lo, static_cast<unsigned short>(base + i));
      } catch (SocketException const&) {
        free = false;
      }
      held.push_back(std::move(s));
    }
    // Leaving this round destroys held, which releases the ports taken so far before the next
    // triple is tried.
    if (!free) continue;
    held.pop_back();  // base + 2 is free again

    StandardSocket ranged(AF_INET, SOCK_STREAM, 0, {});
    // The last argument is how far the port may move up: with base 41000, ports 41000 and 41001
    // are taken and 41002 is bound. The name then shows the port really used.
    ranged.Bind(lo, base, 2);
    EXPECT_EQ(ranged.peer_name, "Listen127.0.0.1:" + std::to_string(base + 2));

    LogCapture log(2);
    StandardSocket none(AF_INET, SOCK_STREAM, 0, {});
    // ranged now occupies base + 2, so the whole range is taken and the error names it as
    // "41000~41002" for base 41000.
    EXPECT_EQ(MessageOf<SocketException>([&] { none.Bind(lo, base, 2); }),
              "Unable to bind to ip: 127.0.0.1 port: " + std::to_string(base) + "~" +
                  std::to_string(base + 2) + ". SysErr: Address already in use");
    EXPECT_EQ(
        log.LinesWith("Failed to bind to addr. base_port=" + std::to_string(base) + " port_shift=2")
            .size(),
        1u);
    // Without a shift the message has another form, address:port, with no range.
    EXPECT_EQ(
        MessageOf<SocketException>([&] { none.Bind(lo, base); }),
        "Unable to bind to 127.0.0.1:" + std::to_string(base) + ". SysErr: Address already in use");
    return;
  }
  FAIL() << "no three free consecutive ports";
}

TEST(StandardSocketTest, WildcardBindAndListen) {
  StandardSocket s(AF_INET6, SOCK_STREAM, 0, {});
  s.BindToAddr(0);
  EXPECT_EQ(s.peer_name, "Listen(Port: 0)");
  EXPECT_NE(s.epoll_descriptor(), -1);
  s.Listen();
  // Listening gives up the epoll descriptor, which is why the timed receive below fails with "Bad
  // file descriptor" instead of timing out.
  EXPECT_EQ(s.epoll_descriptor(), -1);
  char b;
  EXPECT_EQ(MessageOf<SocketException>([&] { s.RecvT(&b, 1, 0, 0); }),
            "Recv got 'Bad file descriptor' from Listen(Port: 0)");

  StandardSocket v4(AF_INET, SOCK_STREAM, 0, {});
  v4.Bind(0);
  EXPECT_EQ(v4.peer_name, "Listen(Port: 0)");
  StandardSocket busy(AF_INET, SOCK_STREAM, 0, {});
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // Has to come before the competing bind: on Linux a listening socket keeps its port even when
  // both sockets allow address reuse.
  v4.Listen();
  getsockname(v4.GetFD(), reinterpret_cast<sockaddr*>(&sa), &len);
  unsigned short port = ntohs(sa.sin_port);
  EXPECT_EQ(MessageOf<SocketException>([&] { busy.BindToAddr(port); }),
            "Unable to bind to port: " + std::to_string(port) + ". SysErr: Address already in use");
}

TEST(StandardSocketTest, SocketPairs) {
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  // CreateSocketPair hands back raw pointers that the caller owns. They are wrapped before the
  // first assertion so that a failure does not leak them.
  std::unique_ptr<StandardSocket> ua(a), ub(b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->peer_name, "Localhost:PeerFD#" + std::to_string(a->GetFD()));
  EXPECT_EQ(b->peer_name, "Localhost:PeerFD#" + std::to_string(b->GetFD()));
  EXPECT_EQ(a->peer_ip.ToStr(), "127.0.0.1");
  EXPECT_FALSE(a->is_datagram());
  a->Send("q", 1, 0);
  char c = 0;
  EXPECT_EQ(b->RecvT(&c, 1, 0, 5000), 1);
  EXPECT_EQ(c, 'q');

  // The first pair stays owned by ua and ub, so overwriting a and b loses nothing. The new value
  // is a mere marker and must not be dereferenced.
  a = b = reinterpret_cast<StandardSocket*>(0x1);
  // Linux does not support socketpair for AF_INET, which makes it a dependable way to get the
  // failure.
  EXPECT_EQ(MessageOf<SocketConnectException>(
                [&] { StandardSocket::CreateSocketPair(AF_INET, SOCK_STREAM, 0, {}, &a, &b); }),
            "Unable to create local SocketPair. SysErr: Operation not supported");
}

TEST(StandardSocketTest, ShutdownAndRecvDisconnect) {
  {
    Connected c;
    // Unread data lies ahead of the end of stream, so the client has to discard these 8 bytes
    // before it can see the peer close.
    c.server->Send("leftover", 8, 0);
    std::thread peer([&] {
      char buf[16];
      try {
        while (c.server->RecvT(buf, sizeof(buf), 0, 5000) > 0) {
        }
      } catch (SocketDisconnectException const&) {
      }
      c.server.reset();  // closes after seeing our shutdown
    });
    EXPECT_NO_THROW(c.client->ShutdownAndRecvDisconnect(5000));
    peer.join();
  }
  {
    Connected c;  // a peer that never closes
    EXPECT_THROW(c.client->ShutdownAndRecvDisconnect(100), SocketTimeoutException);
  }
  {
    StandardSocket unconnected(AF_INET, SOCK_STREAM, 0, {});
    // Shutdown needs a connected socket; the system's refusal comes out as an exception and is not
    // swallowed.
    EXPECT_EQ(MessageOf<SocketException>([&] { unconnected.Shutdown(); }),
              "Error during socket shutdown(): Transport endpoint is not connected");
  }
}

TEST(StandardSocketTest, DrainOfAPeerThatKeepsSendingIsBounded) {
  // The peer answers our shutdown by sending on and never closing. The
  // drain must give up while the peer is still at it: a peer that stops on
  // its own limit (seconds later) means the drain waited it out.
  struct Case {
    const char* name;
    int timeout_ms;
    int gap_ms;    // pause between the peer's sends
    size_t chunk;  // bytes per send
  };
  const Case cases[] = {
      // Each byte comes well within one wait: only the time bound ends it.
      {"trickle", 300, 50, 1},
      // No time limit at all: only the byte bound ends it.
      {"flood without time limit", -1, 0, 4096},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Connected pair;
    std::atomic<bool> drained{false};
    std::atomic<bool> peer_stopped_on_its_own{false};
    std::atomic<size_t> sent{0};
    std::thread peer([&] {
      // Far longer than the 300 ms case needs, so reaching it means the drain had no bound of its
      // own. It also keeps a failing test from hanging.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(6);
      const std::vector<char> bytes(c.chunk, 'x');
      while (!drained) {
        if (std::chrono::steady_clock::now() > limit) {
          peer_stopped_on_its_own = true;
          pair.server.reset();  // ends an unbounded drain with the end of stream
          return;
        }
        try {
          pair.server->Send(bytes.data(), bytes.size(), 0);
        } catch (SocketException const&) {
          return;  // our side closed
        }
        sent += bytes.size();
        if (c.gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
      }
    });
    // Both bounds surface as the same exception, so running into the byte limit counts as a
    // time-out even when no time limit was given.
    EXPECT_THROW(pair.client->ShutdownAndRecvDisconnect(c.timeout_ms), SocketTimeoutException);
    // Set before the client is closed, so that a peer between sends leaves its loop; one blocked
    // in a send is released by the close and returns through the exception.
    drained = true;
    pair.client.reset();  // unblocks a peer stuck in a send
    peer.join();
    EXPECT_FALSE(peer_stopped_on_its_own);
    // Guards against an empty pass: the peer must really have been sending during the drain.
    EXPECT_GT(sent.load(), 0u);
  }
}

TEST(StandardSocketTest, GpuDirectTransfersAreRefused) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  // Calling through the base type tests what code holding a plain Socket gets. The null buffers
  // and zero sizes do not matter, since the refusal is expected whatever the arguments.
  Socket& base = s;
  unsigned long n = 0;
  for (int slot = 0; slot < 4; ++slot) {
    std::string msg = MessageOf<SocketException>([&] {
      switch (slot) {
        case 0:
          base.read(nullptr, nullptr, 0, 0, 0, 0);
          break;
        case 1:
          base.write(nullptr, nullptr, 0, 0, 0, 0);
          break;
        case 2:
          base.readv(nullptr, 0, &n, &n, 0, &n, 0);
          break;
        default:
          base.writev(nullptr, 0, &n, &n, 0, &n, 0);
      }
    });
    EXPECT_EQ(msg, "tcp doesn't support gds") << slot;
  }
}

TEST(StandardSocketTest, CreationFailure) {
  // 12345 is not an address family, so socket() itself fails. The rest of the message is left
  // open, as just the prefix is compared.
  EXPECT_THAT(MessageOf<SocketException>([] { StandardSocket s(12345, SOCK_STREAM, 0, {}); }),
              StartsWith("Failed socket() err="));
  // Wrapping a descriptor that is not open fails at the epoll registration.
  EXPECT_EQ(
      MessageOf<SocketException>([] { StandardSocket s(987654, AF_INET, IpAddr(), "x", {}); }),
      "Failed epoll_ctl() err=Bad file descriptor");
}

}  // namespace
