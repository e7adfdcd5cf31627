// Per-bucket S3 clients and the client pool without a server: endpoint
// lists, round robin, down marks and their inheritance through the shared
// ActiveMap, the transfer block, pool sharing and bookkeeping.
#include "tiering/aws_s3_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "testing/log_capture.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/aws_s3_client_pool.h"

namespace {

// Protocol 1 and uri 1 give plain HTTP without virtual addressing, as the configuration test below
// checks. The transfer block is not filled in, so clients built from this run on the constructor
// arguments unless a test sets it.
S3BucketCfg Cfg(const std::string& host, uint32_t id = 7) {
  S3BucketCfg cfg;
  cfg.id = id;
  cfg.host = host;
  cfg.bucket = "b";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access = "AK";
  cfg.secret = "SK";
  return cfg;
}

// The numbers are the fallback settings that later expectations repeat: buffer 1 << 20, 4
// connections, 1000 ms request timeout. Tests that pass one map to several clients link their down
// marks; a fresh map isolates a client.
std::shared_ptr<AwsS3Client> Client(const S3BucketCfg& cfg, std::shared_ptr<ActiveMap> map,
                                    bool use_bucket_cfg = true) {
  return std::make_shared<AwsS3Client>(cfg, 1, 1 << 20, 1, 1, 1 << 20, 1, 1, 4, 1000,
                                       use_bucket_cfg, std::move(map));
}

// Indexes and activity of `n` successive FetchNextActive calls.
std::vector<int> Rotation(AwsS3Client& client, int n, bool expect_active) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    // Reset on each pass, so a call that yields no endpoint records -1 and not the previous index.
    ClientManager* e = nullptr;
    EXPECT_EQ(client.FetchNextActive(&e), expect_active);
    out.push_back(e == nullptr ? -1 : static_cast<int>(e->index));
  }
  return out;
}

TEST(AwsS3ClientTest, EndpointListSkipsEmptyPieces) {
  auto client = Client(Cfg("a:1,,b:2"), std::make_shared<ActiveMap>());
  // ASSERT, because the lines below index both elements.
  ASSERT_EQ(client->clients.size(), 2u);
  EXPECT_EQ(client->clients[0].endpoint, "a:1");
  EXPECT_EQ(client->clients[1].endpoint, "b:2");
  // The index counts kept pieces: the empty piece between the commas uses up no number, so b:2
  // gets 1, not 2.
  EXPECT_EQ(client->clients[1].index, 1u);
  EXPECT_EQ(client->ActiveCount(), 2u);
  for (const ClientManager& e : client->clients) {
    EXPECT_TRUE(e.s3_client && e.part_put_tm && e.part_get_tm && e.sfile_put_tm && e.sfile_get_tm);
    EXPECT_EQ(e.s3_client->config().endpoint_override, e.endpoint);
  }
}

TEST(AwsS3ClientTest, RoundRobinSkipsDownEndpointsAndCyclesWhenAllAreDown) {
  auto map = std::make_shared<ActiveMap>();
  auto client = Client(Cfg("h0,h1,h2"), map);
  EXPECT_EQ(Rotation(*client, 4, true), (std::vector<int>{0, 1, 2, 0}));

  LogCapture log(kLogInfo);
  client->SetDown(&client->clients[1]);
  EXPECT_NE(log.Contents().find("Bucket stat DOWN id=1 uri=h1"), std::string::npos)
      << log.Contents();
  EXPECT_EQ(client->ActiveCount(), 2u);
  // SetDown writes through to the shared map, one bit per endpoint in index order.
  EXPECT_EQ(map->bits, (std::vector<bool>{true, false, true}));
  // The cursor stood at 1 after the four calls above.
  EXPECT_EQ(Rotation(*client, 4, true), (std::vector<int>{2, 0, 2, 0}));

  // Down again: no line, no count.
  client->SetDown(&client->clients[1]);
  // The capture spans both SetDown calls on endpoint 1, so a single line in total proves the
  // repeated one was silent.
  EXPECT_EQ(log.LinesWith("Bucket stat DOWN").size(), 1u);
  EXPECT_EQ(client->ActiveCount(), 2u);

  client->SetDown(&client->clients[0]);
  client->SetDown(&client->clients[2]);
  EXPECT_EQ(client->ActiveCount(), 0u);
  // With all endpoints down, FetchNextActive returns false but still hands one out. The result is
  // sorted because only the full cycle matters here, not where the cursor started.
  std::vector<int> all = Rotation(*client, 3, false);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2}));
}

