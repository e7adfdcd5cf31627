// The client pool across changes of a bucket's record: operations that still
// carry an older version of the record share that version's client while
// they keep using it; once an older version has gone unused for the pool's
// while, only the newest configuration of a bucket id keeps a client (and
// its executor threads); a client still referenced is never freed; other
// bucket ids and the endpoint state stay; and a freed client ends outside
// the pool's mutex.
#include "tiering/aws_s3_client_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "testing/log_capture.h"
#include "testing/s3/s3_stub.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_io.h"

namespace {

S3BucketCfg Version(uint32_t ver, uint32_t id = 7) {
  S3BucketCfg cfg;
  cfg.id = id;
  cfg.host = "h0,h1";
  cfg.bucket = "b";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access = "AK";
  cfg.secret = "SK";
  cfg.ver = ver;
  return cfg;
}

// Version `ver` of bucket 5 on the stub at `ep`.
S3BucketCfg StubVersion(const S3TestEndpoint& ep, uint32_t ver) {
  return aws_io_test::EndpointCfg(ep, ep.HostPort(), 5, ver, "bkt");
}

tiering::Status Head(tiering::AwsIO& io) {
  tiering::Context ctx;
  ctx.s3_key = "k";
  return io.HeadObject(ctx, false);
}

// The threads of this process.
size_t ProcessThreads() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

using aws_io_test::ClientThreads;

// Clients built and not yet freed since `before` was counted, by their
// executor threads: other threads that come and go (a test server's, the
// sanitizer's) stay far below a client's count.
size_t ClientsByThreads(const AwsS3ClientPool& pool, size_t before) {
  return (ProcessThreads() - before) / ClientThreads(pool);
}

// Makes `client` look unused for longer than the pool's while, as if that
// time had passed; the pool sees it at its next Reference or Release.
void AgePastTheWhile(const AwsS3ClientPool& pool, const std::weak_ptr<AwsS3Client>& client) {
  std::shared_ptr<AwsS3Client> c = client.lock();
  ASSERT_TRUE(c);
  c->last_use.MoveBackMS(static_cast<long>(pool.superseded_idle_ms) + 1);
}

// Each object operation references its configuration and releases it; the
// record of bucket 7 changes 16 times meanwhile, at the default thread
// counts (100 executor threads a client). A version stays pooled after the
// next one is built until it has gone unused for the pool's while.
TEST(AwsS3ClientPoolVersionsTest, OnlyTheNewestVersionOfABucketKeepsAClient) {
  const size_t before = ProcessThreads();
  ASSERT_GT(before, 0u);
  AwsS3ClientPool pool;
  ASSERT_EQ(ClientThreads(pool), 100u);

  // Another bucket, used once: it stays at 0 references.
  auto other = pool.Reference(Version(1, 8), true);
  pool.Release(Version(1, 8), true);

  std::shared_ptr<ActiveMap> map;
  std::shared_ptr<AwsS3Client> newest;
  for (uint32_t ver = 1; ver <= 16; ++ver) {
    SCOPED_TRACE("ver=" + std::to_string(ver));
    // Aged in the round before, the version before that goes now.
    std::weak_ptr<AwsS3Client> previous = newest;
    newest = pool.Reference(Version(ver), true);
    ASSERT_TRUE(newest);
    if (ver == 1) {
      map = pool.active_map(7);
      newest->SetDown(&newest->clients[1]);
    }
    pool.Release(Version(ver), true);
    // The version before was used a moment ago: it stays.
    const size_t bucket_clients = ver == 1 ? 1 : 2;
    EXPECT_EQ(pool.size(), 1 + bucket_clients);
    EXPECT_EQ(ClientsByThreads(pool, before), 1 + bucket_clients);
    if (ver > 1) AgePastTheWhile(pool, previous);
  }
  // Version 15, aged, goes at the next call; the newest client stays at 0
  // references, even unused for longer than the while, the endpoint state
  // of the id stays the same object (with the down mark found by version
  // 1), and the other bucket keeps its client.
  AgePastTheWhile(pool, newest);
  EXPECT_EQ(pool.Reference(Version(16), false), newest);
  pool.Release(Version(16), false);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(ClientsByThreads(pool, before), 2u);
  EXPECT_EQ(pool.RefCount(Version(16)), 0u);
  EXPECT_EQ(pool.active_map(7), map);
  EXPECT_EQ(newest->ActiveCount(), 1u);
  EXPECT_EQ(pool.Reference(Version(1, 8), false), other);
  pool.Release(Version(1, 8), false);

  // Operations that still carry an old record, after its client went: the
  // first builds a client, which stays after its release and serves the
  // next one; unused for the while, it goes at the next call and the
  // newest is untouched.
  auto late = pool.Reference(Version(3), true);
  ASSERT_TRUE(late);
  EXPECT_NE(late, newest);
  std::weak_ptr<AwsS3Client> late_gone = late;
  late.reset();
  pool.Release(Version(3), true);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.Reference(Version(3), true), late_gone.lock());
  pool.Release(Version(3), true);
  AgePastTheWhile(pool, late_gone);
  EXPECT_EQ(pool.Reference(Version(16), false), newest);
  pool.Release(Version(16), false);
  EXPECT_TRUE(late_gone.expired());
  EXPECT_EQ(pool.size(), 2u);

  other.reset();
  newest.reset();
  EXPECT_EQ(ClientsByThreads(pool, before), 2u);
}

