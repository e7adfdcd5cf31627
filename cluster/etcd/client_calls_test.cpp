// The key-value, lease and retry calls of etcd::Client against a real
// one-member etcd.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/etcd_test_util.h"
#include "foundation/logger.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

namespace etcd {
namespace {

const char kMasterKey[] = "/test/master";
const char kMasterValue[] = "mgmt-1";

class EtcdCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    etcd_ = EtcdFixture::Start({}, &error).release();
    ASSERT_NE(etcd_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    app_ = std::make_unique<EtcdTestApp>(true);
    client_ = std::make_unique<Client>(app_.get(), etcd_->ClientUrls(), kMasterKey, kMasterValue,
                                       2, 3);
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

  static EtcdFixture* etcd_;
  std::unique_ptr<EtcdTestApp> app_;
  std::unique_ptr<Client> client_;
};

EtcdFixture* EtcdCallsTest::etcd_ = nullptr;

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
  for (const char* key : {"/list/z", "/list0", "/list/a", "/lisT/a", "/list/b/c", "/list",
                                 "/list/", "/list."}) {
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
  ASSERT_EQ(etcd_->Etcdctl({"lease", "timetolive", fmt::format("{:x}", lease), "--keys"}, &out),
            0);
  EXPECT_NE(out.find("granted with TTL(30s)"), std::string::npos) << out;
  EXPECT_NE(out.find("/calls/leased"), std::string::npos) << out;

  EXPECT_TRUE(client_->LeaseKeepAlive(lease).ok());
  const Status gone = client_->LeaseKeepAlive(lease + 1);
  EXPECT_EQ(gone.code, 5);
  EXPECT_EQ(gone.message, "Lease expired");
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
// others come back after one attempt.
TEST_F(EtcdCallsTest, RetrySetDecidesAttemptsAndChannelState) {
  struct Case {
    grpc::StatusCode code;
    bool retried;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, false},
      {grpc::StatusCode::CANCELLED, true},
      {grpc::StatusCode::UNKNOWN, true},
      {grpc::StatusCode::INVALID_ARGUMENT, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {grpc::StatusCode::NOT_FOUND, false},
      {grpc::StatusCode::ALREADY_EXISTS, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true},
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
    LogCapture log(kLogInfo);
    ASSERT_TRUE(client_->Init());
    int calls = 0;
    const std::string text = c.code == grpc::StatusCode::OK ? "" : "boom";
    const Status status = client_->DoWithRetry(
        [&]() {
          ++calls;
          return grpc::Status(c.code, text);
        },
        77, "/calls/retry", true);
    EXPECT_EQ(status.code, static_cast<int>(c.code));
    EXPECT_EQ(status.message, text);
    EXPECT_EQ(calls, c.retried ? 2 : 1) << "code " << c.code;
    EXPECT_EQ(client_->chan_has_problem(), c.retried) << "code " << c.code;
    const auto warnings = log.LinesWith("Got rpc err=");
    if (c.retried) {
      ASSERT_EQ(warnings.size(), 2U) << "code " << c.code;
      for (int r = 0; r < 2; ++r) {
        EXPECT_NE(warnings[r].find(fmt::format(
                      "Got rpc err=({}, boom) leader={} in_main=true line=77 key=/calls/retry "
                      "retry={} max_retry=3",
                      static_cast<int>(c.code), leader, r + 1)),
                  std::string::npos)
            << warnings[r];
      }
    } else {
      EXPECT_TRUE(warnings.empty()) << "code " << c.code;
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
      app_.get(), etcd_->ClientUrls(), kMasterKey, kMasterValue, 2, 3));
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

  ASSERT_TRUE(client_->SimpleSet(kMasterKey, "mgmt-2", 0, true).ok());
  EXPECT_EQ(holder->WritePool("x", 1).code, -3);
  EXPECT_TRUE(holder->client->Get(holder->pool_key, true).second.empty());
}

}  // namespace
}  // namespace etcd
