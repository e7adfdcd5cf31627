// nimbstat's local NIC list in a private network namespace: no usable NIC,
// the IP whitelist (setting and file) with its metrics, and the sort order.
// The NIC list is read back from the start-up summary in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "tool/run_nimbstat_test_util.h"
#include "tool/version.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "<ip> metric=<m>" for each NIC of the "conn pool" summary, in list order.
std::vector<std::string> NicOrder(std::string const& out) {
  std::vector<std::string> nics;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" PrintNicInfo:") == std::string::npos) continue;
    const size_t ip = line.find("<ip: ");
    const size_t metric = line.find("; metric: ");
    const size_t scope = line.find("; scope_id: ");
    if (ip == std::string::npos || metric == std::string::npos || scope == std::string::npos)
      continue;
    nics.push_back(line.substr(ip + 5, metric - ip - 5) +
                   " metric=" + line.substr(metric + 10, scope - metric - 10));
  }
  return nics;
}

// Only the NICs of the test's own addresses (link-local ones left out).
std::vector<std::string> OwnNics(std::string const& out) {
  std::vector<std::string> own;
  for (auto const& n : NicOrder(out)) {
    if (n.rfind("fe80:", 0) != 0) own.push_back(n);
  }
  return own;
}

const std::vector<std::string> kLogged = {"--version", "--enable_log=true", "--log_level=3"};

std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> args = kLogged;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string NoNicBlock() {
  return std::string("\nError: Couldn't find any usable NIC\n\n[Nimb Control Tool Version: ") +
         kToolVersionStr + "\nRefer to the default config file (/etc/nimb/nimb-client.conf)\n\n";
}

TEST(NimbstatNics, NoUsableNicEndsTheRunBeforeTheCommand) {
  const std::string skip = NetNs::Run([](NetNs&) {
    // Only the loopback interface, which discovery skips.
    for (std::string const option : {"--help", "--version"}) {
      const NimbstatRun run = RunNimbstat({option});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, NoNicBlock());
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NimbstatNics, WhitelistAndOrder) {
  const std::string skip = NetNs::Run([](NetNs& ns) {
    ASSERT_TRUE(ns.AddVethPair("nsa0", "nsa1"));
    ASSERT_TRUE(ns.Ip("addr add 10.1.0.1/24 dev nsa0"));
    ASSERT_TRUE(ns.Ip("addr add 10.1.0.2/24 dev nsa1"));

    char tmpl[] = "/tmp/nimbstat_whitelist.XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string file = tmpl;
    std::ofstream(file) << "# the smaller one only\n  10.1.0.1  \nnot-an-address\n";

    struct Case {
      std::vector<std::string> args;
      std::vector<std::string> nics;
    };
    const Case cases[] = {
        // Equal metrics: the larger IPv4 address first.
        {{}, {"10.1.0.2 metric=0", "10.1.0.1 metric=0"}},
        // The whitelist position is the metric.
        {{"--conn_ip_whitelist=10.1.0.2,10.1.0.1"}, {"10.1.0.2 metric=0", "10.1.0.1 metric=1"}},
        {{"--conn_ip_whitelist=10.1.0.1,10.1.0.2"}, {"10.1.0.1 metric=0", "10.1.0.2 metric=1"}},
        // Pieces that are no address are skipped; an untrimmed piece is none.
        {{"--conn_ip_whitelist=bogus,,10.1.0.1, 10.1.0.2"}, {"10.1.0.1 metric=0"}},
        {{"--conn_ip_whitelist_file=" + file}, {"10.1.0.1 metric=0"}},
        // The setting wins; the file is not read.
        {{"--conn_ip_whitelist=10.1.0.2", "--conn_ip_whitelist_file=" + file},
         {"10.1.0.2 metric=0"}},
        // A whitelist file that does not exist filters nothing.
        {{"--conn_ip_whitelist_file=" + file + ".missing"},
         {"10.1.0.2 metric=0", "10.1.0.1 metric=0"}},
    };
    for (auto const& c : cases) {
      const NimbstatRun run = RunNimbstat(With(c.args));
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(OwnNics(run.out), c.nics) << (c.args.empty() ? "" : c.args[0]);
    }

    // The removed NICs are logged.
    const NimbstatRun run = RunNimbstat(With({"--conn_ip_whitelist=10.1.0.1"}));
    EXPECT_THAT(run.out, HasSubstr("[INFO] "));
    EXPECT_THAT(run.out, HasSubstr(" FilterAndSort:"));
    EXPECT_THAT(run.out,
                HasSubstr("] Nic(name=nsa1 type=tcp ip=10.1.0.2) is disabled by ip whitelist\n"));

    // A whitelist that names no address of the host leaves no NIC.
    const NimbstatRun none = RunNimbstat(With({"--conn_ip_whitelist=10.9.9.9"}));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, NoNicBlock());
    EXPECT_THAT(none.out,
                HasSubstr("] Nic(name=nsa0 type=tcp ip=10.1.0.1) is disabled by ip whitelist\n"));
    EXPECT_THAT(none.out,
                HasSubstr("] Nic(name=nsa1 type=tcp ip=10.1.0.2) is disabled by ip whitelist\n"));
    EXPECT_THAT(none.out, ::testing::Not(HasSubstr("Version: ")));
    unlink(file.c_str());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NimbstatNics, PreferIpv6) {
  const std::string skip = NetNs::Run([](NetNs& ns) {
    ASSERT_TRUE(ns.AddVethPair("nsb0", "nsb1"));
    ASSERT_TRUE(ns.Ip("addr add 10.2.0.1/24 dev nsb0"));
    ASSERT_TRUE(ns.Ip("addr add fd00:2::1/64 dev nsb0 nodad"));
    // Only the two addresses of nsb0, so that nsb1's link-local address does
    // not take part.
    const std::string whitelist = "--conn_ip_whitelist=10.2.0.1,fd00:2::1";
    NimbstatRun run = RunNimbstat(With({whitelist}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(OwnNics(run.out), ElementsAre("10.2.0.1 metric=0", "fd00:2::1 metric=1"));

    // Equal metrics: IPv6 first only when preferred.
    run = RunNimbstat(With({"--prefer_ipv6=true"}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(OwnNics(run.out), ElementsAre("fd00:2::1 metric=0", "10.2.0.1 metric=0"));
    run = RunNimbstat(With({"--prefer_ipv6=false"}));
    EXPECT_THAT(OwnNics(run.out), ElementsAre("10.2.0.1 metric=0", "fd00:2::1 metric=0"));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
