#include "workqueue/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/common_config.h"
#include "foundation/logger.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "workqueue/multi_work_queue.h"
#include "workqueue/work_queue_test_util.h"

// An allocation that cannot be served returns its error, as the system
// allocator does, instead of ending the test program with a sanitizer report;
// the failed-buffer test below depends on it. Settings in ASAN_OPTIONS or
// TSAN_OPTIONS still come on top.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using testing::HasSubstr;
using work_test::Gate;
using work_test::Journal;
using work_test::TagWork;

constexpr unsigned int kArg = 4294967295u;

template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class WorkerTest : public testing::Test {
 protected:
  WorkerTest() : queue_(3, 1000) {
    app_.config = &config_;
    app_.MakeCurrent();
    config_.queue_threshold_ms.InitStr("700", true, nullptr);
    config_.calc_threshold_ms.InitStr("2500", true, nullptr);
  }
  ~WorkerTest() override { StopAll(); }

  Worker* AddWorker(QueueWorkType type, const std::string& name) {
    workers_.push_back(std::make_unique<Worker>(name, &queue_, type));
    return workers_.back().get();
  }
  void StartAll() {
    for (auto& w : workers_) w->Start();
  }
  // Waits until every started worker has registered its WorkInfo.
  void WaitRegistered() {
    WaitUntil([&] { return app_.work_info_list().size() >= workers_.size(); });
  }
  // The owner's stop: SelfTerminate on each, one DummyWork each, join each.
  // `timed_dummies` false keeps the DummyWorks out of the slow-work log.
  void StopAll(bool timed_dummies = true) {
    StopAllWaking([timed_dummies] {
      auto* dummy = new DummyWork();
      dummy->timing = timed_dummies;
      return dummy;
    });
  }
  // The owner's stop with the works that `wake` makes as the wake-up works.
  void StopAllWaking(const std::function<Work*()>& wake) {
    for (auto& w : workers_) w->SelfTerminate();
    for (size_t i = 0; i < workers_.size(); ++i) queue_.AddDirectWork(wake(), kArg);
    for (auto& w : workers_) w->Join();
    workers_.clear();
  }
  size_t Processed() {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    return journal_.entries.size();
  }
  std::string Lists() {
    std::string indirect, direct, keys;
    queue_.ConvertStatsToStr(indirect, direct, keys);
    return indirect + "|" + direct;
  }
  std::string Keys() {
    std::string indirect, direct, keys;
    queue_.ConvertStatsToStr(indirect, direct, keys);
    return keys;
  }

  ICommonConfig config_;
  TestApp app_;
  Journal journal_;
  MultiWorkQueue queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(WorkerTest, AllWorkerTakesIndirectAndDirectInTurn) {
  for (int i = 0; i < 3; ++i) {
    queue_.AddDirectWork(new TagWork(&journal_, "D" + std::to_string(i)), kArg);
    queue_.AddIndirectWork(new TagWork(&journal_, "I" + std::to_string(i)), kArg);
  }
  AddWorker(QueueWorkType::All, "all-1");
  StartAll();
  WaitUntil([&] { return Processed() == 6; });
  StopAll();
  EXPECT_EQ(journal_.Tags(), (std::vector<std::string>{"I0", "D0", "I1", "D1", "I2", "D2"}));
  EXPECT_EQ(journal_.deleted, 6);
  EXPECT_TRUE(app_.module_failures().empty());
}

TEST_F(WorkerTest, DirectOnlyWorkersNeverTakeIndirectWorks) {
  for (int i = 0; i < 4; ++i) queue_.AddIndirectWork(new TagWork(&journal_, "I"), kArg);
  AddWorker(QueueWorkType::Direct, "direct-1");
  AddWorker(QueueWorkType::Direct, "direct-2");
  StartAll();
  WaitRegistered();
  for (int i = 0; i < 6; ++i) queue_.AddDirectWork(new TagWork(&journal_, "D"), kArg);
  WaitUntil([&] { return Processed() == 6; });
  // The wake-up works are journalled too. A worker still finishing its last
  // work when its stop is requested ends without taking one, which then stays
  // queued; a worker that takes one ends after it.
  StopAllWaking([&] { return new TagWork(&journal_, "wake"); });
  std::vector<std::string> wakers;
  {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    ASSERT_GE(journal_.entries.size(), 6u);
    for (size_t i = 0; i < journal_.entries.size(); ++i) {
      const auto& e = journal_.entries[i];
      EXPECT_EQ(e.tag, i < 6 ? "D" : "wake") << i;
      if (i >= 6) wakers.push_back(e.thread);
    }
    EXPECT_EQ(journal_.deleted, static_cast<int>(journal_.entries.size()));
  }
  ASSERT_LE(wakers.size(), 2u);
  if (wakers.size() == 2) {
    EXPECT_NE(wakers[0], wakers[1]) << "one wake-up work per worker";
  }
  const size_t left = 2 - wakers.size();
  EXPECT_EQ(Lists(),
            "QueueType=ListWorkContainer\nQueueLen=4\n|QueueType=ListWorkContainer\nQueueLen=" +
                std::to_string(left) + "\n");
  EXPECT_TRUE(app_.module_failures().empty());
}

TEST_F(WorkerTest, BlockedWorkersWakeForNewWorks) {
  AddWorker(QueueWorkType::Direct, "direct-1");
  AddWorker(QueueWorkType::All, "all-1");
  StartAll();
  WaitRegistered();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both block
  queue_.AddIndirectWork(new TagWork(&journal_, "I"), kArg);
  WaitUntil([&] { return Processed() == 1; });
  queue_.AddDirectWork(new TagWork(&journal_, "D"), kArg);
  WaitUntil([&] { return Processed() == 2; });
  StopAll();
  std::lock_guard<std::mutex> lock(journal_.mutex);
  EXPECT_EQ(journal_.entries[0].tag, "I");
  EXPECT_EQ(journal_.entries[0].thread, "all-1") << "only an all-worker takes indirect works";
  EXPECT_EQ(journal_.entries[1].tag, "D");
}

TEST_F(WorkerTest, StoppingNWorkersWithNDummyWorks) {
  struct Case {
    int direct, all;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}, Case{3, 2}, Case{0, 4}}) {
    SCOPED_TRACE(testing::Message() << "direct=" << c.direct << " all=" << c.all);
    for (int i = 0; i < c.direct; ++i) AddWorker(QueueWorkType::Direct, "d" + std::to_string(i));
    for (int i = 0; i < c.all; ++i) AddWorker(QueueWorkType::All, "a" + std::to_string(i));
    StartAll();
    WaitRegistered();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them block
    StopAll();  // returns only if every worker woke and ended
    EXPECT_EQ(
        Lists(),
        "QueueType=ListWorkContainer\nQueueLen=0\n|QueueType=ListWorkContainer\nQueueLen=0\n");
    // Drops the ended workers' entries, so that the next round waits for
    // its own workers.
    app_.VisitWorkInfos([](WorkInfo&) {});
  }
  EXPECT_TRUE(app_.module_failures().empty());
}