// Of the superseded clients of a bucket id with no reference the pool keeps
// the two used last; every other goes at once when nothing references it,
// else at its last release. Each case is a run of References ('+'),
// Releases ('-') and Releases without a stamp ('_', no use) of versions of
// bucket 7, with the versions whose client is pooled after each step. Bucket 8, whose version 1
// is superseded by version 2 before each case, keeps both clients
// throughout.
TEST(AwsS3ClientPoolVersionsTest, TwoSupersededClientsAreKeptPerBucket) {
  struct Step {
    char op;
    uint32_t ver;
    std::vector<uint32_t> pooled;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"versions one after another keep the newest and the two before",
       {{'+', 1, {1}},
        {'-', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 4, {2, 3, 4}},
        {'-', 4, {2, 3, 4}},
        {'+', 5, {3, 4, 5}}}},
      {"runs on two older records, taking turns while the newest is pooled, keep their clients",
       {{'+', 1, {1}},
        {'-', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 1, {1, 2, 3}},
        {'-', 1, {1, 2, 3}},
        {'+', 2, {1, 2, 3}},
        {'-', 2, {1, 2, 3}},
        {'+', 1, {1, 2, 3}},
        {'-', 1, {1, 2, 3}},
        {'+', 2, {1, 2, 3}},
        {'-', 2, {1, 2, 3}}}},
      {"an older record used again takes the place of the kept one used first",
       {{'+', 1, {1}},
        {'-', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 4, {2, 3, 4}},
        {'-', 4, {2, 3, 4}},
        {'+', 1, {1, 2, 3, 4}},
        {'-', 1, {1, 3, 4}}}},
      {"a superseded client still referenced stays, and is kept at its release",
       {{'+', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 4, {1, 2, 3, 4}},
        {'-', 4, {1, 2, 3, 4}},
        {'-', 1, {1, 3, 4}}}},
      {"released without a use, a client used before the two kept goes at once",
       {{'+', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 4, {1, 2, 3, 4}},
        {'-', 4, {1, 2, 3, 4}},
        {'_', 1, {2, 3, 4}}}},
      {"released without a use while a slot is free, a client is kept by its last use",
       {{'+', 1, {1}},
        {'+', 2, {1, 2}},
        {'-', 2, {1, 2}},
        {'+', 3, {1, 2, 3}},
        {'_', 1, {1, 2, 3}},
        {'+', 1, {1, 2, 3}},
        {'_', 1, {1, 2, 3}},
        {'-', 3, {1, 2, 3}},
        {'+', 4, {1, 3, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AwsS3ClientPool pool(aws_io_test::SmallPoolSettings());
    std::weak_ptr<AwsS3Client> other[2];
    for (uint32_t ver : {1u, 2u}) {
      other[ver - 1] = pool.Reference(Version(ver, 8), true);
      pool.Release(Version(ver, 8), true);
    }
    std::vector<std::weak_ptr<AwsS3Client>> clients(8);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step.op + std::to_string(step.ver));
      if (step.op == '+') {
        std::shared_ptr<AwsS3Client> client = pool.Reference(Version(step.ver), true);
        ASSERT_TRUE(client);
        clients[step.ver] = client;
      } else {
        pool.Release(Version(step.ver), step.op == '-');
      }
      // The pool's pointer is the only one.
      std::vector<uint32_t> pooled;
      for (uint32_t ver = 1; ver < clients.size(); ++ver) {
        if (!clients[ver].expired()) pooled.push_back(ver);
      }
      EXPECT_EQ(pooled, step.pooled);
      EXPECT_EQ(pool.size(), step.pooled.size() + 2);
    }
    EXPECT_FALSE(other[0].expired());
    EXPECT_FALSE(other[1].expired());
  }
}

// Each call reads the time of the kept client whose while ends first. When
// that one is referenced again or goes, the kept client of another bucket
// takes its place, and goes once its own while has passed.
TEST(AwsS3ClientPoolVersionsTest, EveryKeptClientGoesAfterItsWhile) {
  AwsS3ClientPool pool(aws_io_test::SmallPoolSettings());
  // Version 1 of `id` used, then superseded by version 2: kept, unused.
  const auto kept = [&](uint32_t id) {
    std::weak_ptr<AwsS3Client> v1 = pool.Reference(Version(1, id), true);
    pool.Release(Version(1, id), true);
    pool.Reference(Version(2, id), true);
    pool.Release(Version(2, id), true);
    return v1;
  };
  const auto any_call = [&] {
    ASSERT_TRUE(pool.Reference(Version(1, 99), true));
    pool.Release(Version(1, 99), true);
  };

  // Referenced again, the first to fall due is no longer unused: the
  // other one still goes after its while, the referenced one stays.
  std::weak_ptr<AwsS3Client> first = kept(7);
  std::weak_ptr<AwsS3Client> second = kept(8);
  AgePastTheWhile(pool, second);
  AgePastTheWhile(pool, first);
  std::shared_ptr<AwsS3Client> held = pool.Reference(Version(1, 7), true);
  any_call();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(first.expired());
  // Released, its while starts again.
  held.reset();
  pool.Release(Version(1, 7), true);
  any_call();
  EXPECT_FALSE(first.expired());
  AgePastTheWhile(pool, first);
  any_call();
  EXPECT_TRUE(first.expired());

  // Gone because two other versions of its bucket were used after it: the
  // kept client of the other bucket still goes after its while.
  first = kept(17);
  second = kept(18);
  std::weak_ptr<AwsS3Client> replacing = pool.Reference(Version(2, 17), true);
  pool.Release(Version(2, 17), true);
  for (uint32_t ver : {3u, 4u}) {
    pool.Reference(Version(ver, 17), true);
    pool.Release(Version(ver, 17), true);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());
  EXPECT_FALSE(replacing.expired());
  AgePastTheWhile(pool, second);
  any_call();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(replacing.expired());
  // Buckets 7, 8 and 18: version 2; 17: versions 2 to 4; 99: version 1.
  EXPECT_EQ(pool.size(), 7u);
}

// An import run copies its bucket's record at its start: once the record
// has changed, every operation of the run carries the older version. 1000
// HEADs on version 1 after version 2 is built run on one client of version
// 1 (the default thread counts: 100 executor threads a client) that stays
// until it has gone unused for the pool's while, then goes at the next
// operation of the bucket.
TEST(AwsS3ClientPoolVersionsTest, OperationsOnASupersededVersionShareOneClient) {
  std::string error;
  std::unique_ptr<S3Stub> stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  stub->PutObject("bkt", "k", "x");
  const size_t before = ProcessThreads();
  AwsS3ClientPool pool;
  ASSERT_EQ(ClientThreads(pool), 100u);

  const S3BucketCfg v1 = StubVersion(stub->endpoint(), 1);
  const S3BucketCfg v2 = StubVersion(stub->endpoint(), 2);
  auto io1 = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, &pool));
  auto io2 = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, &pool));
  io1->bucket_cfg = v1;
  io2->bucket_cfg = v2;

  ASSERT_EQ(Head(*io1), tiering::Status::Ok);
  std::weak_ptr<AwsS3Client> v1_client = pool.Reference(v1, false);
  pool.Release(v1, false);
  ASSERT_EQ(Head(*io2), tiering::Status::Ok);
  ASSERT_EQ(ClientsByThreads(pool, before), 2u);

  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Head(*io1), tiering::Status::Ok) << "operation " << i;
  }
  // One client served them all and is still pooled: no operation built a
  // client of its own, and none was freed.
  EXPECT_FALSE(v1_client.expired());
  EXPECT_EQ(pool.Reference(v1, false), v1_client.lock());
  pool.Release(v1, false);
  EXPECT_EQ(pool.RefCount(v1), 0u);
  EXPECT_EQ(ClientsByThreads(pool, before), 2u);

  // Operations on version 2 within the while leave it; the first one after
  // it frees it.
  ASSERT_EQ(Head(*io2), tiering::Status::Ok);
  EXPECT_FALSE(v1_client.expired());
  AgePastTheWhile(pool, v1_client);
  ASSERT_EQ(Head(*io2), tiering::Status::Ok);
  EXPECT_TRUE(v1_client.expired());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(ClientsByThreads(pool, before), 1u);
  EXPECT_EQ(pool.Reference(v1, false), nullptr);
}

