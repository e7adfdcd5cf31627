/*
 * Checks address text and copying, the NIC address record and the address filter, largely from
 * tables of cases. The Ip helper turns text into addresses, and Entry pairs one with a prefix
 * length for the filter. The tests share no fixture or state, so they can run in any order. Many
 * filter cases sit in pairs on either side of a boundary, and their failure messages name the
 * input that broke.
 */
#include "net/ip_addr.h"

#include <gtest/gtest.h>

#include "net/net_filter.h"
#include "net/net_test_util.h"
#include "net/nic_address.h"
#include "net/socket_tk.h"

namespace {

using net_test::Ip;

// The last row has ff fe where the mapped form has ff ff, so it stays IPv6 and its tail prints as
// hex: 10.1 becomes 0a01 and 2.3 becomes 0203, giving a01:203 without leading zeros.
TEST(IpAddrTest, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},
      {"fd00:1:2::3", "fd00:1:2::3"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::fffe:10.1.2.3", "::fffe:a01:203"},
  };
  for (auto const& c : cases) EXPECT_EQ(Ip(c.in).ToStr(), c.out) << c.in;

  IpAddr bad = Ip("10.1.2.3");
  bad.type = static_cast<IpAddrType>(7);
  EXPECT_EQ(bad.ToStr(), "UnknownAddrType");
}

TEST(IpAddrTest, CopyFollowsTheSourceFamily) {
  IpAddr v4 = Ip("10.0.0.1");
  v4.scope_id = 5;
  v4.addr[8] = 0x55;  // stray bytes past the IPv4 address are not copied
  IpAddr c4(v4);
  EXPECT_EQ(c4.type, IPV4);
  EXPECT_EQ(c4.scope_id, -1);
  EXPECT_EQ(c4.addr[8], 0);
  EXPECT_EQ(c4.ToStr(), "10.0.0.1");

  IpAddr v6 = Ip("fe80::7");
  v6.scope_id = 3;
  IpAddr c6(v6);
  EXPECT_EQ(c6.type, IPV6);
  EXPECT_EQ(c6.scope_id, 3);
  EXPECT_EQ(c6.ToStr(), "fe80::7");

  IpAddr odd = v6;
  odd.type = static_cast<IpAddrType>(9);
  IpAddr cOdd(odd);
  EXPECT_EQ(cOdd.type, IPV4);
  EXPECT_EQ(cOdd.ToStr(), "0.0.0.0");
  EXPECT_EQ(cOdd.scope_id, -1);

  IpAddr assigned = Ip("10.9.9.9");
  assigned = v6;
  EXPECT_EQ(assigned.ToStr(), "fe80::7");
  assigned = v4;
  EXPECT_EQ(assigned.ToStr(), "10.0.0.1");
  EXPECT_EQ(assigned.addr[12], 0);
}

TEST(NicAddressTest, DefaultsAndTypeTexts) {
  NicAddress nic;
  EXPECT_EQ(nic.ip.ToStr(), "0.0.0.0");
  EXPECT_EQ(nic.metric, 0);
  EXPECT_EQ(nic.scope_id, -1);
  EXPECT_EQ(nic.state.load(), NIC_STATE_UP);
  EXPECT_EQ(nic.protocol.load(), 0);
  EXPECT_STREQ(nic.name, "");
  EXPECT_EQ(nic.prefix_len, 0);
  EXPECT_GT(nic.state_time.seconds(), 0);

  struct Case {
    int type;
    const char* text;
  } cases[] = {{0, "tcp"}, {1, "rdma"}, {2, "named"}, {3, "unknown"}, {-1, "unknown"}};
  for (auto const& c : cases) {
    nic.type = static_cast<NicAddrType>(c.type);
    EXPECT_EQ(nic.TypeToStr(), c.text) << c.type;
  }
}

TEST(NicAddressTest, UnreachableKeepsFirstTimeAndIsNotCopied) {
  NicAddress peer, localA, localB;
  peer.ip = Ip("10.0.0.2");
  // The text has 26 characters and the name keeps the first 15.
  peer.SetName("a-very-long-interface-name");
  EXPECT_STREQ(peer.name, "a-very-long-int");
  peer.prefix_len = 24;
  peer.type = NICADDRTYPE_RDMA;
  peer.state = NIC_STATE_DOWN;
  peer.protocol = NIC_PROTOCOL_ROCE;

  peer.AddUnreachable(&localA);
  TimeAbs first = peer.unreachable.at(&localA);
  // Marking localA again must keep its first time, and null counts as a key of its own, so three
  // calls leave two entries.
  peer.AddUnreachable(&localA);
  peer.AddUnreachable(nullptr);
  EXPECT_EQ(peer.unreachable.size(), 2u);
  EXPECT_EQ(peer.unreachable.at(&localA).nanoseconds(), first.nanoseconds());
  EXPECT_EQ(peer.unreachable.at(&localA).seconds(), first.seconds());
  EXPECT_TRUE(peer.IsUnreachable(&localA));
  EXPECT_TRUE(peer.IsUnreachable(nullptr));
  EXPECT_FALSE(peer.IsUnreachable(&localB));

  NicAddress copy(peer);
  EXPECT_TRUE(copy.unreachable.empty());
  EXPECT_FALSE(copy.IsUnreachable(&localA));
  EXPECT_EQ(copy.ip.ToStr(), "10.0.0.2");
  EXPECT_STREQ(copy.name, "a-very-long-int");
  EXPECT_EQ(copy.prefix_len, 24);
  EXPECT_EQ(copy.type, NICADDRTYPE_RDMA);
  EXPECT_EQ(copy.state.load(), NIC_STATE_DOWN);
  EXPECT_EQ(copy.protocol.load(), NIC_PROTOCOL_ROCE);
  EXPECT_EQ(copy.state_time.seconds(), peer.state_time.seconds());
  EXPECT_EQ(copy.state_time.nanoseconds(), peer.state_time.nanoseconds());

  NicAddress assigned;
  // An entry in the target shows that assignment empties its map, and does not merely leave the
  // source's entries behind.
  assigned.AddUnreachable(&localB);
  assigned = peer;
  EXPECT_TRUE(assigned.unreachable.empty());
  EXPECT_EQ(assigned.ip.ToStr(), "10.0.0.2");
}

