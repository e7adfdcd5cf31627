// The key-value, lease and retry calls of etcd::Client against a real
// one-member etcd.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/etcd_test_util.h"
#include "foundation/logger.h"
#include "testing/ends_within.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"
#include "testing/silent_listener.h"

namespace etcd {
namespace {

const char kMasterKey[] = "/test/master";
const char kMasterValue[] = "mgmt-1";

class EtcdCallsTest : public EtcdSuiteTest<EtcdCallsTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    app_ = std::make_unique<EtcdTestApp>(true);
    client_ = std::make_unique<Client>(app_.get(), etcd_->ClientUrls(), kMasterKey, kMasterValue,
                                       kCallTimeoutSec, 3);
    ASSERT_TRUE(client_->Init());
    ASSERT_TRUE(client_->SimpleSet(kMasterKey, kMasterValue, 0, true).ok());
  }

  // The value as etcd's own client reads it.
  static std::string EtcdctlValue(const std::string& key) {
    std::string out;
    EXPECT_EQ(etcd_->Etcdctl({"get", key, "--print-value-only"}, &out), 0);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static std::vector<char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::unique_ptr<EtcdTestApp> app_;
  std::unique_ptr<Client> client_;
};

TEST_F(EtcdCallsTest, MissingKeysAreNotFound) {
  const auto value = client_->Get("/calls/missing", true);
  EXPECT_EQ(value.first.code, 100);
  EXPECT_EQ(value.first.message, "Key not found");
  EXPECT_TRUE(value.second.empty());

  const auto list = client_->List("/calls/missing-prefix/", true);
  EXPECT_EQ(list.first.code, 100);
  EXPECT_EQ(list.first.message, "Key not found");
  EXPECT_TRUE(list.second.empty());
}

TEST_F(EtcdCallsTest, ValuesRoundTripByteForByte) {
  const std::string values[] = {
      "plain text",
      std::string("\0with\0zeros\0", 12),
      std::string(1 << 20, '\xfe'),
      "",
  };
  int i = 0;
  for (const std::string& value : values) {
    const std::string key = "/calls/value/" + std::to_string(i++);
    ASSERT_TRUE(client_->SimpleSet(key, value, 0, true).ok()) << key;
    const auto got = client_->Get(key, true);
    EXPECT_TRUE(got.first.ok()) << got.first.ToStr();
    EXPECT_EQ(got.second, Bytes(value)) << key;
  }
  // etcd's own client sees the key and value where we put them.
  EXPECT_EQ(EtcdctlValue("/calls/value/0"), "plain text");
}

TEST_F(EtcdCallsTest, ListReturnsExactlyThePrefixKeysInKeyOrder) {
  const std::vector<std::string> inside = {"/list/", "/list/a", "/list/b/c", "/list/z"};
  const std::vector<std::string> outside = {"/list", "/list0", "/lisT/a", "/list."};
  for (const char* key :
       {"/list/z", "/list0", "/list/a", "/lisT/a", "/list/b/c", "/list", "/list/", "/list."}) {
    ASSERT_TRUE(client_->SimpleSet(key, std::string("v") + key, 0, true).ok());
  }
  const auto listed = client_->List("/list/", true);
  ASSERT_TRUE(listed.first.ok()) << listed.first.ToStr();
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed.second) {
    keys.push_back(key);
    EXPECT_EQ(value, Bytes("v" + key));
  }
  EXPECT_EQ(keys, inside);

  // The ranged read itself comes back sorted by key.
  etcdserverpb::RangeResponse response;
  ASSERT_TRUE(client_->Get(response, "/list/", true, true).ok());
  ASSERT_EQ(response.kvs_size(), 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(response.kvs(k).key(), inside[k]);
}

TEST_F(EtcdCallsTest, PrefixEndingInFfBytesListsItsKeys) {
  const std::string prefix("/ff\xff", 4);
  const std::string inside1 = prefix;
  const std::string inside2 = prefix + "x";
  const std::string inside3 = prefix + "\xff";
  const std::string outside = "/fg";
  for (const std::string& key : {inside1, inside2, inside3, outside}) {
    ASSERT_TRUE(client_->SimpleSet(key, "v", 0, true).ok());
  }
  const auto listed = client_->List(prefix, true);
  ASSERT_TRUE(listed.first.ok()) << listed.first.ToStr();
  std::vector<std::string> keys;
  for (const auto& entry : listed.second) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{inside1, inside2, inside3}));

  ASSERT_TRUE(client_->SimpleRemove(prefix, true, true).ok());
  EXPECT_EQ(client_->List(prefix, true).first.code, 100);
  EXPECT_TRUE(client_->Get(outside, true).first.ok());
}

