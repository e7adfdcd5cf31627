/*
 * Checks the option setters of StandardSocket on real kernel sockets, mostly by setting an option
 * and reading it back with getsockopt on the descriptor. Refusals are checked by the exact
 * exception text, which joins the setter's prefix to the system's error text. The keep-alive tests
 * differ in whether a ScopedApp exists in the thread, because the TCP parameters come from that
 * application's settings. The device test needs interfaces with known addresses, so it runs inside
 * its own network namespace and is skipped when that reports a reason.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "foundation/named_exception.h"
#include "net/net_test_util.h"
#include "net/standard_socket.h"
#include "testing/log_capture.h"
#include "testing/netns.h"

namespace {

using net_test::ScopedApp;

// Starting from -1 keeps a failed getsockopt from passing as an option that is off.
int IntOption(StandardSocket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(getsockopt(s.GetFD(), level, name, &value, &len), 0) << name;
  return value;
}

// Returns microseconds, so a time-out of 3 seconds reads as 3000000.
long Timeo(StandardSocket& s, int name) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  getsockopt(s.GetFD(), SOL_SOCKET, name, &tv, &len);
  return tv.tv_sec * 1000000 + tv.tv_usec;
}

TEST(SocketOptionsTest, BooleanOptions) {
  struct Case {
    void (StandardSocket::*set)(bool);
    int level, name;
  } cases[] = {
      {&StandardSocket::SetTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
      {&StandardSocket::SetTcpCork, IPPROTO_TCP, TCP_CORK},
      {&StandardSocket::SetSoReuseAddr, SOL_SOCKET, SO_REUSEADDR},
      {&StandardSocket::SetSoBroadcast, SOL_SOCKET, SO_BROADCAST},
  };
  // One IPv4 stream socket serves all the cases; with an IPv6 socket SetSoBroadcast would return
  // without setting anything.
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  for (auto const& c : cases) {
    (s.*c.set)(true);
    // Any non-zero value counts as set, so the check does not depend on the kernel reporting
    // exactly 1.
    EXPECT_NE(IntOption(s, c.level, c.name), 0) << c.name;
    (s.*c.set)(false);
    EXPECT_EQ(IntOption(s, c.level, c.name), 0) << c.name;
  }
}

TEST(SocketOptionsTest, RefusedOptionsThrowWithTheirPrefix) {
  // TCP options on a datagram socket are refused by the kernel.
  StandardSocket udp(AF_INET, SOCK_DGRAM, 0, {});
  struct Case {
    void (StandardSocket::*set)(bool);
    const char* message;
  } cases[] = {
      {&StandardSocket::SetTcpNoDelay, "SetTcpNoDelay: Protocol not available"},
      {&StandardSocket::SetTcpCork, "SetTcpCork: Protocol not available"},
  };
  for (auto const& c : cases) {
    try {
      (udp.*c.set)(true);
      // ADD_FAILURE records the missing exception and lets the loop go on to the next case, where
      // FAIL would leave the test.
      ADD_FAILURE() << c.message;
    } catch (SocketException const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SocketOptionsTest, KeepAliveOnTcpSetsTheConfiguredParameters) {
  // Must exist before SetSoKeepAlive runs, which looks the application up in the calling thread.
  ScopedApp app({"--tcp_keep_idle_secs=11", "--tcp_keep_interval_secs=4", "--tcp_keep_count=6"});
  for (bool on : {true, false}) {
    // A new socket for each pass: otherwise the values written with `on` true would still be there
    // and hide a pass that wrote none. AF_INET6 covers the second domain that gets TCP parameters.
    StandardSocket s(AF_INET6, SOCK_STREAM, 0, {});
    s.SetSoKeepAlive(on);
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_KEEPALIVE) != 0, on);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 11);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 4);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPCNT), 6);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_USER_TIMEOUT), 6000);
  }
}

TEST(SocketOptionsTest, KeepAliveOnUnixSocketSetsOnlyKeepAlive) {
  // No application object: the TCP parameters must not be looked up.
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  // The pair arrives as raw pointers; these owners close both sockets however the test ends.
  std::unique_ptr<StandardSocket> ua(a), ub(b);
  a->SetSoKeepAlive(true);
  EXPECT_NE(IntOption(*a, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(SocketOptionsTest, KeepAliveOnTcpWithoutApplicationIsASocketError) {
  // SO_KEEPALIVE is set; the parameters have no settings to come from.
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  // The default idle time is a system setting, so it is read first instead of being assumed.
  int before = IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE);
  try {
    s.SetSoKeepAlive(true);
    FAIL() << "no exception";
  } catch (SocketException const& e) {
    EXPECT_STREQ(e.what(), "setSoKeepIdle: no application configuration in this thread");
  }
  // SO_KEEPALIVE is written before the configuration lookup, so it survives the exception.
  EXPECT_NE(IntOption(s, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE), before);
}

TEST(SocketOptionsTest, KeepAliveStopsAtTheFirstRefusal) {
  ScopedApp app({"--tcp_keep_idle_secs=0"});  // the kernel refuses an idle time of 0
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  // The interval is written right after the idle time, so finding it unchanged shows that the
  // refusal ended the sequence.
  int before = IntOption(s, IPPROTO_TCP, TCP_KEEPINTVL);
  try {
    s.SetSoKeepAlive(true);
    FAIL() << "no exception";
  } catch (SocketException const& e) {
    EXPECT_STREQ(e.what(), "setSoKeepIdle: Invalid argument");
  }
  EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPINTVL), before);
}

TEST(SocketOptionsTest, SendAndReceiveTimeouts) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  // Different values for the two directions would reveal setters that write each other's option.
  s.SetSendTimeo(3);
  s.SetRecvTimeo(7);
  EXPECT_EQ(Timeo(s, SO_SNDTIMEO), 3000000);
  EXPECT_EQ(Timeo(s, SO_RCVTIMEO), 7000000);
  s.SetSendTimeo(0);
  s.SetRecvTimeo(0);
  EXPECT_EQ(Timeo(s, SO_SNDTIMEO), 0);
  EXPECT_EQ(Timeo(s, SO_RCVTIMEO), 0);
}

TEST(SocketOptionsTest, ReceiveBufferOnlyGrows) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  int current = s.GetSoRcvBuf();
  ASSERT_GT(current, 4096);
  s.SetSoRcvBuf(current);  // already large enough: unchanged
  EXPECT_EQ(s.GetSoRcvBuf(), current);
  // Half the current size is already covered, so the setter returns without a request and the
  // buffer does not shrink.
  s.SetSoRcvBuf(current / 2);
  EXPECT_EQ(s.GetSoRcvBuf(), current);
  // Asking for more requests half of it; the kernel doubles what it is given.
  s.SetSoRcvBuf(current * 4);
  // If `current` is 100000, the setter is asked for 400000, requests 200000 and reads back 400000.
  // This needs a kernel receive buffer limit of at least twice `current`.
  EXPECT_EQ(s.GetSoRcvBuf(), current * 4);
}

TEST(SocketOptionsTest, BroadcastOnIpv6IsLeftAlone) {
  StandardSocket s(AF_INET6, SOCK_DGRAM, 0, {});
  EXPECT_NO_THROW(s.SetSoBroadcast(true));
  EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_BROADCAST), 0);
}

TEST(SocketOptionsTest, BindToDevice) {
  // An ASSERT inside the lambda leaves only the lambda; the text returned by Run then decides
  // whether the test is marked as skipped.
  std::string skip = NetNs::Run([](NetNs& ns) {
    ASSERT_TRUE(ns.AddVethPair("bdveth0", "bdveth1"));
    ASSERT_TRUE(ns.Ip("addr add 10.66.0.1/24 dev bdveth0"));
    // Each end has its own address, so binding to the wrong interface would show in the name read
    // back.
    ASSERT_TRUE(ns.Ip("addr add 10.66.1.1/24 dev bdveth1"));
    LogCapture log(3);
    StandardSocket s(AF_INET, SOCK_DGRAM, 0, {});
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof(dev);

    s.SetSoBindToDevice("10.99.0.1");  // held by no interface: nothing happens
    ASSERT_EQ(getsockopt(s.GetFD(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    // A length of 0 is how the kernel reports a socket bound to no device.
    EXPECT_EQ(len, 0u);

    s.SetSoBindToDevice("10.66.1.1");
    // getsockopt overwrote `len` with 0 above; without this reset the kernel would see no room for
    // a name and refuse the call.
    len = sizeof(dev);
    ASSERT_EQ(getsockopt(s.GetFD(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    EXPECT_STREQ(dev, "bdveth1");
    // Exactly one line also shows that only one interface matched the address.
    EXPECT_EQ(log.LinesWith("bind_to_device=bdveth1").size(), 1u);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