// One bucket's record changes every 10 ms while four threads HEAD its newest
// version and one the version before it, at the default thread counts (100
// executor threads a client); each version is used before the next one
// comes. Once they stop, the pool keeps the newest client and the two
// superseded ones used last: every other version's client has gone with its
// last release, however many versions there were.
TEST(AwsS3ClientPoolVersionsTest, ARecordChangingFastKeepsFewClients) {
  std::string error;
  std::unique_ptr<S3Stub> stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  stub->PutObject("bkt", "k", "x");
  for (const uint32_t versions : {16u, 100u}) {
    SCOPED_TRACE("versions=" + std::to_string(versions));
    const size_t before = ProcessThreads();
    AwsS3ClientPool pool;
    ASSERT_EQ(ClientThreads(pool), 100u);
    std::atomic<uint32_t> newest{1};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    // The highest version a HEAD has finished on, by the distance behind
    // the newest that its thread keeps.
    std::atomic<uint32_t> reached[2] = {0, 0};
    const auto heads = [&](uint32_t behind) {
      auto io = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, &pool));
      while (!stop) {
        const uint32_t ver = newest;
        if (ver <= behind) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        io->bucket_cfg = StubVersion(stub->endpoint(), ver - behind);
        if (Head(*io) != tiering::Status::Ok) ++failed;
        uint32_t seen = reached[behind];
        while (seen < ver - behind && !reached[behind].compare_exchange_weak(seen, ver - behind)) {
        }
      }
    };
    const auto used = [&](uint32_t ver) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((reached[0] < ver || reached[1] < ver - 1) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return reached[0] >= ver && reached[1] >= ver - 1;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(heads, 0);
    threads.emplace_back(heads, 1);
    bool all_used = true;
    for (uint32_t ver = 2; ver <= versions && all_used; ++ver) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      newest = ver;
      all_used = used(ver);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(all_used) << "the versions were not all used; newest=" << newest;
    EXPECT_EQ(failed, 0);
    EXPECT_LE(pool.size(), 3u);
    EXPECT_LE(ClientsByThreads(pool, before), 3u);
    // The newest version keeps its client.
    EXPECT_TRUE(pool.Reference(StubVersion(stub->endpoint(), versions), false));
    pool.Release(StubVersion(stub->endpoint(), versions), false);
  }
}