TEST_F(EtcdCallsTest, GuardedWritesNeedTheMasterKey) {
  LogCapture log(kLogInfo);
  ASSERT_TRUE(client_->Set("/calls/guarded", "first", 0).ok());
  ASSERT_TRUE(client_->SimpleSet("/calls/guarded-del", "keep", 0, true).ok());

  // Another management service took over the master key.
  ASSERT_TRUE(client_->SimpleSet(kMasterKey, "mgmt-2", 0, true).ok());
  const Status refused = client_->Set("/calls/guarded", "second", 0);
  EXPECT_EQ(refused.code, -3);
  EXPECT_EQ(refused.message, "MGMT not master");
  EXPECT_EQ(client_->Get("/calls/guarded", true).second, Bytes("first"));

  const Status removed = client_->Remove("/calls/guarded-del", false, true);
  EXPECT_EQ(removed.code, -3);
  EXPECT_TRUE(client_->Get("/calls/guarded-del", true).first.ok());

  const auto set_lines = log.LinesWith("Compare failed key=/calls/guarded");
  ASSERT_EQ(set_lines.size(), 2U);
  EXPECT_NE(set_lines[0].find(" Set:"), std::string::npos) << set_lines[0];
  EXPECT_NE(set_lines[1].find(" Remove:"), std::string::npos) << set_lines[1];
  // A refused guard is an answer, not a channel fault.
  EXPECT_FALSE(client_->chan_has_problem());

  // The unguarded forms go through, and the guard holds again once the key
  // is ours.
  EXPECT_TRUE(client_->SimpleRemove("/calls/guarded-del", false, true).ok());
  EXPECT_EQ(client_->Get("/calls/guarded-del", true).first.code, 100);
  ASSERT_TRUE(client_->SimpleSet(kMasterKey, kMasterValue, 0, true).ok());
  EXPECT_TRUE(client_->Set("/calls/guarded", "third", 0).ok());
  EXPECT_EQ(EtcdctlValue("/calls/guarded"), "third");
}

TEST_F(EtcdCallsTest, AddCreatesOnlyMissingKeys) {
  EXPECT_TRUE(client_->Add("/calls/add", "one", 0, true).ok());
  const Status again = client_->Add("/calls/add", "two", 0, true);
  EXPECT_EQ(again.code, 105);
  EXPECT_EQ(again.message, "Key already exists");
  EXPECT_EQ(client_->Get("/calls/add", true).second, Bytes("one"));
}

TEST_F(EtcdCallsTest, RemoveDeletesAKeyOrAPrefixRange) {
  for (const char* key : {"/rm/", "/rm/a", "/rm/b/c", "/rm0", "/rm.", "/rm"}) {
    ASSERT_TRUE(client_->SimpleSet(key, "v", 0, true).ok());
  }
  ASSERT_TRUE(client_->Remove("/rm", false, true).ok());
  EXPECT_EQ(client_->Get("/rm", true).first.code, 100);
  EXPECT_TRUE(client_->Get("/rm/", true).first.ok());

  ASSERT_TRUE(client_->Remove("/rm/", true, true).ok());
  for (const char* key : {"/rm/", "/rm/a", "/rm/b/c"}) {
    EXPECT_EQ(client_->Get(key, true).first.code, 100) << key;
  }
  for (const char* key : {"/rm0", "/rm."}) {
    EXPECT_TRUE(client_->Get(key, true).first.ok()) << key;
  }
}

TEST_F(EtcdCallsTest, LeasesAreGrantedKeptAliveAndCarryKeys) {
  const int64_t lease = 0x6e696d62000000LL + (getpid() & 0xffff);
  ASSERT_TRUE(client_->LeaseGrant(30, lease).ok());
  // The id is taken: etcd refuses a second grant of it.
  EXPECT_FALSE(client_->LeaseGrant(30, lease).ok());

  ASSERT_TRUE(client_->SimpleSet("/calls/leased", "v", lease, true).ok());
  std::string out;
  ASSERT_EQ(etcd_->Etcdctl({"lease", "timetolive", fmt::format("{:x}", lease), "--keys"}, &out), 0);
  EXPECT_NE(out.find("granted with TTL(30s)"), std::string::npos) << out;
  EXPECT_NE(out.find("/calls/leased"), std::string::npos) << out;

  EXPECT_TRUE(client_->LeaseKeepAlive(lease).ok());
  const Status gone = client_->LeaseKeepAlive(lease + 1);
  EXPECT_EQ(gone.code, 5);
  EXPECT_EQ(gone.message, "Lease expired");
}

// A lease id of this test run, distinct per `n`.
int64_t TestLeaseId(int n) { return 0x6e696d62000000LL + (int64_t{n} << 16) + (getpid() & 0xffff); }

