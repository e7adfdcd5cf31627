#include "tiering/s3/pooled_thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace s3 {
namespace {

// Four tasks that each wait for all four to have started finish only when
// four threads run them at once.
TEST(PooledThreadExecutor, RunsTasksOnAllItsThreads) {
  PooledThreadExecutor executor(4);
  EXPECT_EQ(executor.threads(), 4u);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(executor.Submit([&] {
      std::unique_lock<std::mutex> lock(m);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 4; })) ++finished;
      cv.notify_all();
    }));
  }
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 4; }));
  EXPECT_EQ(PooledThreadExecutor(0).threads(), 1u);
}

// The destructor runs what is still queued; tasks submitted while it drains
// are refused.
TEST(PooledThreadExecutor, DestructorDrainsTheQueue) {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  {
    auto executor = std::make_unique<PooledThreadExecutor>(1);
    PooledThreadExecutor* e = executor.get();
    for (int i = 0; i < 50; ++i) {
      executor->Submit([&, e, i] {
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++ran;
        if (i == 49 && !e->Submit([&] { ++ran; })) ++refused;
      });
    }
    executor.reset();
  }
  EXPECT_EQ(ran, 50);
  EXPECT_EQ(refused, 1);
}

// A task that throws has failed alone: the thread goes on with the next.
TEST(PooledThreadExecutor, ThrowingTasksDoNotEndTheThread) {
  std::atomic<int> ran{0};
  {
    PooledThreadExecutor executor(1);
    ASSERT_TRUE(executor.Submit([] { throw std::bad_alloc(); }));
    ASSERT_TRUE(executor.Submit([] { throw 7; }));
    ASSERT_TRUE(executor.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace s3