// A superseded client that an operation holds stays however long it is
// held; released, it stays for the while after that release and goes at
// the first Reference or Release after it (the while is real time here).
TEST(AwsS3ClientPoolVersionsTest, ASupersededClientStillReferencedIsNeverFreed) {
  AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
  settings.superseded_idle_ms = 300;
  AwsS3ClientPool pool(settings);
  const auto past_the_while = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.superseded_idle_ms + 50));
  };

  std::shared_ptr<AwsS3Client> held = pool.Reference(Version(1), true);
  std::weak_ptr<AwsS3Client> held_gone = held;
  std::weak_ptr<s3::PooledThreadExecutor> executor = held->part_executor;
  held.reset();  // the pool's pointer is the only one; the reference counts
  std::shared_ptr<AwsS3Client> v2 = pool.Reference(Version(2), true);
  pool.Release(Version(2), true);
  // An operation on version 2 and one on another bucket.
  const auto others_used = [&] {
    ASSERT_EQ(pool.Reference(Version(2), true), v2);
    pool.Release(Version(2), true);
    ASSERT_TRUE(pool.Reference(Version(3, 8), true));
    pool.Release(Version(3, 8), true);
  };
  for (int round = 0; round < 3; ++round) {
    past_the_while();
    others_used();
  }
  EXPECT_FALSE(held_gone.expired());
  EXPECT_FALSE(executor.expired());
  EXPECT_EQ(pool.RefCount(Version(1)), 1u);
  EXPECT_EQ(pool.size(), 3u);

  pool.Release(Version(1), true);
  others_used();  // within the while of that release
  EXPECT_FALSE(held_gone.expired());
  past_the_while();
  others_used();
  EXPECT_TRUE(held_gone.expired());
  EXPECT_TRUE(executor.expired());
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.RefCount(Version(2)), 0u);
}

// A run whose one operation on version 1 outlasts the while (a large
// transfer) while a run on version 2 has ended keeps its client when that
// operation ends, though version 2's goes then; the next version built
// leaves it pooled beside the one it supersedes (the while is real time).
TEST(AwsS3ClientPoolVersionsTest, AnOperationThatOutlastsTheWhileKeepsItsClient) {
  AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
  settings.superseded_idle_ms = 200;
  AwsS3ClientPool pool(settings);
  ASSERT_TRUE(pool.Reference(Version(3), true));
  pool.Release(Version(3), true);

  std::weak_ptr<AwsS3Client> v1 = pool.Reference(Version(1), true);
  std::weak_ptr<AwsS3Client> v2 = pool.Reference(Version(2), true);
  pool.Release(Version(2), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.superseded_idle_ms + 50));
  pool.Release(Version(1), true);
  EXPECT_FALSE(v1.expired());
  EXPECT_TRUE(v2.expired());
  // Operations on the newest go on meanwhile.
  std::weak_ptr<AwsS3Client> v3 = pool.Reference(Version(3), true);
  pool.Release(Version(3), true);
  ASSERT_TRUE(pool.Reference(Version(5), true));
  pool.Release(Version(5), true);
  EXPECT_FALSE(v1.expired());
  EXPECT_FALSE(v3.expired());
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.Reference(Version(1), true), v1.lock());
  pool.Release(Version(1), true);
}

// A download on version 1 runs (slowed down by the server) while version 2
// of the record is built and used: it finishes on version 1, whose client
// and executors end once it has gone unused for the pool's while (0 here:
// when the download lets it go).
TEST(AwsS3ClientPoolVersionsTest, AnOperationOnAnOlderVersionFinishesOnIt) {
  std::string error;
  std::unique_ptr<S3Stub> stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  aws_io_test::Harness h;
  constexpr uint64_t kSingle = 64 * 1024;
  h.Build(stub->endpoint(), kSingle, 1 << 20, kSingle, {}, 2, 0);
  config_test::TempDir dir;
  const std::string data = s3_test::Payload(4 * kSingle, 3);
  stub->PutObject("bkt", "slow", data);
  stub->PutObject("bkt", "fast", "x");
  stub->AddFault(S3Stub::Fault::Delay(1000).On("GET", "slow").Times(-1));

  S3BucketCfg v1 = h.Cfg(stub->endpoint().HostPort());
  S3BucketCfg v2 = v1;
  v2.ver = v1.ver + 1;
  auto io1 = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, h.pool.get()));
  auto io2 = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, h.pool.get()));
  io1->bucket_cfg = v1;
  io2->bucket_cfg = v2;

  tiering::Context slow;
  slow.s3_key = "slow";
  slow.local_file = dir.Path("slow");
  std::future<tiering::Status> download =
      std::async(std::launch::async, [&] { return io1->GetObject(slow); });
  // Wait until the download is under way on version 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.pool->RefCount(v1) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.pool->RefCount(v1), 1u);
  std::weak_ptr<AwsS3Client> old_client = h.pool->Reference(v1, false);
  h.pool->Release(v1, false);
  std::weak_ptr<s3::PooledThreadExecutor> old_executor = old_client.lock()->sfile_executor;

  tiering::Context fast;
  fast.s3_key = "fast";
  ASSERT_EQ(io2->HeadObject(fast, false), tiering::Status::Ok);
  EXPECT_EQ(h.pool->size(), 2u);
  EXPECT_FALSE(old_client.expired());
  ASSERT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the download ended before version 2 was built";

  ASSERT_EQ(download.get(), tiering::Status::Ok);
  EXPECT_TRUE(config_test::ReadFile(slow.local_file) == data);
  EXPECT_TRUE(old_client.expired());
  EXPECT_TRUE(old_executor.expired());  // its destructor joined the threads
  EXPECT_EQ(h.pool->size(), 1u);
  EXPECT_EQ(h.pool->Reference(v1, false), nullptr);
  ASSERT_TRUE(h.pool->Reference(v2, false));
  h.pool->Release(v2, false);
}