TEST_F(EtcdCallsTest, KeepAliveOfAnExpiredLeaseReportsIt) {
  const int64_t lease = TestLeaseId(1);
  // etcd raises a TTL below its minimum (about two seconds) to the minimum.
  ASSERT_TRUE(client_->LeaseGrant(1, lease).ok());
  const std::string hex = fmt::format("{:x}", lease);
  std::string out;
  ASSERT_TRUE(WaitFor([&] {
    etcd_->Etcdctl({"lease", "timetolive", hex}, &out);
    return out.find("already expired") != std::string::npos;
  })) << out;
  const Status gone = client_->LeaseKeepAlive(lease);
  EXPECT_EQ(gone.ToStr(), "(5,Lease expired)");
  EXPECT_FALSE(client_->chan_has_problem());
}

TEST_F(EtcdCallsTest, LeaseAndWatchCallsNeedAGoodChannel) {
  LogCapture log(kLogInfo);
  // A client that never connected has no stubs: nothing reaches etcd.
  Client fresh(app_.get(), etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  const int64_t lease = TestLeaseId(2);
  EXPECT_EQ(fresh.LeaseGrant(30, lease).ToStr(), "(-2,Channel has problem)");
  EXPECT_EQ(fresh.LeaseKeepAlive(lease).ToStr(), "(-2,Channel has problem)");
  fresh.Watch("/calls/never", 0, false);  // returns at once
  EXPECT_EQ(log.LinesWith("Ignore lease keepalive as channel has problem").size(), 1U);

  // A channel marked broken by a failed pass refuses keep-alives until it is
  // rebuilt.
  ASSERT_TRUE(client_->LeaseGrant(30, lease).ok());
  client_->DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 3,
                       "/calls/lease", true);
  ASSERT_TRUE(client_->chan_has_problem());
  EXPECT_EQ(client_->LeaseKeepAlive(lease).ToStr(), "(-2,Channel has problem)");
  EXPECT_EQ(log.LinesWith("Ignore lease keepalive as channel has problem").size(), 2U);
  ASSERT_TRUE(client_->Init());
  EXPECT_TRUE(client_->LeaseKeepAlive(lease).ok());
}

TEST_F(EtcdCallsTest, EmptyKeyPrefixIsRefusedWithoutACall) {
  LogCapture log(kLogInfo);
  EXPECT_EQ(client_->List("", true).first.ToStr(), "(3,Empty key prefix)");
  EXPECT_EQ(client_->SimpleRemove("", true, true).code, 3);
  EXPECT_FALSE(client_->chan_has_problem());
  EXPECT_TRUE(log.LinesWith("Got rpc err").empty());
}

// One pass of attempts per code: retried codes are tried max_retry - 1
// times, each with a WARN line, and leave the channel marked broken; the
// others come back after one attempt. etcd's refusals of a request
// (INVALID_ARGUMENT, RESOURCE_EXHAUSTED) are not retried, except the
// INVALID_ARGUMENT answers that say the channel's token is missing or
// stale, which a rebuild mends.
TEST_F(EtcdCallsTest, RetrySetDecidesAttemptsAndChannelState) {
  struct Case {
    grpc::StatusCode code;
    bool retried;
    std::string text = "boom";
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, false, ""},
      {grpc::StatusCode::CANCELLED, true},
      {grpc::StatusCode::UNKNOWN, true},
      {grpc::StatusCode::INVALID_ARGUMENT, false},
      {grpc::StatusCode::INVALID_ARGUMENT, false, "etcdserver: request is too large"},
      {grpc::StatusCode::INVALID_ARGUMENT, true, "etcdserver: user name is empty"},
      {grpc::StatusCode::INVALID_ARGUMENT, true, "etcdserver: revision of auth store is old"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {grpc::StatusCode::NOT_FOUND, false},
      {grpc::StatusCode::ALREADY_EXISTS, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, false, "etcdserver: mvcc: database space exceeded"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true, "etcdserver: too many requests"},
      {grpc::StatusCode::FAILED_PRECONDITION, false},
      {grpc::StatusCode::ABORTED, true},
      {grpc::StatusCode::OUT_OF_RANGE, true},
      {grpc::StatusCode::UNIMPLEMENTED, true},
      {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::DATA_LOSS, true},
      {grpc::StatusCode::UNAUTHENTICATED, true},
  };
  const std::string leader = etcd_->Target(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("code {} {}", static_cast<int>(c.code), c.text));
    LogCapture log(kLogInfo);
    ASSERT_TRUE(client_->Init());
    int calls = 0;
    const Status status = client_->DoWithRetry(
        [&]() {
          ++calls;
          return grpc::Status(c.code, c.text);
        },
        77, "/calls/retry", true);
    EXPECT_EQ(status.code, static_cast<int>(c.code));
    EXPECT_EQ(status.message, c.text);
    EXPECT_EQ(calls, c.retried ? 2 : 1);
    EXPECT_EQ(client_->chan_has_problem(), c.retried);
    const auto warnings = log.LinesWith("Got rpc err=");
    if (c.retried) {
      ASSERT_EQ(warnings.size(), 2U);
      for (int r = 0; r < 2; ++r) {
        EXPECT_NE(warnings[r].find(fmt::format(
                      "Got rpc err=({}, {}) leader={} in_main=true line=77 key=/calls/retry "
                      "retry={} max_retry=3",
                      static_cast<int>(c.code), c.text, leader, r + 1)),
                  std::string::npos)
            << warnings[r];
      }
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  // A broken channel is rebuilt by the next call of a caller in main.
  EXPECT_TRUE(client_->Get("/calls/missing", true).first.code == 100);
  EXPECT_FALSE(client_->chan_has_problem());
}

TEST_F(EtcdCallsTest, CallerThatIsNotMasterGivesUpAtOnce) {
  app_->SetMaster(false);
  LogCapture log(kLogInfo);
  int calls = 0;
  const Status status = client_->DoWithRetry(
      [&]() {
        ++calls;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
      },
      1, "/calls/nm", false);
  EXPECT_EQ(status.ToStr(), "(-3,MGMT not master)");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(client_->chan_has_problem());

  // With the channel broken, a caller outside main that is not master does
  // not wait for the rebuild.
  client_->DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 2,
                       "/calls/nm", true);
  ASSERT_TRUE(client_->chan_has_problem());
  EXPECT_EQ(client_->Set("/calls/nm", "v", 0).ToStr(), "(-3,MGMT not master)");
  EXPECT_EQ(client_->Get("/calls/nm", false).first.code, -3);
  EXPECT_TRUE(log.LinesWith("API call sleep").empty());
}