TEST(AwsS3ClientTest, NoEndpointReportsNoneInsteadOfDividingByZero) {
  for (const char* host : {"", ",,"}) {
    auto client = Client(Cfg(host), std::make_shared<ActiveMap>());
    // A non-null marker that is never dereferenced: finding nullptr afterwards proves that
    // FetchNextActive itself cleared the output.
    ClientManager* e = reinterpret_cast<ClientManager*>(1);
    EXPECT_FALSE(client->FetchNextActive(&e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(client->ActiveCount(), 0u);
  }
}

TEST(AwsS3ClientTest, DownMarksAreInheritedOnlyForTheSameEndpointList) {
  auto map = std::make_shared<ActiveMap>();
  auto first = Client(Cfg("h0,h1,h2"), map);
  first->SetDown(&first->clients[1]);

  // Secret and version differ while the host string stays the same, so the new client must start
  // with h1 already down.
  S3BucketCfg changed = Cfg("h0,h1,h2");
  changed.secret = "other";
  changed.ver = 2;
  auto same_hosts = Client(changed, map);
  EXPECT_FALSE(same_hosts->clients[1].active);
  EXPECT_TRUE(same_hosts->clients[0].active);
  EXPECT_EQ(same_hosts->ActiveCount(), 2u);

  // h1 is still listed, but the host list is compared as a whole. One changed host therefore drops
  // every mark and rewrites the map's hosts and bits.
  auto new_hosts = Client(Cfg("h0,h1,h3"), map);
  EXPECT_EQ(new_hosts->ActiveCount(), 3u);
  EXPECT_EQ(map->hosts, "h0,h1,h3");
  EXPECT_EQ(map->bits, (std::vector<bool>{true, true, true}));
}

TEST(AwsS3ClientTest, TransferBlockAppliesOnlyWhenAllowedAndValid) {
  S3BucketCfg cfg = Cfg("h0");
  cfg.is_valid = true;
  // These sizes and the executor and connection counts checked below differ from the fallbacks in
  // Client, so each expectation shows which source was used.
  cfg.buffer_size = 3 << 20;
  cfg.sfile_buffer_size = 2 << 20;
  cfg.part_put_executor_nr = 2;
  cfg.part_get_executor_nr = 3;
  cfg.sfile_put_executor_nr = 1;
  cfg.sfile_get_executor_nr = 1;
  cfg.file_executor_nr = 2;
  cfg.client_max_connections = 9;
  struct Case {
    bool use_bucket_cfg;
    bool valid;
    uint64_t buffer;
    // Matches the part put and get counts added together: 2 + 3 = 5 from the bucket block, 1 + 1 =
    // 2 from the fallbacks.
    uint32_t part_threads;
    unsigned connections;
  } cases[] = {
      {true, true, 3 << 20, 5, 9},
      {false, true, 1 << 20, 2, 4},
      {true, false, 1 << 20, 2, 4},
  };
  for (const Case& c : cases) {
    cfg.is_valid = c.valid;
    auto client = Client(cfg, std::make_shared<ActiveMap>(), c.use_bucket_cfg);
    EXPECT_EQ(client->buffer_size, c.buffer);
    EXPECT_EQ(client->part_executor->threads(), c.part_threads);
    EXPECT_EQ(client->clients[0].s3_client->config().max_connections, c.connections);
    EXPECT_EQ(client->clients[0].part_put_tm->config().buffer_size, c.buffer);
  }
}

TEST(AwsS3ClientTest, ConfigurationFollowsProtocolUriAndRegion) {
  S3BucketCfg cfg = Cfg("h0");
  cfg.token = "TOKEN";
  auto plain = Client(cfg, std::make_shared<ActiveMap>());
  const s3::ClientConfiguration& c = plain->clients[0].s3_client->config();
  EXPECT_EQ(c.scheme, s3::Scheme::kHttp);
  EXPECT_FALSE(c.use_virtual_addressing);
  // No region was set in cfg, so this is the default.
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.connect_timeout_ms, 5000);
  EXPECT_EQ(c.request_timeout_ms, 1000);

  cfg.protocol = 0;
  cfg.uri = 0;
  cfg.region = "eu-west-3";
  auto tls = Client(cfg, std::make_shared<ActiveMap>());
  const s3::ClientConfiguration& t = tls->clients[0].s3_client->config();
  EXPECT_EQ(t.scheme, s3::Scheme::kHttps);
  EXPECT_TRUE(t.use_virtual_addressing);
  EXPECT_EQ(t.region, "eu-west-3");
  EXPECT_TRUE(t.verify_ssl);
}

TEST(AwsS3ClientPoolTest, EqualConfigurationsShareOneClient) {
  AwsS3ClientPool pool(aws_io_test::SmallPoolSettings());
  S3BucketCfg cfg = Cfg("h0,h1");
  // With create=false an unknown configuration yields null and leaves the pool empty.
  EXPECT_EQ(pool.Reference(cfg, false), nullptr);
  EXPECT_EQ(pool.size(), 0u);

  auto a = pool.Reference(cfg, true);
  S3BucketCfg state_only = cfg;
  // State and type take no part in the comparison, so this copy must find the client already
  // pooled.
  state_only.state = 1;
  state_only.type = 9;
  auto b = pool.Reference(state_only, true);
  // Without this check, two null results would pass as equal below.
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pool.RefCount(cfg), 2u);
  pool.Release(cfg, true);
  pool.Release(cfg, true);
  // The pool counts Reference and Release calls, not shared_ptr holders: a and b are still alive
  // here. At zero the client stays pooled.
  EXPECT_EQ(pool.RefCount(cfg), 0u);
  EXPECT_EQ(pool.size(), 1u);
  // Known now: create=false finds it and counts it.
  EXPECT_EQ(pool.Reference(cfg, false), a);
  EXPECT_EQ(pool.RefCount(cfg), 1u);
}