// Freeing a client joins its executor threads, which first run the tasks
// still queued. A task of the freed client that asks the pool something
// once the client's end has begun only gets its answer when that end does
// not hold the pool's mutex; otherwise the two wait for each other.
TEST(AwsS3ClientPoolVersionsTest, AFreedClientEndsOutsideThePoolMutex) {
  struct Case {
    const char* name;
    uint32_t idle_ms;       // the pool's while
    bool held_until_newer;  // still referenced when version 2 is built
  };
  for (const Case c : {Case{"freed at the build of version 2", 0, false},
                       Case{"freed at its last release", 0, true},
                       Case{"freed at a later release once unused for the while", 200, false}}) {
    SCOPED_TRACE(c.name);
    AwsS3ClientPoolSettings small = aws_io_test::SmallPoolSettings();
    small.superseded_idle_ms = c.idle_ms;
    // Kept alive by whoever ends last: a failing case leaves threads behind.
    auto pool = std::make_shared<AwsS3ClientPool>(small);
    struct Flags {
      std::atomic<bool> ending{false};
      std::atomic<bool> answered{false};
      std::atomic<bool> give_up{false};
    };
    auto flags = std::make_shared<Flags>();

    std::shared_ptr<AwsS3Client> v1 = pool->Reference(Version(1), true);
    s3::PooledThreadExecutor* executor = v1->part_executor.get();
    ASSERT_TRUE(executor->Submit([executor, pool, flags] {
      // The executor refuses new tasks once its destructor has begun.
      while (executor->Submit([] {}) && !flags->give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      flags->ending = true;
      (void)pool->size();
      flags->answered = true;
    }));
    v1.reset();  // the pool's pointer is the last one
    if (!c.held_until_newer) pool->Release(Version(1), true);

    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread changer([pool, c, done] {
      pool->Reference(Version(2), true);
      if (c.held_until_newer) pool->Release(Version(1), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.idle_ms == 0 ? 0 : c.idle_ms + 30));
      pool->Release(Version(2), true);
      done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the freed client and the pool wait for each other: ending=" << flags->ending
                    << " answered=" << flags->answered;
      flags->give_up = true;
      changer.detach();
      continue;
    }
    changer.join();
    EXPECT_TRUE(flags->ending);
    EXPECT_TRUE(flags->answered);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->Reference(Version(1), false), nullptr);
  }
}

// A client whose third executor thread cannot start fails the operation
// that asked for it, not the process: the Reference logs which bucket,
// record and executor, pools nothing and leaves no thread behind, and the
// HEAD that asked answers S3RetryLater, as does a multipart create, which
// leaves its id as it was. Within the back-off that follows, operations
// answer so at once, with no build and no log line. Once it has passed,
// every start allowed, the next operation builds the client once and is
// served; so is the one after it.
TEST(AwsS3ClientPoolVersionsTest, AClientThatCannotStartFailsOnlyItsOperation) {
  std::string error;
  std::unique_ptr<S3Stub> stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  stub->PutObject("bkt", "k", "x");
  aws_io_test::ThreadStarts starts;
  *starts.refused_from = 3;  // the file executor's one, then the small-file one's first two
  aws_io_test::ManualClock clock;
  const size_t before = ProcessThreads();
  AwsS3ClientPool pool(aws_io_test::SmallPoolSettings(), {}, starts, clock);
  const size_t client_threads = ClientThreads(pool);
  ASSERT_EQ(client_threads, 5u);
  auto io = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, &pool));
  io->bucket_cfg = StubVersion(stub->endpoint(), 4);

  LogCapture log(kLogDbg);
  EXPECT_EQ(Head(*io), tiering::Status::S3RetryLater);
  const std::vector<std::string> failed = log.LinesWith("Failed to build aws s3 client.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("bucket_id=5 ver=4 err=small-file executor thread 2 of 2 could not "
                           "start"),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(failed[0].ends_with(" backoff_ms=1000")) << failed[0];
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.RefCount(io->bucket_cfg), 0u);
  EXPECT_EQ(pool.Reference(io->bucket_cfg, false), nullptr);
  EXPECT_EQ(ClientsByThreads(pool, before), 0u);
  EXPECT_EQ(*starts.started, 3);
  // Nothing was taken, so nothing is given back.
  EXPECT_TRUE(log.LinesWith("Failed to find aws s3 client.").empty());

  *starts.refused = false;
  clock.Advance(AwsS3ClientPool::kBuildBackoffMs - 1);
  std::string upload_id = "before";
  EXPECT_EQ(io->CreateMultipartUploadID(io->bucket_cfg, "k", upload_id),
            tiering::Status::S3RetryLater);
  EXPECT_EQ(upload_id, "before");
  EXPECT_EQ(Head(*io), tiering::Status::S3RetryLater);
  EXPECT_EQ(*starts.started, 3);
  EXPECT_TRUE(stub->Requests().empty());

  clock.Advance(1);
  EXPECT_EQ(Head(*io), tiering::Status::Ok);
  EXPECT_EQ(Head(*io), tiering::Status::Ok);
  EXPECT_EQ(*starts.started, 3 + static_cast<int>(client_threads));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.RefCount(io->bucket_cfg), 0u);
  EXPECT_EQ(log.LinesWith("Failed to build aws s3 client.").size(), 1u);
  EXPECT_EQ(io->CreateMultipartUploadID(io->bucket_cfg, "k", upload_id), tiering::Status::Ok);
  EXPECT_NE(upload_id, "before");
}