TEST_F(EtcdCallsTest, MasterCallerWaitsForTheRebuild) {
  LogCapture log(kLogInfo);
  client_->DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 2,
                       "/calls/wait", true);
  ASSERT_TRUE(client_->chan_has_problem());

  std::atomic<bool> done{false};
  Status result(-1, "not run");
  std::thread writer([&] {
    result = client_->Set("/calls/wait", "after rebuild", 0);
    done = true;
  });
  // The writer polls the flag once a second until the channel is back.
  while (log.LinesWith("API call sleep and wait for chan refresh line=").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(done.load());
  EXPECT_NE(log.Contents().find("key=/calls/wait"), std::string::npos);
  ASSERT_TRUE(client_->Init());
  writer.join();
  EXPECT_TRUE(result.ok()) << result.ToStr();
  EXPECT_EQ(EtcdctlValue("/calls/wait"), "after rebuild");
}

TEST_F(EtcdCallsTest, WritersStoreExactlyTheGivenBytes) {
  auto holder = std::make_shared<ETCDClient>(std::make_unique<Client>(
      app_.get(), etcd_->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3));
  ASSERT_TRUE(holder->client->Init());
  const std::string zeros("a\0b\0\0c", 6);
  struct Case {
    Status (ETCDClient::*write)(const char*, long);
    const std::string* key;
    const char* data;
    long length;
  };
  const Case cases[] = {
      {&ETCDClient::WritePool, &holder->pool_key, nullptr, 0},
      {&ETCDClient::WriteMetaMirrorGroups, &holder->meta_mirror_groups_key, zeros.data(), 6},
      {&ETCDClient::WriteStorageMirrorGroups, &holder->storage_mirror_groups_key, "1A=A,B\n", 7},
      {&ETCDClient::WriteOsds, &holder->osd_map_key, "1=1A2B\nA=7\n", 5},
  };
  for (const Case& c : cases) {
    const Status status = (holder.get()->*c.write)(c.data, c.length);
    ASSERT_TRUE(status.ok()) << *c.key << " " << status.ToStr();
    const auto stored = holder->client->Get(*c.key, true);
    ASSERT_TRUE(stored.first.ok()) << *c.key << " " << stored.first.ToStr();
    EXPECT_EQ(stored.second, std::vector<char>(c.data, c.data + c.length)) << *c.key;
  }

  // A buffer that cannot hold the value is refused; the stored value stays.
  ASSERT_TRUE(holder->WritePool("kept", 4).ok());
  EXPECT_EQ(holder->WritePool(nullptr, 3).ToStr(), "(3,Invalid value buffer)");
  EXPECT_EQ(holder->WriteMetaMirrorGroups("abc", -1).ToStr(), "(3,Invalid value buffer)");
  EXPECT_EQ(holder->client->Get(holder->pool_key, true).second, Bytes("kept"));
  EXPECT_EQ(holder->client->Get(holder->meta_mirror_groups_key, true).second,
            std::vector<char>(zeros.begin(), zeros.end()));

  ASSERT_TRUE(client_->SimpleSet(kMasterKey, "mgmt-2", 0, true).ok());
  EXPECT_EQ(holder->WritePool("x", 1).code, -3);
  EXPECT_EQ(holder->client->Get(holder->pool_key, true).second, Bytes("kept"));
}

