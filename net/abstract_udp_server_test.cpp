// Datagram server construction, socket choice and self-detection, without
// running the server's thread.
#include "net/abstract_udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/named_exception.h"
#include "net/pool_test_util.h"
#include "net/standard_socket.h"
#include "net/udp_server.h"

namespace {

// Builds a server on a system-chosen port and returns the text of the ModuleInitException its
// constructor throws. An empty result means that construction succeeded; an exception of another
// type passes through and fails the calling test.
std::string ConstructionError(pool_test::Env& env, std::string const& local_ip) {
  try {
    UDPServer server(nullptr, *env.local_nics, nullptr, 0, false, 0, local_ip);
  } catch (ModuleInitException const& e) {
    return e.what();
  }
  return "";
}

TEST(DgramServerSetup, PortZeroTakesTheSystemsPortOnTheWildcardSocket) {
  pool_test::Env env;
  UDPServer server(nullptr, *env.local_nics, nullptr, 0, false, 0, "");
  EXPECT_EQ(server.GetName(), "DGramLis");
  EXPECT_NE(server.port_host_order(), 0);
  ASSERT_EQ(server.socket_count(), 1u);
  // The text is that of the IPv4 loopback although the address type is IPv6, the family of the
  // wildcard socket.
  EXPECT_EQ(server.self_address().ToStr(), "127.0.0.1");
  EXPECT_TRUE(server.self_address().IsIpv6());
  EXPECT_EQ(server.recv_timeout(), 4000u);
  EXPECT_EQ(env.log.LinesWith("Listening for UDPserver. fd=").size(), 1u);
  // The line must carry the port the system assigned, in host byte order, and not the requested 0;
  // the ip is empty because no local address was given.
  EXPECT_EQ(
      env.log.LinesWith("ip=, port=" + std::to_string(server.port_host_order()) + ", protocol=ipv6")
          .size(),
      1u);
}

// Every socket is armed in epoll at construction and entered in the poll
// list under its descriptor.
TEST(DgramServerSetup, ArmedSocketsAreInThePollList) {
  pool_test::Env env;
  UDPServer server(nullptr, *env.local_nics, nullptr, 0, false, 0, "");
  ASSERT_EQ(server.socket_count(), 1u);
  // Borrowed: the server's UdpSocket owns the socket, so the pointer is good only while `server`
  // lives.
  StandardSocket* sock = server.sockets()[0]->sock.get();
  EXPECT_EQ(server.polled_sockets().size(), 1u);
  EXPECT_EQ(server.polled_sockets().get(sock->GetFD()), sock);
}

TEST(DgramServerSetup, PortShiftAndExactPort) {
  pool_test::Env env;
  UDPServer first(nullptr, *env.local_nics, nullptr, 0, false, 0, "");
  // `first` stays alive to the end of the test, which keeps this port occupied for the
  // constructions below.
  const uint16_t taken = first.port_host_order();
  // A shift range moves on past the taken port.
  UDPServer shifted(nullptr, *env.local_nics, nullptr, taken, true, 5, "");
  // Strictly greater, because `first` still holds the start of the range; the upper end is
  // inclusive. With 40000 taken and a shift of 5, the result lies in 40001 to 40005.
  EXPECT_GT(shifted.port_host_order(), taken);
  EXPECT_LE(shifted.port_host_order(), taken + 5);
  // The registration server with a shift binds exactly the port: taken fails.
  EXPECT_THROW(RegistrationUDPServer(nullptr, *env.local_nics, nullptr, taken, 1),
               ModuleInitException);
  RegistrationUDPServer reg(nullptr, *env.local_nics, nullptr, 0, 0);
  EXPECT_EQ(reg.GetName(), "regudp");
  EXPECT_NE(reg.port_host_order(), 0);
}

TEST(DgramServerSetup, ConstructionFailures) {
  {
    pool_test::Env env;
    EXPECT_EQ(ConstructionError(env, "10.9.9.9"), "Failed to get scope id, local_ip=10.9.9.9");
    EXPECT_EQ(env.log.LinesWith("Failed to get scope id in local nic list, ip=10.9.9.9").size(),
              1u);
    // Text that is no address at all ends in the same error as an unknown address, since neither
    // matches a local NIC.
    EXPECT_EQ(ConstructionError(env, "no-ip"), "Failed to get scope id, local_ip=no-ip");
  }
  {
    // Multi-channel with no TCP NIC opens no socket.
    pool_test::Env env({"--enable_multi_channel=true"});
    // Changing the front entry is enough: the list starts with a single NIC, as the count of three
    // sockets after two additions in RoundRobinOverSockets confirms.
    env.local_nics->front().type = NICADDRTYPE_RDMA;
    EXPECT_EQ(ConstructionError(env, ""), "Unable to initialize the socket");
  }
}

TEST(DgramServerSetup, LocalIpGivesTheScopeId) {
  pool_test::Env env;
  // Set before the server is built, because the constructor does the lookup. The value 1 differs
  // from the member's initial -1, so the check below can't pass without a match.
  env.local_nics->front().scope_id = 1;
  UDPServer server(nullptr, *env.local_nics, nullptr, 0, false, 0, "127.0.0.1");
  EXPECT_EQ(server.local_scope(), 1);
}

TEST(DgramServerSetup, RoundRobinOverSockets) {
  pool_test::Env env({"--enable_multi_channel=true"});
  env.local_nics->push_back(pool_test::Nic("127.0.0.2"));
  env.local_nics->push_back(pool_test::Nic("127.0.0.3"));
  UDPServer multi(nullptr, *env.local_nics, nullptr, 0, false, 0, "");
  ASSERT_EQ(multi.socket_count(), 3u);
  EXPECT_EQ(multi.self_address().ToStr(), "127.0.0.1");
  EXPECT_TRUE(multi.self_address().IsIpv4());
  std::vector<uint32_t> seen{multi.sock_index()};
  for (int i = 0; i < 3; ++i) {
    multi.UdpSockIdxInc("");
    seen.push_back(multi.sock_index());
  }
  // Three steps over three sockets: 0 goes to 1, 1 to 2, and 2 wraps to 0.
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 0}));
  // The chosen socket follows the index.
  EXPECT_EQ(multi.GetUdpSock(""), multi.sockets()[0]);
  multi.UdpSockIdxInc("");
  EXPECT_EQ(multi.GetUdpSock(""), multi.sockets()[1]);
}

