/*
 * Checks discovery against real interfaces and the list operations against hand-built entries. The
 * discovery tests create veth pairs inside a network namespace of their own, so exact address
 * lists can be expected whatever the host has; when NetNs::Run returns a reason, the test is
 * skipped with it. The plane tests install an application as the thread's current one and must
 * remove it again, because the check finds its NIC lists through that pointer.
 */
#include "net/network_interface_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <vector>

#include "net/net_test_util.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"
#include "testing/log_capture.h"
#include "testing/netns.h"

namespace {

// A failed parse is reported but does not stop the test. Fields not given here, such as scope_id,
// state and protocol, keep the defaults of NicAddress, and several expectations below rely on
// them.
NicAddress Nic(const char* ip, NicAddrType type = NICADDRTYPE_TCP, int metric = 0,
               const char* name = "") {
  NicAddress nic;
  EXPECT_TRUE(SocketTk::IpstrToAddr(ip, &nic.ip)) << ip;
  nic.type = type;
  nic.metric = metric;
  nic.SetName(name);
  return nic;
}

// Flattens entries to "name/ip/type"; an entry without a name therefore starts with a slash.
std::vector<std::string> Texts(std::list<NicAddress> const& nics) {
  std::vector<std::string> out;
  for (auto const& n : nics)
    out.push_back(std::string(n.name) + "/" + n.ip.ToStr() + "/" + n.TypeToStr());
  return out;
}

// A veth pair without automatic link-local addresses; `up` ends are set up.
void Veth(NetNs& ns, std::string const& a, std::string const& b, bool upA, bool upB) {
  // ASSERT_TRUE returns only from this helper, so the calling test goes on after a failed command.
  // Address generation is turned off before the ends come up, as bringing an interface up is what
  // would create the link-local address.
  ASSERT_TRUE(ns.Ip("link add " + a + " type veth peer name " + b));
  ASSERT_TRUE(ns.Ip("link set " + a + " addrgenmode none"));
  ASSERT_TRUE(ns.Ip("link set " + b + " addrgenmode none"));
  // An end is running only while its peer is up too, so setting one end up gives the "up but not
  // running" case.
  if (upA) {
    ASSERT_TRUE(ns.Ip("link set " + a + " up"));
  }
  if (upB) {
    ASSERT_TRUE(ns.Ip("link set " + b + " up"));
  }
}

// The type is part of the search because an RDMA entry has the same address as the TCP entry it
// was copied from. Returns null when nothing matches; the pointer is valid as long as the list
// element.
NicAddress const* Find(std::list<NicAddress> const& nics, const char* ip,
                       NicAddrType type = NICADDRTYPE_TCP) {
  for (auto const& n : nics)
    if (n.ip.ToStr() == ip && n.type == type) return &n;
  return nullptr;
}

TEST(NicDiscoveryTest, StandardNicsInOwnNamespace) {
  std::string skip = NetNs::Run([](NetNs& ns) {
    std::list<NicAddress> nics;
    EXPECT_TRUE(NetworkInterfaceCard::FindAllStandardNics(nics, true));
    EXPECT_TRUE(nics.empty()) << "only the loopback interface exists yet";

    Veth(ns, "dnic0", "dnic1", true, true);
    ASSERT_TRUE(ns.Ip("addr add 10.20.0.5/23 dev dnic0"));
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    ASSERT_TRUE(ns.Ip("addr add fd20::5/64 dev dnic0 nodad"));
    ASSERT_TRUE(ns.Ip("addr add fd21::5/48 dev dnic0 nodad"));
    ASSERT_TRUE(ns.Ip("addr add 10.30.0.1/24 dev dnic1"));
    Veth(ns, "dhalf0", "dhalf1", true, false);  // up, but not running
    ASSERT_TRUE(ns.Ip("addr add 10.40.0.1/24 dev dhalf0"));

    LogCapture log(4);
    nics.push_back(Nic("192.0.2.1"));  // discovery appends
    ASSERT_TRUE(NetworkInterfaceCard::FindAllStandardNics(nics, true));
    // The kernel decides the order of discovered entries, so only the set is compared; the next
    // check pins the earlier entry to the front.
    EXPECT_THAT(Texts(nics), ::testing::UnorderedElementsAre(
                                 "/192.0.2.1/tcp", "dnic0/10.20.0.5/tcp", "dnic0/fd20::5/tcp",
                                 "dnic0/fd21::5/tcp", "dnic1/10.30.0.1/tcp"));
    EXPECT_EQ(nics.front().ip.ToStr(), "192.0.2.1");
    // One line exactly: dhalf0 carries a single address, its link-level entry is skipped before
    // the state is looked at, and dhalf1 has no address to report.
    EXPECT_EQ(log.LinesWith("dhalf0 has down").size(), 1u);

    // Must be asked inside the namespace, because interface indexes belong to it.
    int index = static_cast<int>(if_nametoindex("dnic0"));
    struct Want {
      const char* ip;
      int prefix;
    } wants[] = {{"10.20.0.5", 23}, {"fd20::5", 64}, {"fd21::5", 48}, {"10.30.0.1", 24}};
    for (auto const& w : wants) {
      NicAddress const* n = Find(nics, w.ip);
      ASSERT_NE(n, nullptr) << w.ip;
      EXPECT_EQ(n->prefix_len, w.prefix) << w.ip;
      EXPECT_EQ(n->metric, 0);
      EXPECT_EQ(n->state.load(), NIC_STATE_UP);
      EXPECT_EQ(n->protocol.load(), NIC_PROTOCOL_ETH);
      // The address's own scope stays -1, while the NIC's scope_id, checked below, holds the
      // interface index.
      EXPECT_EQ(n->ip.scope_id, -1);
    }
    EXPECT_EQ(Find(nics, "fd20::5")->scope_id, index);
    EXPECT_EQ(Find(nics, "10.20.0.5")->scope_id, index);
    EXPECT_EQ(Find(nics, "10.30.0.1")->scope_id, static_cast<int>(if_nametoindex("dnic1")));

    std::list<NicAddress> all;
    ASSERT_TRUE(NetworkInterfaceCard::FindAllStandardNics(all, false));
    NicAddress const* half = Find(all, "10.40.0.1");
    ASSERT_NE(half, nullptr);
    // Discovery does not write the state field, so even an interface that is not running shows the
    // default, UP.
    EXPECT_EQ(half->state.load(), NIC_STATE_UP);
    EXPECT_EQ(all.size(), 5u);
  });
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body and not in
  // the lambda.
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NicDiscoveryTest, RdmaCapableNicsThroughThePlugin) {
  if (!RDMASocket::IsRDMAAvailable()) GTEST_SKIP() << "the test RDMA plug-in is not loaded";
  std::string skip = NetNs::Run([](NetNs& ns) {
    Veth(ns, "ibx0", "ibx1", true, true);  // the test plug-in calls "ib*" interfaces InfiniBand
    Veth(ns, "rce0", "rce1", true, true);
    ASSERT_TRUE(ns.Ip("addr add 10.50.0.1/24 dev ibx0"));
    ASSERT_TRUE(ns.Ip("addr add 10.51.0.1/24 dev rce0"));
    ASSERT_TRUE(ns.Ip("addr add fd51::1/64 dev rce0 nodad"));

    {
      std::list<NicAddress> nics;
      ASSERT_TRUE(NetworkInterfaceCard::FindAllStandardNics(nics, true));
      nics.push_back(Nic("10.99.9.9", NICADDRTYPE_TCP, 0, "ghost"));  // the plug-in cannot bind it
      LogCapture log(3);
      EXPECT_TRUE(
          NetworkInterfaceCard::MatchRDMACapability(nics, {"10.51.0.1", "10.99.9.9", "fd51::1"}));
      // Three discovered addresses, the ghost entry and one RDMA copy.
      EXPECT_EQ(nics.size(), 5u);
      NicAddress const& added = nics.back();
      EXPECT_EQ(added.type, NICADDRTYPE_RDMA);
      EXPECT_EQ(added.ip.ToStr(), "10.51.0.1");
      EXPECT_EQ(added.protocol.load(), NIC_PROTOCOL_ROCE);
      EXPECT_STREQ(added.name, "rce0");
      // The original TCP entry learns the link protocol too, not only its copy.
      EXPECT_EQ(Find(nics, "10.51.0.1")->protocol.load(), NIC_PROTOCOL_ROCE);
      EXPECT_EQ(Find(nics, "10.50.0.1")->protocol.load(), NIC_PROTOCOL_IB);
      EXPECT_EQ(Find(nics, "10.50.0.1", NICADDRTYPE_RDMA), nullptr);
      // Entries that were skipped or could not be bound keep the default protocol.
      EXPECT_EQ(Find(nics, "fd51::1")->protocol.load(), NIC_PROTOCOL_ETH);
      EXPECT_EQ(Find(nics, "10.99.9.9")->protocol.load(), NIC_PROTOCOL_ETH);
      EXPECT_EQ(log.LinesWith("name=ibx0 ip=10.50.0.1 protocol=ib").size(), 1u);
      EXPECT_EQ(log.LinesWith("name=rce0 ip=10.51.0.1 protocol=roce").size(), 1u);
      EXPECT_TRUE(NetworkInterfaceCard::SupportsRDMA(&nics));
    }
    {
      // Nothing enabled: protocols are still recorded, no RDMA entry is added.
      std::list<NicAddress> nics;
      LogCapture log(3);
      // The result is true although no RDMA entry was added, since it reports the standard
      // discovery alone.
      EXPECT_TRUE(NetworkInterfaceCard::FindAllNics(nics, YAML::Node(), true));
      EXPECT_EQ(nics.size(), 3u);
      EXPECT_FALSE(NetworkInterfaceCard::SupportsRDMA(&nics));
      EXPECT_EQ(Find(nics, "10.50.0.1")->protocol.load(), NIC_PROTOCOL_IB);
      EXPECT_EQ(
          log.LinesWith("RDMA init info. rdma_device_exist=true, rdma_lib_loaded=true").size(), 1u);
    }
    {
      std::list<NicAddress> nics;
      YAML::Node yaml =
          YAML::Load("network:\n  enable_rdma_ips: [10.50.0.1, 10.50.0.1, 10.7.7.7]\n");
      EXPECT_TRUE(NetworkInterfaceCard::FindAllNics(nics, yaml, true));
      ASSERT_EQ(nics.size(), 4u);
      EXPECT_EQ(nics.back().type, NICADDRTYPE_RDMA);
      EXPECT_EQ(nics.back().ip.ToStr(), "10.50.0.1");
      EXPECT_EQ(nics.back().protocol.load(), NIC_PROTOCOL_IB);
      NicListCapabilities caps;
      EXPECT_TRUE(NetworkInterfaceCard::SupportedCapabilities(&nics, &caps));
      EXPECT_TRUE(caps.supports_rdma);
      // Sorting puts the RDMA entry first.
      nics.sort(NetworkInterfaceCard::NicAddrComp(false));
      EXPECT_EQ(nics.front().type, NICADDRTYPE_RDMA);
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NicDiscoveryTest, EnableRdmaIpSetFromYaml) {
  struct Case {
    const char* yaml;
    // The expected set shows where reading stops. A map inside the list ends it and loses what
    // follows, while a null element is read as the text "null" and reading goes on. A "network"
    // that is itself a list has no such key and yields nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"network:\n  enable_rdma_ips:\n    - 10.0.0.1\n    - 10.0.0.2\n    - 10.0.0.1\n",
       {"10.0.0.1", "10.0.0.2"}},
      {"network:\n  enable_rdma_ips: [10.0.0.1, {a: b}, 10.0.0.3]\n", {"10.0.0.1"}},
      {"network:\n  enable_rdma_ips: [~, 10.0.0.4]\n", {"null", "10.0.0.4"}},
      {"network:\n  other: 1\n", {}},
      {"network: [1, 2]\n", {}},
      {"something: else\n", {}},
  };
  for (auto const& c : cases) {
    std::unordered_set<std::string> set;
    // Must not throw for any of these layouts; the function handles YAML errors itself.
    NetworkInterfaceCard::InitEnableRdmaIpSet(YAML::Load(c.yaml), set);
    EXPECT_EQ(set, std::unordered_set<std::string>(c.want.begin(), c.want.end())) << c.yaml;
  }
}

TEST(NicListTest, SortOrder) {
  std::list<NicAddress> nics;
  nics.push_back(Nic("10.0.0.1"));
  nics.push_back(Nic("10.0.0.9"));
  nics.push_back(Nic("fd00::1"));
  // Copied before the first sort, so both preferences start from the same order.
  std::list<NicAddress> v6first = nics;
  nics.sort(NetworkInterfaceCard::NicAddrComp(false));
  EXPECT_THAT(Texts(nics),
              ::testing::ElementsAre("/10.0.0.9/tcp", "/10.0.0.1/tcp", "/fd00::1/tcp"));
  v6first.sort(NetworkInterfaceCard::NicAddrComp(true));
  EXPECT_THAT(Texts(v6first),
              ::testing::ElementsAre("/fd00::1/tcp", "/10.0.0.9/tcp", "/10.0.0.1/tcp"));

  // Each row differs in the criterion that should decide: type beats a worse metric, then the
  // lower metric wins, negative ones included, then the greater address, then the preferred
  // family. fd00::10 precedes fd00::2 because 0x10 is greater than 0x02.
  struct Case {
    NicAddress a, b;
    bool prefer_ipv6;
    bool a_first, b_first;
  } cases[] = {
      {Nic("10.0.0.1", NICADDRTYPE_RDMA, 5), Nic("10.0.0.2", NICADDRTYPE_TCP, 0), false, true,
       false},
      {Nic("10.0.0.1", NICADDRTYPE_TCP, 1), Nic("10.0.0.2", NICADDRTYPE_TCP, 2), false, true,
       false},
      {Nic("10.0.0.1", NICADDRTYPE_TCP, -1), Nic("10.0.0.2", NICADDRTYPE_TCP, 0), false, true,
       false},
      // IPv4 compared as a number in network order: 10.0.1.0 > 10.0.0.255
      {Nic("10.0.1.0"), Nic("10.0.0.255"), false, true, false},
      {Nic("fd00::2"), Nic("fd00::10"), false, false, true},
      {Nic("10.0.0.1"), Nic("10.0.0.1"), false, false, false},
      {Nic("10.0.0.1"), Nic("::1"), false, true, false},
      {Nic("10.0.0.1"), Nic("::1"), true, false, true},
  };
  // Every pair is compared in both directions, so a comparison claiming that each entry precedes
  // the other would fail. For identical entries both answers must be false.
  for (size_t i = 0; i < std::size(cases); ++i) {
    NetworkInterfaceCard::NicAddrComp comp(cases[i].prefer_ipv6);
    EXPECT_EQ(comp(cases[i].a, cases[i].b), cases[i].a_first) << "row " << i;
    EXPECT_EQ(comp(cases[i].b, cases[i].a), cases[i].b_first) << "row " << i;
  }

  // An address of an invalid kind against IPv4: the IPv4 one as ::ffff:a.b.c.d.
  NicAddress odd = Nic("::fffe:0:0");
  odd.ip.type = static_cast<IpAddrType>(4);
  NicAddress v4 = Nic("10.0.0.1");
  NetworkInterfaceCard::NicAddrComp comp(false);
  EXPECT_TRUE(comp(v4, odd));
  EXPECT_FALSE(comp(odd, v4));

  // Equal entries keep their order.
  std::list<NicAddress> same;
  // Names play no part in the comparison, so they can reveal whether the sort swapped two equal
  // entries.
  same.push_back(Nic("10.0.0.1", NICADDRTYPE_TCP, 0, "first"));
  same.push_back(Nic("10.0.0.1", NICADDRTYPE_TCP, 0, "second"));
  same.sort(comp);
  EXPECT_STREQ(same.front().name, "first");
}

TEST(NicListTest, TextForms) {
  NicAddress v4 = Nic("10.0.0.5", NICADDRTYPE_TCP, 0, "eth0");
  v4.scope_id = 2;
  EXPECT_EQ(NetworkInterfaceCard::NicAddrToStr(&v4),
            "eth0<ip: 10.0.0.5; metric: 0; scope_id: 2; type: TCP/IPv4>");
  // The scope_id was not set here, so the text shows the default -1; the metric is printed with
  // its sign.
  NicAddress v6 = Nic("fe80::1", NICADDRTYPE_TCP, -3, "ib1");
  EXPECT_EQ(NetworkInterfaceCard::NicAddrToStr(&v6),
            "ib1<ip: fe80::1; metric: -3; scope_id: -1; type: TCP/IPv6>");
  NicAddress rdma = Nic("10.0.0.6", NICADDRTYPE_RDMA, 0, "ib0");
  EXPECT_EQ(NetworkInterfaceCard::NicAddrToStr(&rdma),
            "ib0<ip: 10.0.0.6; metric: 0; scope_id: -1; type: RDMA>");
  NicAddress odd = v4;
  // Changed only after the copy from v4, as copying would reset the invalid kind. Both the address
  // text and the type text have their own wording for it.
  odd.ip.type = static_cast<IpAddrType>(3);
  EXPECT_EQ(NetworkInterfaceCard::NicAddrToStrSimple(&odd, false, false),
            "eth0<Unknown addr type TCP/Unknown>");

  // Covers the optional parts separately and together. State comes before protocol, and protocol
  // 7, which has no name, is printed as a number.
  struct Case {
    NicAddrType type;
    int protocol;
    NicState state;
    bool with_state, with_protocol;
    const char* text;
  } cases[] = {
      {NICADDRTYPE_TCP, 0, NIC_STATE_UP, false, false, "eth0<10.0.0.5 TCP/IPv4>"},
      {NICADDRTYPE_TCP, 0, NIC_STATE_DOWN, true, true, "eth0<10.0.0.5 TCP/IPv4 DOWN eth>"},
      {NICADDRTYPE_RDMA, 7, NIC_STATE_UP, true, true, "eth0<10.0.0.5 RDMA UP 7>"},
      {NICADDRTYPE_RDMA, 1, NIC_STATE_UP, false, true, "eth0<10.0.0.5 RDMA ib>"},
      {NICADDRTYPE_RDMA, 2, NIC_STATE_UP, false, true, "eth0<10.0.0.5 RDMA roce>"},
      {NICADDRTYPE_NAMEDSOCK, 0, NIC_STATE_UP, true, false, "eth0<10.0.0.5 NAMEDSOCK UP>"},
  };
  for (auto const& c : cases) {
    // Starts from v4 each time, so nothing set for one row carries over to the next.
    NicAddress n = v4;
    n.type = c.type;
    n.protocol = c.protocol;
    n.state = c.state;
    EXPECT_EQ(NetworkInterfaceCard::NicAddrToStrSimple(&n, c.with_state, c.with_protocol), c.text);
  }
  EXPECT_STREQ(NetworkInterfaceCard::NicTypeToStr(NICADDRTYPE_TCP), "TCP");
  EXPECT_STREQ(NetworkInterfaceCard::NicTypeToStr(NICADDRTYPE_NAMEDSOCK), "NAMEDSOCK");
  // The values 3 and -1 lie just outside the name table on either side.
  EXPECT_STREQ(NetworkInterfaceCard::NicTypeToStr(static_cast<NicAddrType>(3)), "<unknown>");
  EXPECT_STREQ(NetworkInterfaceCard::NicTypeToStr(static_cast<NicAddrType>(-1)), "<unknown>");

  LogCapture log(3);
  // The title gives one line and the two entries one line each, in list order.
  NetworkInterfaceCard::PrintNicInfo({v4, rdma}, "local");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Only the end of a line is compared, leaving room for whatever the logger puts in front of the
  // message.
  EXPECT_THAT(lines[0], ::testing::EndsWith("Nics details for local"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(
                            "addr=eth0<ip: 10.0.0.5; metric: 0; scope_id: 2; type: TCP/IPv4>"));
  EXPECT_THAT(lines[2],
              ::testing::EndsWith("addr=ib0<ip: 10.0.0.6; metric: 0; scope_id: -1; type: RDMA>"));
}

TEST(NicListTest, SubListsAndBitCounts) {
  std::list<NicAddress> nics;
  nics.push_back(Nic("fd00::1"));
  nics.back().scope_id = 4;
  nics.push_back(Nic("10.0.0.1"));
  nics.back().scope_id = 9;
  nics.push_back(Nic("fe80::1"));
  nics.back().scope_id = 4;
  // The index 4 appears twice because nothing removes duplicates, and 9 is absent because it
  // belongs to the IPv4 entry.
  EXPECT_EQ(NetworkInterfaceCard::scope_id_list(nics), (std::list<int32_t>{4, 4}));
  EXPECT_THAT(Texts(NetworkInterfaceCard::nic_list_ipv4_only(nics)),
              ::testing::ElementsAre("/10.0.0.1/tcp"));
  std::list<NicAddress> v6only;
  v6only.push_back(Nic("::2"));
  EXPECT_TRUE(NetworkInterfaceCard::nic_list_ipv4_only(v6only).empty());
  EXPECT_TRUE(
      NetworkInterfaceCard::scope_id_list(NetworkInterfaceCard::nic_list_ipv4_only(nics)).empty());

  EXPECT_EQ(NetworkInterfaceCard::count_set_bits(0), 0u);
  // Three full octets would be 24 ones; the third octet, 0xfe, has only seven, hence 23.
  EXPECT_EQ(NetworkInterfaceCard::count_set_bits(0xfffffe00), 23u);
  EXPECT_EQ(NetworkInterfaceCard::count_set_bits(0xffffffff), 32u);
  IpAddr mask;
  // Parsing the mask as an address gives the 16 raw bytes; four groups of ffff are 64 ones.
  SocketTk::IpstrToAddr("ffff:ffff:ffff:ffff::", &mask);
  EXPECT_EQ(NetworkInterfaceCard::count_set_bits_v6(mask.addr), 64u);

  // Each octet becomes one byte with the first on top: 10, 1, 2, 3 are 0a, 01, 02, 03.
  EXPECT_EQ(NetworkInterfaceCard::ipToBinary("10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(NetworkInterfaceCard::ipToBinary("255.0.0.1"), 0xff000001u);

  struct Case {
    const char *a, *b;
    unsigned bits;
  } cases[] = {{"10.0.0.1", "10.0.0.1", 32},
               {"10.0.0.1", "10.0.0.129", 24},
               {"10.0.0.1", "138.0.0.1", 0},
               {"10.0.0.0", "10.0.0.1", 31},
               {"192.168.1.1", "192.168.0.1", 23}};
  for (auto const& c : cases)
    EXPECT_EQ(NetworkInterfaceCard::CountMatchingBits(c.a, c.b), c.bits) << c.a << " " << c.b;
}

// An application with named network planes and a sync NIC list.
class PlaneApp : public TestApp {
 public:
  // The second octet selects the plane: 10.1.x.x is "plane1", anything else "plane2".
  std::string QueryCidrByIp(IpAddr& ip) override { return ip.addr[1] == 1 ? "plane1" : "plane2"; }
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override { return sync; }
  // Stays null until a test assigns it, which makes the check leave out the sync pass.
  std::shared_ptr<std::list<NicAddress>> sync;
};

TEST(NicListTest, SeveralAddressesInOnePlane) {
  // Relies on no current application being left over on this thread, which is why the blocks below
  // clear the key.
  EXPECT_FALSE(NetworkInterfaceCard::MutiIpInSameCidr()) << "no application";

  auto list = [](std::vector<NicAddress> v) {
    return std::make_shared<std::list<NicAddress>>(v.begin(), v.end());
  };
  {
    // The base's empty plane name: any two local IPv4 TCP addresses share it.
    TestApp app;
    app.MakeCurrent();
    // Only the first entry counts: the second is IPv6, and the third repeats the address as RDMA.
    app.local_nics = list({Nic("10.1.0.1"), Nic("fd00::1"), Nic("10.1.0.1", NICADDRTYPE_RDMA)});
    EXPECT_FALSE(NetworkInterfaceCard::MutiIpInSameCidr());
    // A second IPv4 TCP address falls under the same empty plane name, so the answer turns to
    // true.
    app.local_nics->push_back(Nic("10.2.0.1"));
    EXPECT_TRUE(NetworkInterfaceCard::MutiIpInSameCidr());
    // Cleared while app still exists, so the thread never holds a pointer to a destroyed
    // application.
    pthread_setspecific(PThread::appKey, nullptr);
  }
  struct Case {
    std::vector<const char*> local, sync;
    bool same;
  } cases[] = {
      {{"10.1.0.1", "10.2.0.1"}, {}, false},
      {{"10.1.0.1", "10.1.0.2"}, {}, true},
      {{"10.1.0.1"}, {"10.1.0.1"}, false},
      {{"10.1.0.1"}, {"10.1.0.9"}, true},
      {{"10.1.0.1"}, {"10.2.0.1", "10.2.0.2"}, true},
      {{"10.1.0.1"}, {"10.2.0.1"}, false},
  };
  for (auto const& c : cases) {
    PlaneApp app;
    app.MakeCurrent();
    std::vector<NicAddress> local, sync;
    for (auto ip : c.local) local.push_back(Nic(ip));
    for (auto ip : c.sync) sync.push_back(Nic(ip));
    app.local_nics = list(local);
    // An empty row leaves the pointer null, so these rows test a missing sync list rather than an
    // empty one.
    if (!sync.empty()) app.sync = list(sync);
    EXPECT_EQ(NetworkInterfaceCard::MutiIpInSameCidr(), c.same)
        << c.local.size() << " " << c.sync.size();
    pthread_setspecific(PThread::appKey, nullptr);
  }
}

}  // namespace