// etcd's refusals of one request against a member of its own with a small
// request size limit and space quota: each comes back at once with etcd's
// code and message, logs no retry, leaves the channel good and changes
// nothing. A guarded Set (which never rebuilds the channel itself) waiting
// for a rebuild would hang as long as the node stays master: the wait is
// bounded, and the node then gives up master so that the call returns.
TEST(EtcdRefusalTest, RefusedRequestsComeBackAtOnceAndLeaveTheChannelGood) {
  EtcdFixture::Options options;
  options.extra_args = {"--max-request-bytes=65536", "--quota-backend-bytes=262144"};
  std::string error;
  auto etcd = EtcdFixture::Start(options, &error);
  ASSERT_NE(etcd, nullptr) << error;
  EtcdTestApp app(true);
  Client client(&app, etcd->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(client.SimpleSet(kMasterKey, kMasterValue, 0, true).ok());
  ASSERT_TRUE(client.SimpleSet("/refused/k", "kept", 0, true).ok());
  const int bound_ms = 4000 + 2000 * kCallTimeoutSec;

  enum class Op { kSet, kSimpleSet, kSimpleSetNotMain, kAdd, kGetEmptyKey };
  struct Case {
    const char* name;
    Op op;
    size_t value_bytes;
    bool master;
    int code;
    const char* message;  // the start of etcd's message
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    LogCapture log(kLogInfo);
    app.SetMaster(c.master);
    const std::string value(c.value_bytes, 'r');
    const std::optional<Status> status = CallWithin<Status>(
        bound_ms,
        [&]() -> Status {
          switch (c.op) {
            case Op::kSet:
              return client.Set("/refused/k", value, 0);
            case Op::kSimpleSet:
              return client.SimpleSet("/refused/k", value, 0, true);
            case Op::kSimpleSetNotMain:
              return client.SimpleSet("/refused/k", value, 0, false);
            case Op::kAdd:
              return client.Add("/refused/new", value, 0, true);
            case Op::kGetEmptyKey:
              return client.Get("", true).first;
          }
          return Status(-1, "no call");
        },
        [&] { app.SetMaster(false); });
    ASSERT_TRUE(status.has_value()) << "the call did not return";
    EXPECT_EQ(status->code, c.code) << status->ToStr();
    EXPECT_EQ(status->message.rfind(c.message, 0), 0U) << status->ToStr();
    EXPECT_FALSE(client.chan_has_problem());
    EXPECT_TRUE(log.LinesWith("Got rpc err").empty());
    EXPECT_TRUE(log.LinesWith("API call sleep").empty());
    // A caller that is not the master reads on: the channel was not marked.
    app.SetMaster(false);
    const auto kept = client.Get("/refused/k", false);
    EXPECT_TRUE(kept.first.ok()) << kept.first.ToStr();
    EXPECT_EQ(std::string(kept.second.begin(), kept.second.end()), "kept");
    EXPECT_EQ(client.Get("/refused/new", false).first.code, 100);
    app.SetMaster(true);
  };

  // Over the request size limit: etcd's own check, and gRPC's message size
  // check in front of it for a request beyond the limit's slack.
  const char kTooLarge[] = "etcdserver: request is too large";
  const char kMessageTooLarge[] = "grpc: received message larger than max";
  const Case size_cases[] = {
      {"guarded set, too large", Op::kSet, 100 << 10, true, 3, kTooLarge},
      {"guarded set of 3 MiB", Op::kSet, 3 << 20, true, 8, kMessageTooLarge},
      {"simple set in main, too large", Op::kSimpleSet, 100 << 10, true, 3, kTooLarge},
      {"simple set in main of 3 MiB", Op::kSimpleSet, 3 << 20, true, 8, kMessageTooLarge},
      {"simple set, not master", Op::kSimpleSetNotMain, 100 << 10, false, 3, kTooLarge},
      {"add, too large", Op::kAdd, 100 << 10, true, 3, kTooLarge},
      {"get of the empty key", Op::kGetEmptyKey, 0, true, 3, "etcdserver: key is not provided"},
  };
  for (const Case& c : size_cases) run(c);

  // Over the space quota every write is refused; reads go on.
  const Status filled = FillUntilOverQuota(client, "/refused/fill/");
  ASSERT_EQ(filled.code, 8) << filled.ToStr();
  ASSERT_TRUE(client.Init());
  const char kNoSpace[] = "etcdserver: mvcc: database space exceeded";
  const Case quota_cases[] = {
      {"guarded set over quota", Op::kSet, 10, true, 8, kNoSpace},
      {"simple set in main over quota", Op::kSimpleSet, 10, true, 8, kNoSpace},
      {"simple set over quota, not master", Op::kSimpleSetNotMain, 10, false, 8, kNoSpace},
      {"add over quota", Op::kAdd, 10, true, 8, kNoSpace},
  };
  for (const Case& c : quota_cases) run(c);
}

// LeaseGrant and LeaseKeepAlive read the token that Init writes; with an
// auth-enabled etcd and rebuilds on another thread they must take the
// client's lock before they build their call. (The ThreadSanitizer build
// reports the race otherwise.) Beside them a third thread sends requests
// that etcd refuses (over its request size limit, and beyond the slack of
// gRPC's message size check in front of it): each comes back with its
// code, whether it meets a good channel or waits for (or makes) a rebuild.
TEST(EtcdAuthLeaseTest, LeaseCallsAndRefusedRequestsRunBesideRebuilds) {
  EtcdFixture::Options options;
  options.auth = true;
  options.root_password = "lease-pw";
  options.extra_args = {"--max-request-bytes=65536"};
  std::string error;
  auto etcd = EtcdFixture::Start(options, &error);
  ASSERT_NE(etcd, nullptr) << error;
  EtcdTestApp app(true, {"--etcd_user_name=root", "--etcd_user_password=lease-pw"});
  Client client(&app, etcd->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  ASSERT_TRUE(client.SimpleSet(kMasterKey, kMasterValue, 0, true).ok());
  const int64_t lease = TestLeaseId(3);
  ASSERT_TRUE(client.LeaseGrant(60, lease).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> grants{0};
  std::atomic<int> keep_alives{0};
  std::atomic<int> failures{0};
  std::atomic<int> refusals{0};
  std::atomic<int> wrong_refusals{0};
  std::thread caller([&] {
    while (!stop.load()) {
      const Status granted = client.LeaseGrant(5, 0);
      const Status kept = client.LeaseKeepAlive(lease);
      if (granted.ok()) ++grants;
      if (kept.ok()) ++keep_alives;
      // A keep-alive while the channel is marked broken is refused by
      // design; nothing else may fail.
      if (!granted.ok() || (!kept.ok() && kept.code != Status::kNetErr)) ++failures;
    }
  });
  const std::string too_large(100 << 10, 'r');
  const std::string beyond_slack(3 << 20, 'h');
  std::thread refused([&] {
    while (!stop.load()) {
      const Status guarded = client.Set("/lease/refused", too_large, 0);
      const Status simple = client.SimpleSet("/lease/refused", beyond_slack, 0, true);
      for (const Status& s : {guarded, simple}) {
        if (s.code == 3 || s.code == 8) {
          ++refusals;
        } else {
          ++wrong_refusals;
        }
      }
    }
  });
  for (int rebuild = 0; rebuild < 5; ++rebuild) {
    client.DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 4,
                       "/lease/rebuild", true);
    EXPECT_TRUE(client.Init());
    // Calls go on over the rebuilt channel with the new token.
    const int grants_before = grants.load();
    const int refusals_before = refusals.load();
    EXPECT_TRUE(WaitFor(
        [&] { return grants.load() > grants_before && refusals.load() > refusals_before + 1; },
        10000));
  }
  stop = true;
  caller.join();
  refused.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(keep_alives.load(), 0);
  EXPECT_EQ(wrong_refusals.load(), 0);
  EXPECT_GT(refusals.load(), 0);
  EXPECT_EQ(client.Get("/lease/refused", true).first.code, 100);
}

// One event as Watch prints it: three tab-started lines.
struct PrintedEvent {
  std::string key;
  std::string event_key;
  int events_size = 0;
};

// The printed events, in order; a line out of shape fails the test. Lines
// that do not start with a tab are not the watch's. `whole`: the watch has
// ended, so its last event must be whole; while it runs, an event it is
// printing is left out.
std::vector<PrintedEvent> ParseWatchOutput(const std::vector<std::string>& lines,
                                           bool whole = true) {
  std::vector<std::string> own;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '\t') own.push_back(line);
  }
  if (whole) {
    EXPECT_EQ(own.size() % 3, 0U);
  }
  std::vector<PrintedEvent> events;
  for (size_t i = 0; i + 2 < own.size(); i += 3) {
    const char* heads[] = {"\tkey: ", "\te.key: ", "\tevents_size: "};
    std::string texts[3];
    for (int k = 0; k < 3; ++k) {
      const std::string& line = own[i + k];
      EXPECT_EQ(line.rfind(heads[k], 0), 0U) << "line " << i + k << ": " << line;
      texts[k] = line.substr(std::min(line.size(), strlen(heads[k])));
    }
    events.push_back({texts[0], texts[1], atoi(texts[2].c_str())});
  }
  return events;
}

