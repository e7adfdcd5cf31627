// One S3 client shared by many threads: requests beyond the connection pool
// wait for a free connection and every one completes with its own data.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/s3/s3_stub.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/s3_client_test_util.h"

namespace s3 {
namespace {

TEST(S3ClientThreads, ManyThreadsShareASmallConnectionPool) {
  std::string error;
  auto stub = S3Stub::Start(&error);
  ASSERT_TRUE(stub) << error;
  // Two connections serve eight threads, so requests have to queue for a free one.
  auto client = s3_test::ClientFor(stub->endpoint(), {.max_connections = 2},
                                   std::make_shared<s3_test::PauseLog>());
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; everything else is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Size and seed tie the data to its key: thread 3 in round 7 writes 1007 bytes from seed
        // 307. Rounds stay below 100, so no two writes share a seed.
        std::string data = s3_test::Payload(1000 + static_cast<size_t>(i), t * 100 + i);
        if (!client->PutObject({"b", key, {}, "", "", s3_test::Body(data)}).IsSuccess()) {
          ++failures;
          // Reading a key that was not stored would count the same round twice.
          continue;
        }
        std::string buf(data.size(), '\0');
        auto sink = std::make_shared<BufferSink>(buf.data(), buf.size());
        GetObjectOutcome got = client->GetObject({"b", key, "", sink});
        if (!got.IsSuccess() || buf != data) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread and round has its own key, so 160 must remain.
  EXPECT_EQ(stub->Keys("b").size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace s3