TEST_F(WorkerTest, InvalidWorkTypeEndsThreadWithoutTouchingQueue) {
  LogCapture log(kLogCtx);
  AddWorker(static_cast<QueueWorkType>(2), "bad-type");
  StartAll();
  workers_[0]->Join();
  const auto failures = app_.module_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Invalid worktype=2");
  EXPECT_EQ(failures[0].thread_name, "bad-type");
  EXPECT_EQ(Keys(), "") << "no IncNumWorkers";
  EXPECT_TRUE(log.LinesWith("Ready thread=").empty());
  workers_.clear();
}

// A fetch that throws ends the worker: the application gets the exception
// and the thread ends without processing anything.
TEST_F(WorkerTest, FailedFetchEndsTheWorkerThroughTheApplication) {
  auto* container = new work_test::FaultyContainer();
  container->AddWork(new TagWork(&journal_, "counted"), kArg);
  queue_.ReplaceIndirectWorkList(container);
  container->fault = work_test::FaultyContainer::Fault::kYieldsNull;
  AddWorker(QueueWorkType::All, "fetch-fails");
  StartAll();
  workers_[0]->Join();
  const auto failures = app_.module_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Wont reach here: FetchWork got nothing");
  EXPECT_EQ(failures[0].thread_name, "fetch-fails");
  EXPECT_FALSE(failures[0].is_signal);
  EXPECT_EQ(Processed(), 0u);
  workers_.clear();
}