// The prefix is narrowed to one byte, so callers must stay within 0 to 255; the over-long 200 and
// 255 used below still arrive unchanged.
NetFilterEntry Entry(const char* addr, unsigned prefix) {
  NetFilterEntry e;
  e.addr = Ip(addr);
  e.prefix_len = static_cast<uint8_t>(prefix);
  return e;
}

TEST(NetFilterTest, EmptyFilterPassesOnlyExactLoopback) {
  NetFilter empty;
  EXPECT_EQ(empty.count(), 0u);
  for (const char* a : {"127.0.0.1", "::1"}) EXPECT_TRUE(empty.IsContained(Ip(a))) << a;
  for (const char* a : {"127.0.0.2", "::ffff:127.0.0.1", "10.0.0.1", "::2", "0.0.0.0"})
    EXPECT_FALSE(empty.IsContained(Ip(a))) << a;
}

TEST(NetFilterTest, Containment) {
  struct Case {
    std::vector<NetFilterEntry> entries;
    const char* addr;
    bool contained;
  } cases[] = {
      {{Entry("10.0.0.0", 8)}, "10.200.1.1", true},
      {{Entry("10.0.0.0", 8)}, "11.0.0.1", false},
      {{Entry("10.0.0.0", 8)}, "::ffff:10.9.9.9", true},
      {{Entry("10.0.0.0", 8)}, "::ffff:11.9.9.9", false},
      {{Entry("10.0.0.0", 8)}, "fd00::1", false},
      {{Entry("192.168.1.0", 23)}, "192.168.0.255", true},
      {{Entry("192.168.1.0", 23)}, "192.168.2.1", false},
      {{Entry("10.1.2.3", 32)}, "10.1.2.3", true},
      {{Entry("10.1.2.3", 32)}, "10.1.2.2", false},
      {{Entry("1.2.3.4", 0)}, "200.1.1.1", true},
      {{Entry("1.2.3.4", 0)}, "::ffff:200.1.1.1", true},
      {{Entry("1.2.3.4", 0)}, "fd00::1", false},
      {{Entry("fd00::", 8)}, "fd12::1", true},
      {{Entry("fd00::", 8)}, "fe12::1", false},
      {{Entry("fd00::", 8)}, "253.0.0.1", false},
      {{Entry("::", 0)}, "2001:db8::1", true},
      {{Entry("::", 0)}, "::ffff:10.0.0.1", true},
      {{Entry("::", 0)}, "10.0.0.1", false},
      // whole 32-bit words, then the remaining bits of the next word
      {{Entry("2001:db8:1:2::", 63)}, "2001:db8:1:3::1", true},
      {{Entry("2001:db8:1:2::", 64)}, "2001:db8:1:3::1", false},
      {{Entry("2001:db8::", 33)}, "2001:db8:7fff::", true},
      {{Entry("2001:db8::", 33)}, "2001:db8:8000::", false},
      // the first matching entry wins; non-matching ones pass the walk on
      {{Entry("172.16.0.0", 12), Entry("fd00::", 8), Entry("10.0.0.0", 8)}, "10.5.5.5", true},
      {{Entry("172.16.0.0", 12), Entry("fd00::", 8)}, "10.5.5.5", false},
  };
  for (auto const& c : cases) {
    NetFilter filter(c.entries);
    EXPECT_EQ(filter.IsContained(Ip(c.addr)), c.contained)
        << c.addr << " against " << c.entries.front().addr.ToStr() << "/"
        << int(c.entries.front().prefix_len);
  }
}

TEST(NetFilterTest, PrefixLengthClampedToAddressWidth) {
  // The limit depends on the family: 200 becomes 32 for IPv4, 255 becomes 128 for IPv6, and 16 is
  // in range and stays.
  NetFilter filter({Entry("10.1.2.3", 200), Entry("fd00::5", 255), Entry("10.9.0.0", 16)});
  ASSERT_EQ(filter.count(), 3u);
  EXPECT_EQ(filter.entries()[0].prefix_len, 32);
  EXPECT_EQ(filter.entries()[1].prefix_len, 128);
  EXPECT_EQ(filter.entries()[2].prefix_len, 16);
  // An over-long prefix means "the whole address".
  EXPECT_TRUE(filter.IsContained(Ip("10.1.2.3")));
  EXPECT_FALSE(filter.IsContained(Ip("10.1.2.4")));
  EXPECT_TRUE(filter.IsContained(Ip("fd00::5")));
  EXPECT_FALSE(filter.IsContained(Ip("fd00::6")));
  EXPECT_TRUE(filter.IsContained(Ip("10.9.200.1")));
}

}  // namespace
