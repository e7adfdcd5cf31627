// The chunk workers' pool: worker names and buffers, works served by the
// pool's threads, and stopping workers that wait on an empty queue.
#include "s3link/worker_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "foundation/pthread.h"
#include "foundation/work.h"
#include "net/pool_test_util.h"
#include "workqueue/multi_work_queue.h"
#include "workqueue/worker.h"

namespace {

using s3link::WorkerControl;

// What a work saw of the worker that ran it.
struct Seen {
  std::mutex mutex;
  std::multiset<std::string> names;
  std::set<unsigned int> buffer_lengths;
};

class NameWork : public Work {
 public:
  explicit NameWork(Seen& seen) : seen_(seen) {}
  void Process(char* in, unsigned int in_len, char* out, unsigned int out_len) override {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    seen_.names.insert(PThread::GetCurrentThreadName());
    if (in != nullptr) seen_.buffer_lengths.insert(in_len);
    if (out != nullptr) seen_.buffer_lengths.insert(out_len);
  }

 private:
  Seen& seen_;
};

TEST(WorkerControlTest, WorkersServeTheQueueAndStopWhenIdle) {
  pool_test::Env env;
  WorkerControl pool;
  ASSERT_NE(pool.queue, nullptr);
  pool.FillWorkerList(3);
  ASSERT_EQ(pool.workers.size(), 3u);
  std::set<std::string> expected{"s3link1", "s3link2", "s3link3"};
  std::set<std::string> names;
  for (auto const& w : pool.workers) {
    names.insert(w->GetName());
    EXPECT_EQ(w->bufin_len, 1048576u);
    EXPECT_EQ(w->bufout_len, 1048576u);
    EXPECT_EQ(w->GetID(), pthread_t{}) << "not started by FillWorkerList";
  }
  EXPECT_EQ(names, expected);

  pool.StartWorkers();
  Seen seen;
  for (int i = 0; i < 12; ++i) pool.queue->AddDirectWork(new NameWork(seen), 0xFFFFFFFFu);
  for (int spin = 0; spin < 1000; ++spin) {
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      if (seen.names.size() == 12) break;
    }
    usleep(10000);
  }
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.names.size(), 12u);
    for (auto const& n : seen.names) EXPECT_EQ(expected.count(n), 1u) << n;
    EXPECT_EQ(seen.buffer_lengths, std::set<unsigned int>{1048576u});
  }

  // Every worker now waits on the empty queue; the stop wakes and joins
  // each of them.
  pool.StopWorkers();
  for (auto const& w : pool.workers) EXPECT_TRUE(w->IsJoined());
  EXPECT_EQ(env.log.LinesWith("Start dynamic workers. workers_size=3").size(), 1u);
  EXPECT_EQ(env.log.LinesWith("Stop dynamic workers. workers_size=3").size(), 1u);
}

TEST(WorkerControlTest, StopsWorkersNeverStartedAndThoseLeftRunning) {
  pool_test::Env env;
  {
    WorkerControl pool;
    pool.FillWorkerList(2);
    pool.StopWorkers();  // nothing was started: returns at once
    for (auto const& w : pool.workers) EXPECT_TRUE(w->IsJoined());
  }
  {
    // Destroyed while its workers still wait on the queue: they are stopped
    // and joined before the queue goes.
    WorkerControl pool;
    pool.FillWorkerList(2);
    pool.StartWorkers();
  }
  EXPECT_EQ(env.log.LinesWith("Stop dynamic workers. workers_size=2").size(), 2u);
}

}  // namespace