// A Release without its Reference finds a count of 0: it logs so and
// changes nothing. The newest client's next Reference counts 1, so a later
// supersede leaves it with its holder; a superseded kept client keeps its
// place and its while (its Release stamps nothing), and goes when that
// while ends.
TEST(AwsS3ClientPoolVersionsTest, AReleaseWithoutItsReferenceChangesNothing) {
  AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
  settings.superseded_idle_ms = 0;
  AwsS3ClientPool pool(settings);
  LogCapture log(kLogDbg);
  ASSERT_TRUE(pool.Reference(Version(1), true));
  pool.Release(Version(1), true);
  pool.Release(Version(1), true);
  EXPECT_EQ(pool.RefCount(Version(1)), 0u);
  const std::vector<std::string> warned =
      log.LinesWith("Failed to release unreferenced aws s3 client. bucket_cfg=");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("[WARN]"), std::string::npos) << warned[0];
  EXPECT_EQ(warned[0].find("SK"), std::string::npos) << warned[0];

  std::shared_ptr<AwsS3Client> held = pool.Reference(Version(1), true);
  ASSERT_TRUE(held);
  EXPECT_EQ(pool.RefCount(Version(1)), 1u);
  // Version 1 superseded, two more versions used after it: still its
  // holder's, and pooled.
  for (uint32_t ver : {2u, 3u, 4u}) {
    ASSERT_TRUE(pool.Reference(Version(ver), true));
    pool.Release(Version(ver), true);
  }
  EXPECT_EQ(pool.Reference(Version(1), false), held);
  pool.Release(Version(1), false);
  EXPECT_EQ(pool.RefCount(Version(1)), 1u);
  pool.Release(Version(1), true);

  // Version 3, superseded by 4, is kept unused; a while of an hour.
  AwsS3ClientPoolSettings hour = settings;
  hour.superseded_idle_ms = 3600 * 1000;
  AwsS3ClientPool kept_pool(hour);
  std::weak_ptr<AwsS3Client> kept = kept_pool.Reference(Version(3), true);
  kept_pool.Release(Version(3), true);
  ASSERT_TRUE(kept_pool.Reference(Version(4), true));
  kept_pool.Release(Version(4), true);
  AgePastTheWhile(kept_pool, kept);
  kept_pool.Release(Version(3), true);
  EXPECT_EQ(kept_pool.RefCount(Version(3)), 0u);
  EXPECT_FALSE(kept.expired());  // the unreferenced Release dropped nothing either
  ASSERT_TRUE(kept_pool.Reference(Version(1, 8), true));
  kept_pool.Release(Version(1, 8), true);
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(kept_pool.size(), 2u);
}

// ---- builds outside the mutex, and the back-off of failed ones ----

// Thread starts through `starts` that hold the `hold_at`-th start (counted
// from 1 over this seam's starts; 0: none) until Let(): a build made slow
// for as long as a test wants. Copies share the state.
struct HeldStarts {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int hold_at = 0;
    int seen = 0;
    bool reached = false;
    bool let = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  aws_io_test::ThreadStarts starts;

  std::thread operator()(std::function<void()> run) const {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (++state->seen == state->hold_at) {
        state->reached = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->let; });
      }
    }
    return starts(std::move(run));
  }
  void HoldAt(int n) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->hold_at = state->seen + n;
  }
  // Whether the held start was reached within a bound.
  bool Reached() const {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->reached; });
  }
  void Let() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->let = true;
    state->changed.notify_all();
  }
};

// A pool of small clients (5 executor threads each) over held thread
// starts and a clock that moves when the test says.
class PoolBuildTest : public ::testing::Test {
 protected:
  PoolBuildTest() : pool_(aws_io_test::SmallPoolSettings(), {}, held_, clock_) {}
  ~PoolBuildTest() override { held_.Let(); }

  // Waits (bounded) for `f`; false, and the held start let go so that
  // nothing stays blocked, when it does not come.
  template <typename T>
  bool Ready(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    held_.Let();
    return false;
  }
  // Waits (bounded) until `n` callers wait for the build of `cfg`; on a
  // thread of its own, so that a pool whose mutex the held build keeps
  // fails the test instead of hanging it.
  bool Waiting(const S3BucketCfg& cfg, size_t n) {
    auto polled = std::async(std::launch::async, [this, cfg, n] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (pool_.BuildWaiters(cfg) != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return pool_.BuildWaiters(cfg) == n;
    });
    return Ready(polled) && polled.get();
  }
  size_t BuildErrors(const LogCapture& log) const {
    return log.LinesWith("Failed to build aws s3 client.").size();
  }

  HeldStarts held_;
  aws_io_test::ManualClock clock_;
  AwsS3ClientPool pool_;
};

// While the build of bucket 2's client is held at its third thread start,
// calls on another bucket go on: a Reference and Release of bucket 1's
// pooled client, the build of a new bucket 3, and a Reference without
// `create` of bucket 2 itself, which answers null at once.
TEST_F(PoolBuildTest, ASlowBuildHoldsUpNoOtherBucket) {
  std::shared_ptr<AwsS3Client> one = pool_.Reference(Version(1, 1), true);
  ASSERT_TRUE(one);
  pool_.Release(Version(1, 1), true);
  held_.HoldAt(3);
  auto slow = std::async(std::launch::async, [&] { return pool_.Reference(Version(1, 2), true); });
  ASSERT_TRUE(held_.Reached());

  auto others = std::async(std::launch::async, [&] {
    std::shared_ptr<AwsS3Client> again = pool_.Reference(Version(1, 1), true);
    pool_.Release(Version(1, 1), true);
    std::shared_ptr<AwsS3Client> three = pool_.Reference(Version(1, 3), true);
    pool_.Release(Version(1, 3), true);
    std::shared_ptr<AwsS3Client> none = pool_.Reference(Version(1, 2), false);
    return again == one && three != nullptr && none == nullptr;
  });
  ASSERT_TRUE(Ready(others)) << "a call on another bucket waited for bucket 2's build";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(pool_.size(), 2u);

  held_.Let();
  ASSERT_TRUE(Ready(slow));
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(pool_.RefCount(Version(1, 2)), 1u);
  EXPECT_EQ(pool_.size(), 3u);
}