TEST(DgramServerSetup, SingleSocketIndexStays) {
  pool_test::Env env;
  UDPServer single(nullptr, *env.local_nics, nullptr, 0, false, 0, "");
  // The only valid index is 0, so advancing must leave it there, with or without a cidr.
  single.UdpSockIdxInc("");
  single.UdpSockIdxInc("any-cidr");
  EXPECT_EQ(single.sock_index(), 0u);
}

sockaddr_storage V6(const char* text, uint16_t port) {
  sockaddr_storage s{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in6->sin6_addr);
  return s;
}

// The plain IPv4 counterpart of V6, for senders that arrive with family AF_INET.
sockaddr_storage V4(const char* text, uint16_t port) {
  sockaddr_storage s{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&s);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  inet_pton(AF_INET, text, &in4->sin_addr);
  return s;
}

TEST(DgramServerSetup, DatagramFromSelf) {
  pool_test::Env env;
  // These addresses need not exist on the host: without multi-channel the server binds one
  // wildcard socket, and the list serves only for comparison.
  std::list<NicAddress> nics = pool_test::Nics({"10.1.2.3", "fd00::7"});
  UDPServer server(nullptr, nics, nullptr, 0, false, 0, "");
  const uint16_t own = server.port_host_order();
  // The cast keeps the value in port range: 65535 wraps to 0, which still differs from `own`.
  const auto other = static_cast<uint16_t>(own + 1);
  struct Case {
    sockaddr_storage from;
    bool self;
    const char* what;
  };
  // A datagram counts as the server's own only when both parts match: the port is its own, and the
  // address is loopback or one of the NICs. The second case fails on the port alone, the last two
  // on the address alone.
  for (Case c : {Case{V6("::ffff:127.0.0.1", own), true, "loopback, own port"},
                 Case{V6("::ffff:127.0.0.1", other), false, "loopback, other port"},
                 Case{V6("::ffff:10.1.2.3", own), true, "mapped NIC address"},
                 Case{V4("10.1.2.3", own), true, "IPv4 NIC address"},
                 Case{V6("fd00::7", own), true, "IPv6 NIC address"},
                 Case{V4("10.1.2.4", own), false, "foreign address"},
                 Case{V6("fd00::8", own), false, "foreign IPv6 address"}}) {
    EXPECT_EQ(server.IsDGramFromSelf(reinterpret_cast<sockaddr*>(&c.from)), c.self) << c.what;
  }
}

}  // namespace

namespace {

TEST(DgramServerSetup, SenderAmongAnnouncedNics) {
  pool_test::Env env;
  const std::list<NicAddress> announced = pool_test::Nics({"10.1.2.3", "fd00::7"});
  struct Case {
    sockaddr_storage from;
    bool announced;
    const char* what;
  };
  // Port 9 is arbitrary: no server exists here, and the expected results differ by address only.
  for (Case c : {Case{V4("10.1.2.3", 9), true, "IPv4 address"},
                 Case{V6("::ffff:10.1.2.3", 9), true, "mapped IPv4 address"},
                 Case{V6("fd00::7", 9), true, "IPv6 address"},
                 Case{V4("10.1.2.4", 9), false, "foreign IPv4 address"},
                 Case{V6("fd00::8", 9), false, "foreign IPv6 address"}}) {
    EXPECT_EQ(AbstractUDPServer::IsFromNics(reinterpret_cast<sockaddr*>(&c.from), announced),
              c.announced)
        << c.what;
  }
  // A missing sender matches no NIC and must give false, not a crash.
  EXPECT_FALSE(AbstractUDPServer::IsFromNics(nullptr, announced));
}

}  // namespace