// Every response's events come as one run of groups that each name the
// run's length.
void ExpectWholeResponses(const std::vector<PrintedEvent>& events) {
  for (size_t i = 0; i < events.size();) {
    const int n = events[i].events_size;
    ASSERT_GE(n, 1);
    ASSERT_LE(i + n, events.size()) << "response cut short at event " << i;
    for (int k = 0; k < n; ++k) EXPECT_EQ(events[i + k].events_size, n) << "event " << i + k;
    i += n;
  }
}

// Watches against a member of their own: a watch ends only when its stream
// fails, here when the member is stopped.
TEST(EtcdWatchTest, EveryEventOfEveryResponseIsPrinted) {
  std::string error;
  auto etcd = EtcdFixture::Start({}, &error);
  ASSERT_NE(etcd, nullptr) << error;
  EtcdTestApp app(true);

  std::vector<std::string> written;  // keys in the order of their writes
  std::unique_ptr<Client> writer;
  auto connect_writer = [&] {
    writer = std::make_unique<Client>(&app, etcd->ClientUrls(), kMasterKey, kMasterValue,
                                      kCallTimeoutSec, 3);
    return writer->Init();
  };
  auto write = [&](const std::string& key) {
    const Status status = writer->SimpleSet(key, "v" + std::to_string(written.size()), 0, true);
    EXPECT_TRUE(status.ok()) << key << " " << status.ToStr();
    written.push_back(key);
  };
  ASSERT_TRUE(connect_writer());
  write("/w/a");
  etcdserverpb::RangeResponse first;
  ASSERT_TRUE(writer->Get(first, "/w/a", false, true).ok());
  ASSERT_EQ(first.kvs_size(), 1);
  const int32_t start_revision = static_cast<int32_t>(first.kvs(0).mod_revision());
  for (const char* key : {"/w/b", "/x/a", "/w/ab", "/w/a"}) write(key);

  struct Case {
    const char* key;
    bool prefix;
    std::vector<std::string> live;  // written while the watch runs
  };
  const Case cases[] = {
      {"/w/", true, {"/w/c", "/x/b", "/w/", "/w/a"}},
      {"/w/a", false, {"/w/ab", "/w/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto watched = [&](const std::string& key) {
      return c.prefix ? key.rfind(c.key, 0) == 0 : key == c.key;
    };
    auto expected_count = [&] {
      size_t n = 0;
      for (const std::string& key : written) n += watched(key) ? 1 : 0;
      return n;
    };
    Client client(&app, etcd->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
    ASSERT_TRUE(client.Init());
    StdoutCapture out;
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
      client.Watch(c.key, start_revision, c.prefix);
      returned = true;
    });
    auto printed = [&] { return out.Lines().size() / 3; };
    // The history from the start revision, then events as they happen.
    const size_t history = expected_count();
    EXPECT_TRUE(WaitFor([&] { return printed() >= history; })) << out.Contents();
    for (const std::string& key : c.live) write(key);
    EXPECT_TRUE(WaitFor([&] { return printed() >= expected_count(); })) << out.Contents();
    EXPECT_FALSE(returned.load());

    // A failed read ends the watch.
    etcd->Stop(0, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    watcher.join();
    EXPECT_FALSE(client.chan_has_problem());

    const std::vector<PrintedEvent> events = ParseWatchOutput(out.Lines());
    std::vector<std::string> event_keys;
    for (const PrintedEvent& e : events) {
      EXPECT_EQ(e.key, c.key);
      event_keys.push_back(e.event_key);
    }
    std::vector<std::string> expected;
    for (const std::string& key : written) {
      if (watched(key)) expected.push_back(key);
    }
    EXPECT_EQ(event_keys, expected);
    ExpectWholeResponses(events);

    ASSERT_TRUE(etcd->Restart(0, &error)) << error;
    ASSERT_TRUE(connect_writer());
  }
}

// A running watch holds off neither the marking of a failed channel nor its
// rebuild; the watch stays on the channel it was opened on and goes on
// printing. Should a call wait for the watch after all, the wait is bounded
// and stopping etcd ends the watch, and with it the wait. What the test
// sees is checked once standard output is back (test failures print there).
TEST(EtcdWatchTest, RunningWatchDoesNotHoldOffARebuild) {
  std::string error;
  auto etcd = EtcdFixture::Start({}, &error);
  ASSERT_NE(etcd, nullptr) << error;
  EtcdTestApp app(true);
  Client client(&app, etcd->ClientUrls(), kMasterKey, kMasterValue, kCallTimeoutSec, 3);
  ASSERT_TRUE(client.Init());
  const int bound_ms = 4000 + 2000 * kCallTimeoutSec;
  auto stop_etcd = [&] { etcd->Stop(0, SIGKILL); };

  bool open = false;
  std::optional<Status> failed;
  bool marked = false;
  std::optional<Status> written;
  bool rebuilt = false;
  bool printed_after = false;
  bool still_watching = false;
  std::string printed_text;
  {
    StdoutCapture out;
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
      client.Watch("/rw/", 0, true);
      returned = true;
    });
    auto printed = [&](const std::string& key) {
      // The watch prints as this reads: only the lines it has ended count.
      const std::string text = out.Contents();
      std::vector<std::string> lines;
      std::istringstream in(text.substr(0, text.rfind('\n') + 1));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      for (const PrintedEvent& e : ParseWatchOutput(lines, false)) {
        if (e.event_key == key) return true;
      }
      return false;
    };
    // The watch is open once it prints a write made after it started.
    open = WaitFor([&] {
      client.SimpleSet("/rw/open", "v", 0, true);
      return printed("/rw/open");
    });
    if (open) {
      failed = CallWithin<Status>(
          bound_ms,
          [&] {
            return client.DoWithRetry(
                [] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 6, "/rw/x",
                true);
          },
          stop_etcd);
      marked = client.chan_has_problem();
    }
    if (failed.has_value()) {
      written = CallWithin<Status>(
          bound_ms, [&] { return client.SimpleSet("/rw/after", "v", 0, true); }, stop_etcd);
      rebuilt = !client.chan_has_problem();
    }
    if (written.has_value() && written->ok()) {
      printed_after = WaitFor([&] { return printed("/rw/after"); }, bound_ms);
    }
    still_watching = !returned.load();
    printed_text = out.Contents();
    // A failed read ends the watch.
    etcd->Stop(0, SIGKILL);
    watcher.join();
  }

  ASSERT_TRUE(open) << printed_text;
  ASSERT_TRUE(failed.has_value()) << "marking the channel waited for the watch";
  EXPECT_EQ(failed->code, 14);
  EXPECT_TRUE(marked);
  ASSERT_TRUE(written.has_value()) << "the rebuild waited for the watch";
  EXPECT_TRUE(written->ok()) << written->ToStr();
  EXPECT_TRUE(rebuilt);
  EXPECT_TRUE(printed_after) << printed_text;
  EXPECT_TRUE(still_watching);
}