TEST_F(WorkerTest, StopRequestedBeforeStartFetchesNothing) {
  LogCapture log(kLogDbg);
  queue_.AddDirectWork(new TagWork(&journal_, "left"), kArg);
  Worker* w = AddWorker(QueueWorkType::Direct, "early-stop");
  w->SelfTerminate();
  w->Start();
  w->Join();
  EXPECT_EQ(Processed(), 0u);
  EXPECT_EQ(Keys(),
            "* Cidr= BusyWorkers=1 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n");
  EXPECT_THAT(Lists(), HasSubstr("|QueueType=ListWorkContainer\nQueueLen=1\n"));
  const auto ready = log.LinesWith("Ready thread=");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0], testing::MatchesRegex(".*Ready thread=[0-9]+ worktype=0"));
  workers_.clear();
}

TEST_F(WorkerTest, WorkInfoShowsTheRunningWork) {
  Gate gate;
  auto* work = new TagWork(&journal_, "gated");
  work->gate = &gate;
  const std::string class_name = work->ClassName();
  Worker* w = AddWorker(QueueWorkType::Direct, "info-worker");
  StartAll();
  WaitRegistered();
  std::shared_ptr<WorkInfo> info;
  info = app_.work_info_list().front().lock();
  ASSERT_TRUE(info);
  EXPECT_EQ(info, w->work_info());
  EXPECT_FALSE(info->started.load());
  queue_.AddDirectWork(work, kArg);
  gate.WaitEntered();
  {
    const WorkInfo::View view = info->Read([](NetMessage&) { return std::string(); });
    EXPECT_EQ(view.queue_id, 3);
    EXPECT_EQ(view.worker_name, "info-worker");
    EXPECT_EQ(view.op_type, class_name);
    EXPECT_EQ(view.details, "tag=gated");
    EXPECT_EQ(view.msg, nullptr);
  }
  EXPECT_TRUE(info->started.load());
  gate.Open();
  WaitUntil([&] { return !info->started.load(); });
  StopAll();
  info.reset();
  EXPECT_TRUE(app_.work_info_list().front().expired()) << "the list holds only a weak reference";
}

TEST_F(WorkerTest, BuffersLengthsAndThresholdsReachProcess) {
  const long page = sysconf(_SC_PAGESIZE);
  struct Case {
    uint64_t in_len, out_len;
  };
  for (const Case c :
       {Case{Worker::kDefaultBufLen, Worker::kDefaultBufLen}, Case{1048576, 0}, Case{0, 4096}}) {
    SCOPED_TRACE(testing::Message() << "in=" << c.in_len << " out=" << c.out_len);
    journal_.entries.clear();
    Worker* w = AddWorker(QueueWorkType::Direct, "buffers");
    w->bufin_len = c.in_len;
    w->bufout_len = c.out_len;
    queue_.AddDirectWork(new TagWork(&journal_, "buf"), kArg);
    StartAll();
    WaitUntil([&] { return Processed() == 1; });
    StopAll();
    const auto& e = journal_.entries[0];
    EXPECT_EQ(e.in_len, c.in_len);
    EXPECT_EQ(e.out_len, c.out_len);
    EXPECT_EQ(e.in == nullptr, c.in_len == 0);
    EXPECT_EQ(e.out == nullptr, c.out_len == 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.in) % page, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.out) % page, 0u);
    EXPECT_EQ(e.queue_threshold_ms, 700u);
    EXPECT_EQ(e.calc_threshold_ms, 2500u);
  }
}