// Callers of a configuration whose build is in flight wait for that one
// build: they get its client, each counted, when it succeeds, and null, at
// once, when it throws; they never build one of their own.
TEST_F(PoolBuildTest, CallersOfANewConfigurationWaitForItsOneBuild) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the build throws" : "the build succeeds");
    const S3BucketCfg cfg = Version(fails ? 2 : 1, 2);
    LogCapture log(kLogDbg);
    const int started = *held_.starts.started;
    held_.HoldAt(1);
    // Every start after the held one fails.
    *held_.starts.refused_from = fails ? started + 2 : 0;
    const auto call = [&] { return pool_.Reference(cfg, true); };
    auto builder = std::async(std::launch::async, call);
    ASSERT_TRUE(held_.Reached());
    auto second = std::async(std::launch::async, call);
    auto third = std::async(std::launch::async, call);
    ASSERT_TRUE(Waiting(cfg, 2)) << "waiters=" << pool_.BuildWaiters(cfg);
    held_.Let();
    ASSERT_TRUE(Ready(builder));
    ASSERT_TRUE(Ready(second)) << "a waiter was never woken";
    ASSERT_TRUE(Ready(third)) << "a waiter was never woken";
    const std::shared_ptr<AwsS3Client> got[] = {builder.get(), second.get(), third.get()};
    EXPECT_EQ(pool_.BuildWaiters(cfg), 0u);
    if (fails) {
      for (const auto& c : got) EXPECT_EQ(c, nullptr);
      EXPECT_EQ(*held_.starts.started - started, 2);
      EXPECT_EQ(BuildErrors(log), 1u);
      EXPECT_EQ(pool_.RefCount(cfg), 0u);
      EXPECT_EQ(pool_.Reference(cfg, true), nullptr);  // in its back-off
    } else {
      ASSERT_TRUE(got[0]);
      EXPECT_EQ(got[1], got[0]);
      EXPECT_EQ(got[2], got[0]);
      EXPECT_EQ(*held_.starts.started - started, static_cast<int>(ClientThreads(pool_)));
      EXPECT_EQ(BuildErrors(log), 0u);
      EXPECT_EQ(pool_.RefCount(cfg), 3u);
      for (int i = 0; i < 3; ++i) pool_.Release(cfg, true);
      EXPECT_EQ(pool_.RefCount(cfg), 0u);
    }
    // Reset the seam for the next case.
    std::lock_guard<std::mutex> lock(held_.state->mutex);
    held_.state->reached = held_.state->let = false;
  }
}

