#include "tiering/s3/pooled_thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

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

// Starts threads as std::thread does until thread `fails_at` (from 0),
// which cannot start; counts the threads that returned from their run.
struct FailingStart {
  size_t fails_at;
  std::shared_ptr<std::atomic<size_t>> started = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> ended = std::make_shared<std::atomic<size_t>>(0);

  std::thread operator()(std::function<void()> run) const {
    if (*started == fails_at) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start");
    }
    ++*started;
    return std::thread([run = std::move(run), ended = ended] {
      run();
      ++*ended;
    });
  }
};

// A thread that cannot start ends the construction: the threads started
// before it have been stopped and joined when the error comes, and the
// error says which thread it was.
TEST(PooledThreadExecutor, AThreadThatCannotStartStopsTheOthers) {
  for (const size_t fails_at : {0u, 1u, 3u}) {
    SCOPED_TRACE("fails_at=" + std::to_string(fails_at));
    FailingStart start{fails_at};
    try {
      PooledThreadExecutor executor(4, start, "part executor");
      ADD_FAILURE() << "the executor was built";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
      EXPECT_NE(std::string(e.what()).find("part executor thread " + std::to_string(fails_at + 1) +
                                           " of 4 could not start"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(*start.started, fails_at);
    EXPECT_EQ(*start.ended, fails_at);
  }
}

// The same start that lets every thread start gives a working executor.
TEST(PooledThreadExecutor, AStartOfAllThreadsRunsTasks) {
  FailingStart start{5};
  std::atomic<int> ran{0};
  {
    PooledThreadExecutor executor(4, start);
    EXPECT_EQ(executor.threads(), 4u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(executor.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(*start.started, 4u);
  EXPECT_EQ(*start.ended, 4u);
}

}  // namespace
}  // namespace s3
