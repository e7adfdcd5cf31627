/*
 * Checks the parsing, printing, classifying and look-up helpers of SocketTk against fixed texts
 * and small case tables. The interface look-ups need known links and addresses, so they run in a
 * network namespace of their own on veth pairs created there, and the test is skipped when
 * NetNs::Run returns a reason. The host look-ups use the machine's resolver and therefore compare
 * exact text only where the answer cannot vary.
 */
#include "net/socket_tk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/net_test_util.h"
#include "testing/log_capture.h"
#include "testing/netns.h"

namespace {

using net_test::Ip;

TEST(SocketTkTest, Parsing) {
  in_addr v4;
  in6_addr v6;
  EXPECT_FALSE(SocketTk::Ipv4StrToAddr("10.0.0.1", nullptr));
  EXPECT_FALSE(SocketTk::Ipv6StrToAddr("::1", nullptr));
  EXPECT_TRUE(SocketTk::Ipv4StrToAddr("10.0.0.1", &v4));
  EXPECT_EQ(SocketTk::Ipv4addrToStr(&v4), "10.0.0.1");
  // Each text breaks a different rule: empty, too few parts, a part above 255, a leading blank,
  // the other family, a host name.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", " 10.0.0.1", "::1", "host"})
    EXPECT_FALSE(SocketTk::Ipv4StrToAddr(bad, &v4)) << bad;
  EXPECT_TRUE(SocketTk::Ipv6StrToAddr("fe80::1", &v6));
  EXPECT_FALSE(SocketTk::Ipv6StrToAddr("10.0.0.1", &v6));

  IpAddr ip;
  EXPECT_FALSE(SocketTk::IpstrToAddr("10.0.0.1", nullptr));
  EXPECT_FALSE(SocketTk::IpstrToAddr("not-an-address", &ip));
  ASSERT_TRUE(SocketTk::IpstrToAddr("fd00::9", &ip));
  EXPECT_EQ(ip.type, IPV6);
  // Set by hand to show that the next parse replaces the address but leaves the scope.
  ip.scope_id = 3;
  ASSERT_TRUE(SocketTk::IpstrToAddr("fe80::2", &ip));
  EXPECT_EQ(ip.scope_id, 3);
  // Going back to IPv4 clears the rest of the address bytes.
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.0.0.7", &ip));
  EXPECT_EQ(ip.type, IPV4);
  // fe80::2 left a 2 in this byte, so the zero proves that the parser cleared it.
  EXPECT_EQ(ip.addr[15], 0);
  EXPECT_EQ(SocketTk::IpaddrToStr(&ip), "10.0.0.7");
}

TEST(SocketTkTest, TextsAndMapping) {
  IpAddr mapped = Ip("::ffff:10.0.0.1");
  EXPECT_EQ(SocketTk::IpaddrToStr(&mapped), "10.0.0.1");
  IpAddr ll = Ip("fe80::1");
  EXPECT_EQ(SocketTk::EndpointAddrToStr(&ll, 7001), "fe80::1:7001");
  IpAddr v4 = Ip("192.168.3.4");
  EXPECT_EQ(SocketTk::EndpointAddrToStr(&v4, 0), "192.168.3.4:0");
  EXPECT_EQ(SocketTk::EndpointAddrToStr("node1", 8004), "node1:8004");

  IpAddr odd = v4;
  // The address bytes stay valid, so the result shows that the type alone decides.
  odd.type = static_cast<IpAddrType>(5);
  EXPECT_EQ(SocketTk::IpaddrToStr(&odd), "Unknown addr type");
  EXPECT_EQ(SocketTk::EndpointAddrToStr(&odd, 1), "Unknown addr type");

  IpAddr m = SocketTk::Ipv4ToMappedIpv6(&v4);
  EXPECT_EQ(m.type, IPV6);
  EXPECT_EQ(m.scope_id, -1);
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop is used directly because SocketTk's own printer would hide the ::ffff: prefix being
  // checked.
  inet_ntop(AF_INET6, m.addr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "::ffff:192.168.3.4");
  in_addr raw;
  SocketTk::Ipv4StrToAddr("1.2.3.4", &raw);
  in6_addr m6 = SocketTk::Ipv4ToMappedIpv6(&raw);
  EXPECT_EQ(SocketTk::Ipv6addrToStr(&m6), "1.2.3.4");

  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::3", &sa6.sin6_addr);
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&sa6)), "fd00::3");
  sockaddr_in sa4{};
  sa4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.2.3.4", &sa4.sin_addr);
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&sa4)), "10.2.3.4");
}