// A buffer that cannot be allocated is logged and handed over as null with
// length 0, never with the configured length. (The sanitizers' allocators are
// told above to fail such a request the way the system allocator does.)
TEST_F(WorkerTest, FailedBufferAllocationPassesNullWithLengthZero) {
  LogCapture log(kLogWarn);
  Worker* w = AddWorker(QueueWorkType::Direct, "no-buffer");
  w->bufin_len = uint64_t{1} << 62;
  queue_.AddDirectWork(new TagWork(&journal_, "buf"), kArg);
  StartAll();
  WaitUntil([&] { return Processed() == 1; });
  StopAll();
  const auto& e = journal_.entries[0];
  EXPECT_EQ(e.in, nullptr);
  EXPECT_EQ(e.in_len, 0u);
  EXPECT_NE(e.out, nullptr);
  EXPECT_EQ(e.out_len, Worker::kDefaultBufLen);
  EXPECT_EQ(log.LinesWith("Failed to posix_memalign bufin_len=4611686018427387904").size(), 1u);
}

// The slow-work line for given durations: INFO only beyond 2 s in total,
// CTX up to and including 2 s, the durations as Time::Print writes them.
TEST(WorkerSlowWorkLine, LevelAndDurations) {
  struct Case {
    int threshold;
    uint32_t queued_us;
    uint32_t compute_us;
    const char* want;  // the line's level and message; null: no line
  };
  const Case cases[] = {
      {kLogInfo, 1500000, 600000, "INFO|Work queued=1.5s compute=600ms total=2.1s"},
      {kLogWarn, 1500000, 600000, nullptr},
      {kLogInfo, 1000000, 1000000, nullptr},  // exactly 2 s: CTX only
      {kLogCtx, 1000000, 1000000, "CTX|Work queued=1.0s compute=1.0s total=2.0s"},
      {kLogCtx, 999, 0, "CTX|Work queued=999us compute=0us total=999us"},
      {kLogDbg, 999, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.queued_us << " " << c.compute_us);
    LogCapture log(c.threshold);
    Worker::LogWorkTimes(c.queued_us, c.compute_us);
    const auto lines = log.Lines();
    if (c.want == nullptr) {
      EXPECT_TRUE(lines.empty()) << log.Contents();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto line = LogLine::Parse(lines[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level + "|" + line->message, c.want);
  }
  // Without a process logger a slow work is not reported, and the report
  // must not touch the missing logger.
  ASSERT_EQ(Logger::logger_.get(), nullptr);
  Worker::LogWorkTimes(3000000, 0);
  EXPECT_EQ(Logger::logger_.get(), nullptr);
}

TEST_F(WorkerTest, SlowWorkLogLevels) {
  struct Case {
    int level;
    bool timing;
    int sleep_ms;
    const char* want_prefix;  // null: no line
  };
  const Case cases[] = {
      {kLogCtx, true, 0, "[CTX]"},
      {kLogInfo, true, 0, nullptr},
      {kLogCtx, false, 0, nullptr},
      {kLogInfo, true, 2100, "[INFO]"},  // queued + compute beyond 2 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level=" << c.level << " timing=" << c.timing << " sleep=" << c.sleep_ms);
    LogCapture log(c.level);
    journal_.entries.clear();
    auto* work = new TagWork(&journal_, "slow");
    work->timing = c.timing;
    queue_.AddDirectWork(work, kArg);
    AddWorker(QueueWorkType::Direct, "slow-worker");
    if (c.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_ms));
    StartAll();
    WaitUntil([&] { return Processed() == 1; });
    StopAll(false);
    const auto lines = log.LinesWith("Work queued=");
    if (c.want_prefix == nullptr) {
      EXPECT_TRUE(lines.empty()) << log.Contents();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << log.Contents();
    EXPECT_THAT(lines[0], testing::StartsWith(c.want_prefix));
    EXPECT_THAT(lines[0], testing::MatchesRegex(".*\\] Work queued=[0-9.]+(us|ms|s) "
                                                "compute=[0-9.]+(us|ms|s) total=[0-9.]+(us|ms|s)"));
  }
}

}  // namespace
