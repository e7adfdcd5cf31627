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

// One event as Watch prints it: three tab-started lines.
struct PrintedEvent {
  std::string key;
  std::string event_key;
  int events_size = 0;
};

// The printed events, in order; a line out of shape fails the test. Lines
// that do not start with a tab are not the watch's.
std::vector<PrintedEvent> ParseWatchOutput(const std::vector<std::string>& lines) {
  std::vector<std::string> own;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '\t') own.push_back(line);
  }
  EXPECT_EQ(own.size() % 3, 0U);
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

}  // namespace
}  // namespace etcd