TEST(AwsS3ClientPoolTest, VersionChangeGetsANewClientWithTheSameEndpointState) {
  AwsS3ClientPool pool(aws_io_test::SmallPoolSettings());
  S3BucketCfg cfg = Cfg("h0,h1");
  auto old_client = pool.Reference(cfg, true);
  // Marked before the newer client exists, so that client can only learn of it from the map the
  // pool keeps for bucket id 7.
  old_client->SetDown(&old_client->clients[0]);

  S3BucketCfg newer = cfg;
  newer.ver = 5;
  auto new_client = pool.Reference(newer, true);
  EXPECT_NE(new_client, old_client);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_FALSE(new_client->clients[0].active);
  EXPECT_EQ(new_client->ActiveCount(), 1u);
  EXPECT_EQ(pool.active_map(7)->bits, (std::vector<bool>{false, true}));
  // The old client stays pooled.
  EXPECT_EQ(pool.Reference(cfg, false), old_client);
}

TEST(AwsS3ClientPoolTest, ReleaseOfAnUnknownConfigurationWarnsWithMaskedCredentials) {
  AwsS3ClientPool pool(aws_io_test::SmallPoolSettings());
  S3BucketCfg cfg = Cfg("h0");
  cfg.token = "TOK";
  LogCapture log(kLogWarn);
  pool.Release(cfg, true);
  const std::string text = log.Contents();
  EXPECT_NE(text.find("Failed to find aws s3 client. bucket_cfg="), std::string::npos) << text;
  EXPECT_NE(text.find("access=*** secret=*** token=***"), std::string::npos) << text;
  // The search is case-sensitive, so the field names "secret" and "token" in the line do not
  // match; only the leaked values would.
  EXPECT_EQ(text.find("SK"), std::string::npos);
  EXPECT_EQ(text.find("TOK"), std::string::npos);
}

TEST(AwsS3ClientPoolTest, BeyondTheReportedSizeEveryReferenceIsLoggedAndServed) {
  AwsS3ClientPoolSettings s = aws_io_test::SmallPoolSettings();
  AwsS3ClientPool pool(s);
  // The bound is inclusive, and distinct ids keep the configurations from sharing a client, so the
  // pool ends up one past kReportedSize.
  for (uint32_t i = 0; i <= AwsS3ClientPool::kReportedSize; ++i) {
    ASSERT_TRUE(pool.Reference(Cfg("", 1000 + i), true));
  }
  // Started after the filling loop, so only the two calls below are captured.
  LogCapture log(kLogInfo);
  EXPECT_TRUE(pool.Reference(Cfg("", 5), true));
  // Already pooled by the call above, yet logged again. The size is taken before any insertion:
  // 257 on the first call, 258 on this one.
  EXPECT_TRUE(pool.Reference(Cfg("", 5), true));
  const std::string text = log.Contents();
  size_t first = text.find("Pool size reach max size. size=257");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Pool size reach max size. size=258", first), std::string::npos) << text;
}

}  // namespace