// A watch opened while its channel reconnects to a member that accepts and
// never speaks (here a silent listener on the port of the killed member)
// waits for the channel outside the client's lock: marking the channel
// broken and rebuilding it (which fails, as nothing answers) end within a
// short bound. gRPC gives up such a connection attempt after its connect
// timeout (20 seconds), which ends the watch, and a rebuild that waited for
// the watch after all.
TEST(EtcdWatchTest, WatchOnASilentMemberHoldsOffNoRebuild) {
  std::string error;
  auto etcd = EtcdFixture::Start({}, &error);
  ASSERT_NE(etcd, nullptr) << error;
  auto app = std::make_unique<EtcdTestApp>(true);
  auto client = std::make_unique<Client>(app.get(), etcd->ClientUrls(), kMasterKey, kMasterValue,
                                         kCallTimeoutSec, 3);
  ASSERT_TRUE(client->Init());
  etcd->Stop(0, SIGKILL);
  SilentListener silent(etcd->client_port(0));

  // The channel notices the lost connection on its own; a watch opened
  // before that fails at once and is opened again, until one makes the
  // channel connect to the listener.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher;
  for (int tries = 0; tries < 20 && silent.accepted() == 0; ++tries) {
    if (watcher.joinable()) watcher.join();
    *returned = false;
    watcher = std::thread([watching = client.get(), returned] {
      watching->Watch("/silent/", 0, true);
      *returned = true;
    });
    WaitFor([&] { return silent.accepted() > 0 || returned->load(); }, 5000);
  }
  // The watch ends at the latest when its connection attempt times out. A
  // watch that does not end keeps its client and application: they stay
  // behind for it.
  auto end_watch = [&] {
    silent.Close();
    if (WaitFor([&] { return returned->load(); }, 60000)) {
      watcher.join();
      return true;
    }
    watcher.detach();
    client.release();
    app.release();
    return false;
  };
  if (silent.accepted() == 0) {
    ASSERT_TRUE(end_watch()) << "the watch did not end";
    FAIL() << "the channel never connected to the listener";
  }

  const int bound_sec = 3 + kCallTimeoutSec * 3 / 2;
  struct Rebuild {
    std::atomic<bool> ended{false};
    Status status;
  };
  auto rebuild = std::make_shared<Rebuild>();
  const bool in_time = EndsWithin(
      std::chrono::seconds(bound_sec),
      [rebuilding = client.get(), rebuild] {
        rebuilding->DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); },
                                7, "/silent/x", true);
        rebuild->status = rebuilding->SimpleSet("/silent/k", "v", 0, true);
        rebuild->ended = true;
      },
      [&] { silent.Close(); }, std::chrono::seconds(60));
  const bool watching = !returned->load();
  if (!rebuild->ended.load()) {
    // The rebuild's thread was left behind with the client.
    silent.Close();
    watcher.detach();
    client.release();
    app.release();
    FAIL() << "the rebuild did not end";
  }
  ASSERT_TRUE(end_watch()) << "the watch did not end";
  EXPECT_TRUE(in_time) << "the rebuild waited for the watch";
  EXPECT_EQ(rebuild->status.ToStr(), "(-2,Fake network error)");
  EXPECT_TRUE(client->chan_has_problem());
  EXPECT_TRUE(watching);
}

}  // namespace
}  // namespace etcd
