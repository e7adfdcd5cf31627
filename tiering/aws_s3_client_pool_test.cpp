// The client pool across changes of a bucket's record: only the newest
// configuration of a bucket id keeps a client (and its executor threads)
// once no operation holds an older one; an operation that holds an older
// client finishes on it; other bucket ids and the endpoint state stay; and
// a freed client ends outside the pool's mutex.
#include "tiering/aws_s3_client_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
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

size_t ClientThreads(const AwsS3ClientPool& pool) {
  return pool.file_executor_nr + pool.sfile_put_executor_nr + pool.sfile_get_executor_nr +
         pool.part_put_executor_nr + pool.part_get_executor_nr;
}

// Each object operation references its configuration and releases it; the
// record of bucket 7 changes 16 times meanwhile, at the default thread
// counts (100 executor threads a client).
TEST(AwsS3ClientPoolVersionsTest, OnlyTheNewestVersionOfABucketKeepsAClient) {
  AwsS3ClientPool pool;
  const size_t per_client = ClientThreads(pool);
  ASSERT_EQ(per_client, 100u);

  // Another bucket, used once: it stays at 0 references. Counted from
  // here, after the first threads of the process were started (a runtime
  // may add a thread of its own then).
  auto other = pool.Reference(Version(1, 8), true);
  pool.Release(Version(1, 8), true);
  const size_t with_other = ProcessThreads();
  ASSERT_GT(with_other, per_client);

  std::shared_ptr<ActiveMap> map;
  std::shared_ptr<AwsS3Client> newest;
  for (uint32_t ver = 1; ver <= 16; ++ver) {
    newest = pool.Reference(Version(ver), true);
    ASSERT_TRUE(newest);
    if (ver == 1) {
      map = pool.active_map(7);
      newest->SetDown(&newest->clients[1]);
    }
    pool.Release(Version(ver), true);
    EXPECT_EQ(pool.size(), 2u) << "ver=" << ver;
    EXPECT_EQ(ProcessThreads(), with_other + per_client) << "ver=" << ver;
  }
  // The newest client stays at 0 references, the endpoint state of the id
  // stays the same object (with the down mark found by version 1), and the
  // other bucket keeps its client.
  EXPECT_EQ(pool.RefCount(Version(16)), 0u);
  EXPECT_EQ(pool.active_map(7), map);
  EXPECT_EQ(newest->ActiveCount(), 1u);
  EXPECT_EQ(pool.Reference(Version(16), false), newest);
  pool.Release(Version(16), false);
  EXPECT_EQ(pool.Reference(Version(1, 8), false), other);
  pool.Release(Version(1, 8), false);

  // An operation that still carries an old record gets a client of its
  // own, which goes at its release; the newest one is untouched.
  auto late = pool.Reference(Version(3), true);
  ASSERT_TRUE(late);
  EXPECT_NE(late, newest);
  EXPECT_EQ(pool.size(), 3u);
  std::weak_ptr<AwsS3Client> late_gone = late;
  late.reset();
  pool.Release(Version(3), true);
  EXPECT_TRUE(late_gone.expired());
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.Reference(Version(16), false), newest);
  pool.Release(Version(16), false);

  other.reset();
  newest.reset();
  EXPECT_EQ(ProcessThreads(), with_other + per_client);
}

// A download on version 1 runs (slowed down by the server) while version 2
// of the record is built and used: it finishes on version 1, whose client
// and executors end when the download lets it go.
TEST(AwsS3ClientPoolVersionsTest, AnOperationOnAnOlderVersionFinishesOnIt) {
  std::string error;
  std::unique_ptr<S3Stub> stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  aws_io_test::Harness h;
  constexpr uint64_t kSingle = 64 * 1024;
  h.Build(stub->endpoint(), kSingle, 1 << 20, kSingle);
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
    bool held_until_newer;  // still referenced when version 2 is built
  };
  for (const Case c :
       {Case{"freed at the build of version 2", false}, Case{"freed at its last release", true}}) {
    SCOPED_TRACE(c.name);
    // Kept alive by whoever ends last: a failing case leaves threads behind.
    auto pool = std::make_shared<AwsS3ClientPool>();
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
      pool->Release(Version(2), true);
      if (c.held_until_newer) pool->Release(Version(1), true);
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

}  // namespace