// A build that does not end within the request timeout fails its waiters'
// operations alone: they get null, uncounted, and one WARN each; the
// builder's client, once it comes, is pooled with the builder's reference
// only and serves the next call.
TEST_F(PoolBuildTest, AWaiterGivesUpOnABuildThatDoesNotEnd) {
  AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
  settings.client_request_timeout_ms = 50;
  AwsS3ClientPool pool(settings, {}, held_, clock_);
  const S3BucketCfg cfg = Version(1, 2);
  LogCapture log(kLogDbg);
  held_.HoldAt(1);
  auto builder = std::async(std::launch::async, [&] { return pool.Reference(cfg, true); });
  ASSERT_TRUE(held_.Reached());
  auto waiter = std::async(std::launch::async, [&] { return pool.Reference(cfg, true); });
  ASSERT_TRUE(Ready(waiter)) << "a waiter waited past its timeout";
  EXPECT_EQ(waiter.get(), nullptr);
  EXPECT_EQ(pool.BuildWaiters(cfg), 0u);
  EXPECT_EQ(
      log.LinesWith("Gave up waiting for the build of an aws s3 client. bucket_id=2 ver=1").size(),
      1u);
  EXPECT_EQ(builder.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  held_.Let();
  ASSERT_TRUE(Ready(builder));
  const std::shared_ptr<AwsS3Client> built = builder.get();
  ASSERT_TRUE(built);
  EXPECT_EQ(pool.RefCount(cfg), 1u);
  EXPECT_EQ(pool.Reference(cfg, true), built);
  EXPECT_EQ(pool.RefCount(cfg), 2u);
  pool.Release(cfg, true);
  pool.Release(cfg, true);
  EXPECT_EQ(pool.RefCount(cfg), 0u);
  EXPECT_TRUE(log.LinesWith("Failed to build aws s3 client.").empty());
}

// A configuration whose builds keep failing is built again only when its
// back-off has passed: 1 s, doubling to at most 30 s, one ERR per build
// naming the back-off it starts, and null at once from every call between.
// Once the starts are allowed again, the call at the back-off's end builds
// the client.
TEST_F(PoolBuildTest, FailedBuildsBackOffThenSucceed) {
  *held_.starts.refused_from = 1;
  LogCapture log(kLogDbg);
  const S3BucketCfg cfg = Version(1, 2);
  // Milliseconds after the first failure at which a build is due, and the
  // back-off it starts.
  const std::vector<std::pair<uint64_t, uint64_t>> due = {
      {0, 1000},      {1000, 2000},   {3000, 4000},   {7000, 8000},
      {15000, 16000}, {31000, 30000}, {61000, 30000}, {91000, 30000}};
  const uint64_t start = clock_();
  for (size_t i = 0; i < due.size(); ++i) {
    SCOPED_TRACE("build " + std::to_string(i + 1));
    *clock_.ms = start + due[i].first;
    const int started = *held_.starts.started;
    EXPECT_EQ(pool_.Reference(cfg, true), nullptr);
    EXPECT_EQ(*held_.starts.started - started, 1) << "no build at the back-off's end";
    const std::vector<std::string> errors = log.LinesWith("Failed to build aws s3 client.");
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_NE(errors.back().find("backoff_ms=" + std::to_string(due[i].second)), std::string::npos)
        << errors.back();
    // Till the back-off's last millisecond: no build, no log line.
    for (const uint64_t later : {uint64_t{0}, due[i].second / 2, due[i].second - 1}) {
      *clock_.ms = start + due[i].first + later;
      EXPECT_EQ(pool_.Reference(cfg, true), nullptr);
    }
    EXPECT_EQ(*held_.starts.started - started, 1) << "a build within the back-off";
    EXPECT_EQ(BuildErrors(log), i + 1);
  }
  *held_.starts.refused = false;
  *clock_.ms = start + 121000 - 1;
  EXPECT_EQ(pool_.Reference(cfg, true), nullptr);
  *clock_.ms = start + 121000;
  std::shared_ptr<AwsS3Client> client = pool_.Reference(cfg, true);
  ASSERT_TRUE(client);
  EXPECT_EQ(pool_.Reference(cfg, true), client);
  EXPECT_EQ(pool_.RefCount(cfg), 2u);
  EXPECT_EQ(BuildErrors(log), due.size());
}

// A build of a higher `ver` of the bucket id ends the back-off of the lower
// ones at once; a lower `ver`'s build, another bucket's, or another
// configuration of the same `ver` leaves it.
TEST_F(PoolBuildTest, ANewVersionEndsTheBackOff) {
  *held_.starts.refused_from = 1;
  const S3BucketCfg v2 = Version(2, 2);
  ASSERT_EQ(pool_.Reference(v2, true), nullptr);
  *held_.starts.refused = false;
  S3BucketCfg v2_other_secret = v2;
  v2_other_secret.secret = "SK2";
  EXPECT_TRUE(pool_.Reference(Version(1, 2), true));
  EXPECT_TRUE(pool_.Reference(Version(5, 3), true));
  EXPECT_TRUE(pool_.Reference(v2_other_secret, true));
  EXPECT_EQ(pool_.Reference(v2, true), nullptr);
  EXPECT_TRUE(pool_.Reference(Version(3, 2), true));
  std::shared_ptr<AwsS3Client> old = pool_.Reference(v2, true);
  ASSERT_TRUE(old);
  EXPECT_EQ(pool_.RefCount(v2), 1u);
}

// Configurations that failed once each and are not called again are
// forgotten a while after their back-off ended, at the next failed build of
// their bucket; one that is called again at its back-off's end keeps
// doubling.
TEST_F(PoolBuildTest, BackOffsNobodyCallsAgainAreForgotten) {
  *held_.starts.refused_from = 1;
  LogCapture log(kLogDbg);
  const auto with_secret = [](int i) {
    S3BucketCfg cfg = Version(1, 2);
    cfg.secret = "SK" + std::to_string(i);
    return cfg;
  };
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pool_.Reference(with_secret(i), true), nullptr);
  EXPECT_EQ(pool_.BuildFailures(2), 100u);

  const S3BucketCfg again = Version(1, 3);
  S3BucketCfg other = again;
  other.secret = "SK-other";
  EXPECT_EQ(pool_.Reference(again, true), nullptr);  // 1 s
  clock_.Advance(1000);
  EXPECT_EQ(pool_.Reference(again, true), nullptr);  // 2 s
  clock_.Advance(1500);
  EXPECT_EQ(pool_.Reference(other, true), nullptr);  // `again` is in its back-off still
  clock_.Advance(500);
  EXPECT_EQ(pool_.Reference(again, true), nullptr);  // 4 s
  EXPECT_EQ(pool_.BuildFailures(3), 2u);
  EXPECT_NE(log.LinesWith("Failed to build aws s3 client.").back().find("backoff_ms=4000"),
            std::string::npos);

  clock_.Advance(AwsS3ClientPool::kBuildBackoffMaxMs + 1000);
  EXPECT_EQ(pool_.BuildFailures(2), 100u);  // nothing of bucket 2 failed since
  EXPECT_EQ(pool_.Reference(with_secret(100), true), nullptr);
  EXPECT_EQ(pool_.BuildFailures(2), 1u);
}

// Bucket 2's builds fail at their first thread start while 8 threads call
// bucket 2 over and over and another thread calls bucket 1: in rounds of
// calls 500 ms apart on the pool's clock, over 5 s, bucket 2 is built 3
// times (at 0, 1 s and 3 s), with one ERR each, and every call of bucket 1
// gets its client.
TEST_F(PoolBuildTest, FailingBuildsOfOneBucketAreFewAndCostOthersNothing) {
  std::shared_ptr<AwsS3Client> one = pool_.Reference(Version(1, 1), true);
  ASSERT_TRUE(one);
  pool_.Release(Version(1, 1), true);
  const int started = *held_.starts.started;
  *held_.starts.refused_from = started + 1;
  LogCapture log(kLogDbg);
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  constexpr int kCalls = 50;
  std::barrier round_start(kThreads + 2);
  std::barrier round_end(kThreads + 2);
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        round_start.arrive_and_wait();
        for (int i = 0; i < kCalls; ++i) {
          if (pool_.Reference(Version(1, 2), true)) ++served;
        }
        round_end.arrive_and_wait();
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      round_start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        if (pool_.Reference(Version(1, 1), true) != one) ++wrong;
        pool_.Release(Version(1, 1), true);
      }
      round_end.arrive_and_wait();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    clock_.Advance(500);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(served, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(*held_.starts.started - started, 3);
  EXPECT_EQ(BuildErrors(log), 3u);
  EXPECT_EQ(pool_.RefCount(Version(1, 1)), 0u);
  EXPECT_EQ(pool_.size(), 1u);
}

}  // namespace
