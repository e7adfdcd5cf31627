// etcd::Client's endpoints, channels, leader search, device binding and
// authentication, against real etcd clusters of one and three members.
#include "cluster/etcd/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd/etcd_test_util.h"
#include "foundation/logger.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

// gRPC's DNS resolver leaves a few bytes of c-ares state behind at exit;
// they are the library's, not the client's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace etcd {
namespace {

const char kMasterKey[] = "/test/master";
const char kMasterValue[] = "mgmt-1";

TEST(PrefixRangeEndTest, CoversExactlyTheKeysWithThePrefix) {
  struct Case {
    std::string key;
    std::string end;
  };
  const Case cases[] = {
      {"a", "b"},
      {"dir/", "dir0"},
      {"aa", "ab"},
      {std::string("a\xff", 2), "b"},
      {std::string("ab\xff\xff", 4), "ac"},
      {std::string("\x01\xfe", 2), std::string("\x01\xff", 2)},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Client::PrefixRangeEnd(c.key), c.end) << "key size " << c.key.size();
  }
}

TEST(ClusterInfoTest, TargetsAreTheTextAfterTheScheme) {
  Client::ClusterInfo info(
      {"http://10.0.0.1:2379", "10.0.0.2:2379", "https://h:1/x", "unix://a://b"});
  EXPECT_EQ(info.urls.size(), 4U);
  EXPECT_EQ(info.targets,
            (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379", "h:1/x", "a://b"}));
  EXPECT_EQ(info.member_ids, (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(info.leader, -1);
  EXPECT_FALSE(info.member_ids_known);
}

TEST(ClientDevicesTest, OnlyUpIpv4NicsWhoseSubnetHoldsTheHostAreSelected) {
  EtcdTestApp app(true);
  Client client(&app, {}, kMasterKey, kMasterValue, 1, 3);
  app.local_nics->push_back(MakeNic("eth1", "10.1.2.3", 16));
  app.local_nics->push_back(MakeNic("eth0", "10.1.9.9", 16));
  app.local_nics->push_back(MakeNic("eth2", "10.1.0.1", 24));
  app.local_nics->push_back(MakeNic("down0", "10.1.2.4", 16, false));
  app.local_nics->push_back(MakeNic("ib0", "192.168.7.1", 24));
  app.local_nics->push_back(MakeNic("v6", "fd00::1", 8));
  struct Case {
    const char* target;
    std::set<std::string> devices;
  };
  const Case cases[] = {
      {"10.1.0.7:2379", {"eth0", "eth1", "eth2"}},
      {"10.1.200.7:2379", {"eth0", "eth1"}},
      {"192.168.7.200:2379", {"ib0"}},
      {"192.168.8.1:2379", {}},
      {"etcd.example:2379", {}},
      {"10.1.0.7", {"eth0", "eth1", "eth2"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> devices;
    client.GetDevices(c.target, devices);
    EXPECT_EQ(devices, c.devices) << c.target;
  }
}

TEST(ClientDevicesTest, ApplicationWithoutANicListOffersNoDevice) {
  EtcdTestApp app(true);
  app.local_nics.reset();
  Client client(&app, {}, kMasterKey, kMasterValue, 1, 3);
  std::set<std::string> devices;
  client.GetDevices("127.0.0.1:2379", devices);
  EXPECT_TRUE(devices.empty());
}

class OneMemberTest : public EtcdSuiteTest<OneMemberTest> {};

TEST_F(OneMemberTest, InitConnectsOnceAndLearnsTheMember) {
  LogCapture log(kLogDbg);
  EtcdTestApp app(true);
  Client client(&app, {etcd_->ClientUrl(0)}, kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  EXPECT_TRUE(client.chan_has_problem());
  ASSERT_TRUE(client.Init());
  EXPECT_FALSE(client.chan_has_problem());
  const Client::ClusterInfo info = client.cluster();
  EXPECT_EQ(info.leader, 0);
  EXPECT_TRUE(info.member_ids_known);
  EXPECT_EQ(info.member_ids, std::vector<uint64_t>{etcd_->member_id(0)});

  const std::string target = etcd_->Target(0);
  EXPECT_EQ(log.LinesWith("Try to connect " + target).size(), 1U);
  EXPECT_EQ(
      log.LinesWith(fmt::format("Set etcd url={} id={}", etcd_->ClientUrl(0), etcd_->member_id(0)))
          .size(),
      1U);
  EXPECT_EQ(log.LinesWith(fmt::format("Got etcd leader id={}", etcd_->member_id(0))).size(), 1U);
  EXPECT_EQ(log.LinesWith("Found leader " + target).size(), 1U);
  ASSERT_EQ(log.LinesWith("Created channel to " + target).size(), 1U);
  // No user is configured: no authentication.
  EXPECT_TRUE(log.LinesWith("Auth ").empty());

  // A second Init while the channel is good changes nothing.
  ASSERT_TRUE(client.Init());
  EXPECT_EQ(log.LinesWith("Created channel to").size(), 1U);
  EXPECT_EQ(log.LinesWith("Try to connect").size(), 1U);
}

TEST_F(OneMemberTest, NoReachableLeaderFailsInit) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
  };
  // etcd advertises its client URL with 127.0.0.1; "localhost" reaches the
  // member but names no URL of the member list.
  const std::string localhost = "http://localhost:" + std::to_string(etcd_->client_port(0));
  const Case cases[] = {
      {"empty list", {}},
      {"unmatched url", {localhost}},
      {"nothing listening", {"http://127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    LogCapture log(kLogInfo);
    EtcdTestApp app(true);
    Client client(&app, c.urls, kMasterKey, kMasterValue, 1, 3);
    EXPECT_FALSE(client.Init()) << c.name;
    EXPECT_TRUE(client.chan_has_problem()) << c.name;
    EXPECT_EQ(log.LinesWith("Failed to found leader and set chan has problem").size(), 1U)
        << c.name;
    EXPECT_TRUE(log.LinesWith("Created channel").empty()) << c.name;
    const Status status = client.SimpleSet("/k", "v", 0, true);
    EXPECT_EQ(status.ToStr(), "(-2,Fake network error)") << c.name;
  }
}

// A work item of the control queue that runs a function.
class FnWork : public Work {
 public:
  explicit FnWork(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process(char* /*in*/, unsigned /*in_len*/, char* /*out*/, unsigned /*out_len*/) override {
    fn_();
  }

 private:
  std::function<void()> fn_;
};

// The parallel search ends also when no worker of the control queue is free
// to run its items: the caller is the queue's only worker, or every worker
// waits on the client's lock while one of them searches. The items that no
// worker took run on the searching worker's thread. The workers serve them
// later, once free, and then they do nothing: each item searches once. A
// search without a leader (the member's URL is not the configured one)
// leaves no leader targets that would stop a second search of an item
// before it connects; each caller's Init searches once and connects once.
TEST_F(OneMemberTest, ParallelSearchEndsWhenNoWorkerIsFree) {
  const std::string localhost = "http://localhost:" + std::to_string(etcd_->client_port(0));
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool finds_leader;
  };
  const Case cases[] = {
      {"leader", etcd_->ClientUrls(), true},
      {"no leader", {localhost}, false},
  };
  for (const Case& c : cases) {
    for (const int workers : {1, 3}) {
      SCOPED_TRACE(fmt::format("{}, {} workers, all calling", c.name, workers));
      LogCapture log(kLogInfo);
      auto app = std::make_unique<EtcdTestApp>(true);
      auto queue = std::make_unique<ControlQueue>(workers);
      app->control_queue = queue->get();
      app->started = true;
      auto client =
          std::make_unique<Client>(app.get(), c.urls, kMasterKey, kMasterValue, kCallTimeoutSec, 3);
      struct Results {
        std::mutex mutex;
        std::vector<Status> statuses;
      };
      auto results = std::make_shared<Results>();
      for (int w = 0; w < workers; ++w) {
        queue->get()->AddDirectWork(new FnWork([client = client.get(), results] {
                                      const Status status =
                                          client->Get("/parallel/none", true).first;
                                      std::lock_guard<std::mutex> lock(results->mutex);
                                      results->statuses.push_back(status);
                                    }),
                                    ~0U);
      }
      const bool ended = WaitFor(
          [&] {
            std::lock_guard<std::mutex> lock(results->mutex);
            return results->statuses.size() == static_cast<size_t>(workers);
          },
          10000 + 6000 * kCallTimeoutSec);
      if (!ended) {
        // Workers stuck in the search cannot be stopped: the queue, the
        // client and the application stay behind for them.
        client.release();
        queue.release();
        app.release();
        FAIL() << "the calls did not end";
      }
      for (const Status& status : results->statuses) {
        EXPECT_EQ(status.code, c.finds_leader ? 100 : Status::kNetErr) << status.ToStr();
      }
      size_t searches = 1;
      if (c.finds_leader) {
        const auto created = log.LinesWith("Created channel to " + etcd_->Target(0));
        ASSERT_EQ(created.size(), 1U);
        EXPECT_NE(LogLine::Parse(created[0])->thread.find("ctrl"), std::string::npos) << created[0];
        EXPECT_FALSE(client->chan_has_problem());
      } else {
        // Every caller's Init searched in turn.
        searches = log.LinesWith("Failed to found leader in member=").size();
        EXPECT_EQ(searches, static_cast<size_t>(workers));
        EXPECT_TRUE(client->chan_has_problem());
      }

      // Once every worker has taken one of the works queued now, the queue
      // has handed out the items that the searches left on it.
      auto arrived = std::make_shared<std::atomic<int>>(0);
      for (int w = 0; w < workers; ++w) {
        queue->get()->AddDirectWork(new FnWork([arrived, workers] {
                                      ++*arrived;
                                      WaitFor([&] { return arrived->load() >= workers; }, 30000);
                                    }),
                                    ~0U);
      }
      ASSERT_TRUE(WaitFor([&] { return arrived->load() >= workers; }, 30000))
          << "the workers did not get through the queue";
      EXPECT_EQ(log.LinesWith("Try to connect").size(), searches);
      EXPECT_EQ(log.LinesWith("Got etcd leader id=").size(), searches);
    }
  }
}

TEST_F(OneMemberTest, ChannelIsBoundToTheFirstDeviceThatWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to a device needs root";
  LogCapture log(kLogInfo);
  EtcdTestApp app(true);
  // Both NICs hold 127.0.0.1/8; the first by name does not exist, so its
  // sockets cannot be bound and its channel never gets ready.
  app.local_nics->push_back(MakeNic("lo", "127.0.0.1", 8));
  app.local_nics->push_back(MakeNic("aaa-none0", "127.0.0.1", 8));
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  const std::string target = etcd_->Target(0);
  const auto tries = log.LinesWith("Try to connect " + target + " by device");
  ASSERT_GE(tries.size(), 2U);
  EXPECT_NE(tries[0].find("by device aaa-none0"), std::string::npos) << tries[0];
  EXPECT_NE(tries[1].find("by device lo"), std::string::npos) << tries[1];
  EXPECT_TRUE(log.LinesWith("Try to connect " + target + "\n").empty());
  EXPECT_TRUE(client.SimpleSet("/bound/k", "v", 0, true).ok());
  EXPECT_TRUE(client.Get("/bound/k", true).first.ok());
}

TEST_F(OneMemberTest, ChannelIsRebuiltAfterTheMemberRestarts) {
  EtcdTestApp app(true);
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(client.SimpleSet("/restart/k", "kept", 0, true).ok());

  etcd_->Stop(0, SIGKILL);
  {
    LogCapture log(kLogInfo);
    const Status down = client.SimpleSet("/restart/k2", "v", 0, true);
    EXPECT_EQ(down.code, 14) << down.ToStr();
    EXPECT_EQ(log.LinesWith("Got rpc err=(14,").size(), 2U);
    EXPECT_TRUE(client.chan_has_problem());
    // Still down: the rebuild fails.
    EXPECT_EQ(client.Get("/restart/k", true).first.ToStr(), "(-2,Fake network error)");
  }
  std::string error;
  ASSERT_TRUE(etcd_->Restart(0, &error)) << error;
  const auto value = client.Get("/restart/k", true);
  ASSERT_TRUE(value.first.ok()) << value.first.ToStr();
  EXPECT_EQ(std::string(value.second.begin(), value.second.end()), "kept");
  EXPECT_FALSE(client.chan_has_problem());
}

class ThreeMemberTest : public EtcdSuiteTest<ThreeMemberTest> {
 public:
  static EtcdFixture::Options EtcdOptions() {
    EtcdFixture::Options options;
    options.members = 3;
    return options;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    leader_ = etcd_->WaitLeader();
    ASSERT_GE(leader_, 0);
  }
  int leader_ = -1;
};

TEST_F(ThreeMemberTest, SequentialSearchFindsTheLeaderFromAnyEndpoint) {
  for (int first = 0; first < 3; ++first) {
    // The endpoints in the order first, first + 1, first + 2.
    std::vector<std::string> urls;
    for (int k = 0; k < 3; ++k) urls.push_back(etcd_->ClientUrl((first + k) % 3));
    const int leader_index = (leader_ - first + 3) % 3;
    LogCapture log(kLogInfo);
    EtcdTestApp app(true);
    Client client(&app, urls, kMasterKey, kMasterValue, kCallTimeoutSec, 3);
    ASSERT_TRUE(client.Init());
    const Client::ClusterInfo info = client.cluster();
    EXPECT_EQ(info.leader, leader_index) << "first " << first;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(info.member_ids[k], etcd_->member_id((first + k) % 3));
    }
    const std::string leader_target = etcd_->Target(leader_);
    EXPECT_EQ(log.LinesWith("Created channel to " + leader_target).size(), 1U);
    EXPECT_EQ(log.LinesWith("Found leader " + leader_target).size(), 1U);
    EXPECT_EQ(log.LinesWith("Success to connect etcd by uri=" + leader_target).size(),
              leader_index == 0 ? 0U : 1U);
    ASSERT_TRUE(client.SimpleSet("/three/k", std::to_string(first), 0, true).ok());
  }
}

// The parallel search runs on the control queue once the application has
// started; one worker is enough, and an unreachable endpoint does not stop
// it. It leaves the client's endpoint list as it was. The work item of the
// first endpoint always reaches a leader found there; another member's
// item may find the leader's targets already published and then leaves the
// leader to the first item (the leader targets are shared out by position
// too), so the search may settle on a member that is not the leader, which
// forwards the calls. Every search ends with a working channel.
TEST_F(ThreeMemberTest, ParallelSearchFindsTheLeaderAmongThree) {
  std::vector<std::string> leader_first = {etcd_->ClientUrl(leader_)};
  for (int k = 0; k < 3; ++k) {
    if (k != leader_) leader_first.push_back(etcd_->ClientUrl(k));
  }
  std::vector<std::string> with_dead = leader_first;
  with_dead.push_back("http://127.0.0.1:1");
  std::vector<std::string> follower_first(leader_first.rbegin(), leader_first.rend());
  const std::string leader_target = etcd_->Target(leader_);
  const std::string follower_target = follower_first[0].substr(strlen("http://"));

  struct Case {
    const char* name;
    int workers;
    std::vector<std::string> urls;
    std::string channel_to;  // empty: any member
  };
  std::vector<Case> cases = {
      {"leader first", 3, leader_first, leader_target},
      {"leader first, one worker", 1, leader_first, leader_target},
      {"unreachable fourth endpoint", 3, with_dead, leader_target},
      {"follower first, one worker", 1, follower_first, follower_target},
  };
  for (int first = 0; first < 3; ++first) {
    std::vector<std::string> urls;
    for (int k = 0; k < 3; ++k) urls.push_back(etcd_->ClientUrl((first + k) % 3));
    cases.push_back({"rotation", 3, urls, ""});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kLogDbg);
    EtcdTestApp app(true);
    ControlQueue queue(c.workers);
    app.control_queue = queue.get();
    app.started = true;
    Client client(&app, c.urls, kMasterKey, kMasterValue, kCallTimeoutSec, 3);
    ASSERT_TRUE(client.Init());
    const auto created = log.LinesWith("Created channel to ");
    ASSERT_EQ(created.size(), 1U);
    if (!c.channel_to.empty()) {
      EXPECT_NE(created[0].find("Created channel to " + c.channel_to), std::string::npos)
          << created[0];
    }
    // Every member names the same leader, and the search ran on the queue.
    const auto told = log.LinesWith("Got etcd leader id=");
    ASSERT_GE(told.size(), 1U);
    for (const std::string& line : told) {
      EXPECT_NE(line.find(fmt::format("id={}", etcd_->member_id(leader_))), std::string::npos)
          << line;
      const auto parsed = LogLine::Parse(line);
      ASSERT_TRUE(parsed.has_value()) << line;
      EXPECT_NE(parsed->thread.find("ctrl"), std::string::npos) << line;
    }
    if (c.channel_to == leader_target) {
      EXPECT_GE(log.LinesWith("Found leader " + leader_target).size(), 1U);
      EXPECT_EQ(
          log.LinesWith(fmt::format("set chan leader=true uri={} found_leader=true", leader_target))
              .size(),
          1U);
    } else if (!c.channel_to.empty()) {
      EXPECT_TRUE(log.LinesWith("Found leader").empty());
      EXPECT_EQ(
          log.LinesWith(fmt::format("set chan leader=false uri={} found_leader=true", c.channel_to))
              .size(),
          1U);
    }
    // The sequential search's own steps did not run.
    EXPECT_TRUE(log.LinesWith("Set etcd url=").empty());
    const Client::ClusterInfo info = client.cluster();
    EXPECT_EQ(info.leader, -1);
    EXPECT_FALSE(info.member_ids_known);
    ASSERT_TRUE(client.SimpleSet("/three/parallel", c.name, 0, true).ok());
    const auto value = client.Get("/three/parallel", true);
    EXPECT_EQ(std::string(value.second.begin(), value.second.end()), c.name);
  }
}

TEST_F(ThreeMemberTest, ParallelSearchWithoutALeaderFailsInit) {
  std::vector<std::string> localhost;
  for (int k = 0; k < 3; ++k) {
    localhost.push_back("http://localhost:" + std::to_string(etcd_->client_port(k)));
  }
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    size_t untold;  // "try next member" lines: reachable members that name no URL
  };
  const Case cases[] = {
      {"empty list", {}, 0},
      {"unmatched urls", localhost, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kLogInfo);
    EtcdTestApp app(true);
    ControlQueue queue(3);
    app.control_queue = queue.get();
    app.started = true;
    Client client(&app, c.urls, kMasterKey, kMasterValue, kCallTimeoutSec, 3);
    EXPECT_FALSE(client.Init());
    EXPECT_TRUE(client.chan_has_problem());
    EXPECT_EQ(log.LinesWith("and try next member").size(), c.untold);
    const auto failed = log.LinesWith("Failed to found leader in member=");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(LogLine::Parse(failed[0])->function, "Init") << failed[0];
    if (c.urls.empty()) {
      EXPECT_NE(failed[0].find("Failed to found leader in member= and set chan has problem"),
                std::string::npos)
          << failed[0];
    } else {
      EXPECT_NE(failed[0].find("Failed to found leader in member=localhost:"), std::string::npos)
          << failed[0];
    }
    EXPECT_TRUE(log.LinesWith("Created channel").empty());
  }
}

// After the leader fails, a client whose channel went to it fails its next
// write and marks the channel; the next caller in main rebuilds it. The
// sequential search always binds the leader, so its rebuild goes to the new
// leader. The parallel search may settle on a follower, which forwards
// writes to the leader (its first search as well as its rebuild: an item
// that finds the leader's targets published leaves them to the items whose
// share they are, and those may have passed their own targets already);
// its rebuild goes to a member that is alive, and a client whose channel
// went to a follower goes on writing on the same channel. The old leader
// comes back afterwards as a follower.
TEST_F(ThreeMemberTest, ClientFollowsTheLeaderWhenItFails) {
  // One capture for the whole test, made before the control queue's workers
  // start: they log, so the process logger must not change under them.
  LogCapture log(kLogInfo);
  const std::string created_prefix = "Created channel to ";
  EtcdTestApp sequential_app(true);
  Client sequential(&sequential_app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec,
                    3);
  EtcdTestApp parallel_app(true);
  ControlQueue queue(3);
  parallel_app.control_queue = queue.get();
  parallel_app.started = true;
  Client parallel(&parallel_app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(sequential.Init());
  ASSERT_EQ(sequential.cluster().leader, leader_);
  // The parallel client does not record the member it settled on; its
  // "Created channel to" line names it.
  const size_t channels_before_parallel = log.LinesWith(created_prefix).size();
  ASSERT_TRUE(parallel.Init());
  const std::vector<std::string> channels = log.LinesWith(created_prefix);
  ASSERT_EQ(channels.size(), channels_before_parallel + 1);
  const std::optional<LogLine> parallel_line = LogLine::Parse(channels.back());
  ASSERT_TRUE(parallel_line.has_value()) << channels.back();
  int parallel_member = -1;
  for (int k = 0; k < 3; ++k) {
    if (parallel_line->message == created_prefix + etcd_->Target(k)) parallel_member = k;
  }
  ASSERT_GE(parallel_member, 0) << channels.back();
  ASSERT_TRUE(sequential.SimpleSet("/three/failover", "before", 0, true).ok());

  etcd_->Stop(leader_, SIGKILL);
  const int new_leader = etcd_->WaitLeader();
  ASSERT_GE(new_leader, 0);
  ASSERT_NE(new_leader, leader_);

  struct Case {
    const char* name;
    Client* client;
    bool on_old_leader;       // the client's channel went to the killed member
    bool rebuilds_to_leader;  // a rebuild binds the new leader, not any member
  };
  const Case cases[] = {
      {"sequential", &sequential, true, true},
      {"parallel", &parallel, parallel_member == leader_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.on_old_leader ? " on the old leader" : " on a follower"));
    const size_t channels_before = log.LinesWith(created_prefix).size();
    const std::string value = std::string("after ") + c.name;
    const Status first = c.client->SimpleSet("/three/failover", value, 0, true);
    if (c.on_old_leader) {
      EXPECT_FALSE(first.ok());
      EXPECT_TRUE(c.client->chan_has_problem());
      const Status status = c.client->SimpleSet("/three/failover", value, 0, true);
      ASSERT_TRUE(status.ok()) << status.ToStr();
      EXPECT_FALSE(c.client->chan_has_problem());
      const std::vector<std::string> channels_now = log.LinesWith(created_prefix);
      ASSERT_EQ(channels_now.size(), channels_before + 1);
      const std::optional<LogLine> rebuilt = LogLine::Parse(channels_now.back());
      ASSERT_TRUE(rebuilt.has_value()) << channels_now.back();
      if (c.rebuilds_to_leader) {
        EXPECT_EQ(rebuilt->message, created_prefix + etcd_->Target(new_leader));
      } else {
        bool to_live_member = false;
        for (int k = 0; k < 3; ++k) {
          if (k != leader_ && rebuilt->message == created_prefix + etcd_->Target(k)) {
            to_live_member = true;
          }
        }
        EXPECT_TRUE(to_live_member) << rebuilt->message;
      }
    } else {
      // The follower's channel stays: the write succeeds without a rebuild.
      ASSERT_TRUE(first.ok()) << first.ToStr();
      EXPECT_FALSE(c.client->chan_has_problem());
      EXPECT_EQ(log.LinesWith(created_prefix).size(), channels_before);
    }
    std::string out;
    ASSERT_EQ(etcd_->Etcdctl({"get", "/three/failover", "--print-value-only"}, &out), 0);
    EXPECT_EQ(out, value + "\n");
  }
  EXPECT_EQ(sequential.cluster().leader, new_leader);
  EXPECT_EQ(parallel.cluster().leader, -1);

  std::string error;
  ASSERT_TRUE(etcd_->Restart(leader_, &error)) << error;
}

class AuthTest : public EtcdSuiteTest<AuthTest> {
 public:
  static EtcdFixture::Options EtcdOptions() {
    EtcdFixture::Options options;
    options.auth = true;
    options.root_password = "S3cret-pw!";
    options.auth_token_ttl_sec = 1;
    return options;
  }
};

TEST_F(AuthTest, AuthenticatesWithMaskedCredentials) {
  LogCapture log(kLogDbg);
  EtcdTestApp app(true, {"--etcd_user_name=root", "--etcd_user_password=S3cret-pw!"});
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  const auto auth = log.LinesWith("Auth root:");
  ASSERT_EQ(auth.size(), 1U);
  EXPECT_NE(auth[0].find("INFO"), std::string::npos) << auth[0];
  EXPECT_NE(auth[0].find("Auth root:*** token_or_err='***'"), std::string::npos) << auth[0];
  EXPECT_EQ(LogLine::Parse(auth[0])->function, "Init") << auth[0];
  ASSERT_TRUE(client.SimpleSet("/auth/k", "v", 0, true).ok());
  const auto value = client.Get("/auth/k", true);
  ASSERT_TRUE(value.first.ok()) << value.first.ToStr();
  EXPECT_EQ(log.Contents().find("S3cret-pw!"), std::string::npos);
}

TEST_F(AuthTest, MissingOrRefusedCredentialsLeaveCallsUnauthenticated) {
  struct Case {
    std::vector<std::string> args;
    const char* auth_line;  // "" when no authentication is tried
  };
  const Case cases[] = {
      {{}, ""},
      {{"--etcd_user_name=root", "--etcd_user_password=wrong"},
       "Auth root:*** token_or_err='etcdserver: authentication failed, invalid user ID or "
       "password'"},
  };
  for (const Case& c : cases) {
    LogCapture log(kLogInfo);
    EtcdTestApp app(true, c.args);
    Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
    // The channel is usable; the calls that need a user fail in etcd.
    ASSERT_TRUE(client.Init());
    const auto auth = log.LinesWith("Auth ");
    if (*c.auth_line == '\0') {
      EXPECT_TRUE(auth.empty());
    } else {
      ASSERT_EQ(auth.size(), 1U);
      EXPECT_NE(auth[0].find("WARN"), std::string::npos) << auth[0];
      EXPECT_NE(auth[0].find(c.auth_line), std::string::npos) << auth[0];
      EXPECT_EQ(LogLine::Parse(auth[0])->function, "Init") << auth[0];
    }
    const Status status = client.Get("/auth/k", true).first;
    EXPECT_EQ(status.code, 3) << status.ToStr();
    EXPECT_EQ(status.message, "etcdserver: user name is empty");
    EXPECT_EQ(log.LinesWith("Got rpc err=(3, etcdserver: user name is empty)").size(), 2U);
    EXPECT_EQ(log.Contents().find("wrong"), std::string::npos);
  }
}

TEST_F(AuthTest, PermissionDeniedIsAnsweredAtOnce) {
  ASSERT_EQ(etcd_->Etcdctl({"user", "add", "reader:reader-pw"}), 0);
  LogCapture log(kLogInfo);
  EtcdTestApp app(true, {"--etcd_user_name=reader", "--etcd_user_password=reader-pw"});
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  const Status status = client.Get("/auth/k", true).first;
  EXPECT_EQ(status.code, 7) << status.ToStr();
  EXPECT_TRUE(log.LinesWith("Got rpc err").empty());
  EXPECT_FALSE(client.chan_has_problem());
}

// JSON web tokens, which carry the revision of etcd's users and roles they
// were issued at (a simple token is always taken at the current one). The
// key file lives as long as the suite.
class AuthRevisionTest : public EtcdSuiteTest<AuthRevisionTest> {
 public:
  static EtcdFixture::Options EtcdOptions() {
    const char* tmpdir = getenv("TMPDIR");
    key_file_ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/nimb-jwt-key-" +
                std::to_string(getpid());
    std::ofstream(key_file_) << "nimb-test-jwt-signing-key-0123456789";
    EtcdFixture::Options options;
    options.auth = true;
    options.root_password = "rev-pw";
    options.extra_args = {"--auth-token=jwt,priv-key=" + key_file_ + ",sign-method=HS256,ttl=10m"};
    return options;
  }
  static void TearDownTestSuite() {
    EtcdSuiteTest<AuthRevisionTest>::TearDownTestSuite();
    unlink(key_file_.c_str());
  }

 private:
  inline static std::string key_file_;
};

// A change of etcd's users makes the tokens issued before it stale; etcd
// says so with INVALID_ARGUMENT, and the rebuild authenticates again.
TEST_F(AuthRevisionTest, TokenFromBeforeAnAuthChangeIsRenewedByTheRebuild) {
  EtcdTestApp app(true, {"--etcd_user_name=root", "--etcd_user_password=rev-pw"});
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(client.SimpleSet("/auth/rev", "v", 0, true).ok());
  ASSERT_EQ(etcd_->Etcdctl({"user", "add", "late:late-pw"}), 0);
  LogCapture log(kLogInfo);
  const Status stale = client.Get("/auth/rev", true).first;
  EXPECT_EQ(stale.ToStr(), "(3,etcdserver: revision of auth store is old)");
  EXPECT_TRUE(client.chan_has_problem());
  const auto value = client.Get("/auth/rev", true);
  EXPECT_TRUE(value.first.ok()) << value.first.ToStr();
  EXPECT_EQ(log.LinesWith("Auth root:*** token_or_err='***'").size(), 1U);
}

// How many simple tokens etcd has reported deleted so far.
size_t DeletedTokens(EtcdFixture const& etcd) {
  const std::string log = etcd.LogTail(0, size_t{1} << 26);
  size_t count = 0;
  for (size_t at = log.find("deleted a simple token"); at != std::string::npos;
       at = log.find("deleted a simple token", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(AuthTest, ExpiredTokenIsRenewedByTheRebuild) {
  EtcdTestApp app(true, {"--etcd_user_name=root", "--etcd_user_password=S3cret-pw!"});
  Client client(&app, etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(client.SimpleSet("/auth/ttl", "v", 0, true).ok());
  size_t deleted = DeletedTokens(*etcd_);
  LogCapture log(kLogInfo);
  // The token lives one idle second. Wait, with a generous bound, until
  // etcd drops a token; while the call still succeeds it was another token
  // (the call used the client's token again), and the wait starts over.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Status status;
  for (;;) {
    while (DeletedTokens(*etcd_) == deleted && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(DeletedTokens(*etcd_), deleted) << "etcd dropped no token in time";
    status = client.Get("/auth/ttl", true).first;
    if (!status.ok()) break;
    deleted = DeletedTokens(*etcd_);
  }
  EXPECT_EQ(status.code, 16) << status.ToStr();
  EXPECT_TRUE(client.chan_has_problem());
  // The next caller in main rebuilds the channel and authenticates again.
  const auto value = client.Get("/auth/ttl", true);
  EXPECT_TRUE(value.first.ok()) << value.first.ToStr();
  EXPECT_EQ(log.LinesWith("Auth root:*** token_or_err='***'").size(), 1U);
}

}  // namespace
}  // namespace etcd