TEST(SocketTkTest, Loopback) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},         {"::1", true},      {"127.0.0.2", false},
               {"::ffff:127.0.0.1", false}, {"0.0.0.0", false}, {"::", false}};
  for (auto const& c : cases) {
    IpAddr ip = Ip(c.ip);
    EXPECT_EQ(SocketTk::IsLoopbackAddr(&ip), c.loopback) << c.ip;
  }
  IpAddr odd = Ip("127.0.0.1");
  odd.type = static_cast<IpAddrType>(2);
  EXPECT_FALSE(SocketTk::IsLoopbackAddr(&odd));
}

TEST(SocketTkTest, AddressLists) {
  // Each row gives the list, the IsIpv6Only result and the two WithIpv4OrIpv6 flags. For "," no
  // piece remains, so the first result is true while both flags stay false.
  struct Case {
    const char* list;
    bool ipv6_only;
    bool has4, has6;
  } cases[] = {
      {"::1,fe80::2", true, false, true},
      {"::1,10.0.0.1", false, true, true},
      {"10.0.0.1", false, true, false},
      {"", false, false, false},
      {",", true, false, false},
      {",,::1,", true, false, true},
      {"::1, ::2", false, false, false},  // a piece with a leading blank is not an address
      {"10.0.0.1,myhost", false, false, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(SocketTk::IsIpv6Only(c.list), c.ipv6_only) << c.list;
    auto flags = SocketTk::WithIpv4OrIpv6(c.list);
    EXPECT_EQ(flags.first, c.has4) << c.list;
    EXPECT_EQ(flags.second, c.has6) << c.list;
  }
}

TEST(SocketTkTest, HostLookups) {
  in_addr out;
  // A numeric host needs no name server, so this holds on a machine without a network.
  ASSERT_TRUE(SocketTk::GetHostByName("127.0.0.1", &out));
  EXPECT_EQ(SocketTk::Ipv4addrToStr(&out), "127.0.0.1");
  IpAddr lo = Ip("127.0.0.1");
  // The name of the loopback address differs between machines, so only its presence is checked.
  EXPECT_FALSE(SocketTk::GetHostnameFromIP(&lo, false, true).empty());
  // Without a required name the numeric form is the answer for an unnamed address.
  IpAddr doc = Ip("192.0.2.55");
  std::string numeric = SocketTk::GetHostnameFromIP(&doc, false, false);
  EXPECT_FALSE(numeric.empty());
}

TEST(SocketTkTest, InterfaceLookupsInOwnNamespace) {
  std::string skip = NetNs::Run([](NetNs& ns) {
    ASSERT_TRUE(ns.AddVethPair("tkveth0", "tkveth1"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.0.1/24 dev tkveth0"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.1.1/24 dev tkveth1"));
    // nodad skips duplicate address detection, which makes the address usable at once.
    ASSERT_TRUE(ns.Ip("addr add fd77::1/64 dev tkveth1 nodad"));
    // This pair is never brought up; its address serves the check that interfaces which are down
    // are passed over.
    ASSERT_TRUE(ns.Ip("link add tkdown type veth peer name tkdown1"));
    ASSERT_TRUE(ns.Ip("addr add fd78::1/64 dev tkdown nodad"));

    std::string name = "stale";
    EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("10.77.0.1", name));
    EXPECT_EQ(name, "tkveth0");
    EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("10.77.1.1", name));
    EXPECT_EQ(name, "tkveth1");
    // `name` still holds tkveth1 from the call before, so the empty text afterwards shows that a
    // miss clears it.
    EXPECT_FALSE(SocketTk::GetInterfaceFromIPV4("10.77.2.1", name));
    EXPECT_EQ(name, "");

    LogCapture log(4);
    name = "stale";
    EXPECT_TRUE(SocketTk::GetInterfaceFromIPV6("fd77::1", name));
    EXPECT_EQ(name, "tkveth1");
    EXPECT_EQ(log.LinesWith("GetInterfaceFromIPV6 ip=fd77::1 interface_name=tkveth1").size(), 1u);
    // The address of an interface that is not up is not found.
    EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("fd78::1", name));
    EXPECT_EQ(name, "");
    // An IPv4 text already fails in the IPv6 parser, before any interface is listed.
    EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("10.77.0.1", name));

    EXPECT_TRUE(SocketTk::IsValidInterface("tkveth0"));
    // One end up and its peer down: no carrier, no link.
    ASSERT_TRUE(ns.Ip("link add tkhalf0 type veth peer name tkhalf1"));
    ASSERT_TRUE(ns.Ip("link set tkhalf0 up"));
    EXPECT_FALSE(SocketTk::IsValidInterface("tkhalf0"));
    // For an unknown name the ioctl itself fails, unlike the case above, where it succeeds and
    // reports no link.
    EXPECT_FALSE(SocketTk::IsValidInterface("nosuchif"));
  });
  // GTEST_SKIP returns from the function it stands in, so it is used here and not inside the
  // lambda.
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
