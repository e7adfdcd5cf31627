// Work-queue benchmarks, each beside a plain std::mutex + std::condition_variable
// + std::deque queue in the same run, in items per second:
// - MultiWorkQueue with 4 producer threads adding direct works and 4 Worker
//   threads serving them, against 4 producers and 4 consumer threads over a
//   plain queue of the same works (each consumer runs and deletes them),
//   and against the same plain queue on the process's Mutex and CondVar;
// - ManyWriteManyReadQueue<std::string> with 4 writers adding one item at a
//   time and 4 readers fetching batches of up to 64, against the same
//   traffic over a plain bounded queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/many_write_many_read_queue.h"
#include "foundation/work.h"
#include "workqueue/multi_work_queue.h"
#include "workqueue/worker.h"

namespace {

constexpr int kThreads = 4;
constexpr int kWorksPerProducer = 50000;
constexpr int kItemsPerWriter = 200000;
constexpr int kCapacity = 100000;
constexpr int kFetchBatch = 64;
constexpr unsigned int kArg = 4294967295u;

// The works of one round left to run; the last one releases the waiter.
// The bench thread blocks instead of spinning: on 2 cores a spinning waiter
// takes CPU from whichever side is behind.
struct Countdown {
  explicit Countdown(int works) : left(works) {}
  void Wait() { done.wait(); }
  std::atomic<int> left;
  std::latch done{1};
};

class CountWork : public Work {
 public:
  explicit CountWork(Countdown* countdown) : countdown_(countdown) { timing = false; }
  void Process(char*, unsigned int, char*, unsigned int) override {
    if (countdown_->left.fetch_sub(1, std::memory_order_relaxed) == 1)
      countdown_->done.count_down();
  }

 private:
  Countdown* countdown_;
};

void Produce(int per_producer, const std::function<void(int)>& add) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) add(i);
    });
  }
  for (auto& t : producers) t.join();
}

void BM_MultiWorkQueue(benchmark::State& state) {
  for (auto _ : state) {
    MultiWorkQueue queue(1, 1000);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.push_back(std::make_unique<Worker>("bench", &queue, QueueWorkType::Direct));
      workers.back()->bufin_len = 4096;
      workers.back()->bufout_len = 4096;
      workers.back()->Start();
    }
    Countdown countdown(kThreads * kWorksPerProducer);
    Produce(kWorksPerProducer, [&](int) { queue.AddDirectWork(new CountWork(&countdown), kArg); });
    countdown.Wait();
    for (auto& w : workers) w->SelfTerminate();
    for (int i = 0; i < kThreads; ++i) queue.AddDirectWork(new DummyWork(), kArg);
    for (auto& w : workers) w->Join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kWorksPerProducer);
}

// The baseline: an unbounded FIFO of works under one mutex and one condition.
class PlainWorkQueue {
 public:
  void Add(Work* w) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      works_.push_back(w);
    }
    cond_.notify_one();
  }
  Work* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return !works_.empty(); });
    Work* w = works_.front();
    works_.pop_front();
    return w;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Work*> works_;
};

// The same FIFO on the process's own Mutex and CondVar (Boost's, with
// interruptible waits), which MultiWorkQueue uses: what the primitives cost
// by themselves.
class PlainBoostWorkQueue {
 public:
  void Add(Work* w) {
    {
      MutexLock lock(mutex_);
      works_.push_back(w);
    }
    cond_.NotifyOne();
  }
  Work* Take() {
    MutexLock lock(mutex_);
    while (works_.empty()) cond_.Wait(lock);
    Work* w = works_.front();
    works_.pop_front();
    return w;
  }

 private:
  Mutex mutex_;
  CondVar cond_;
  std::deque<Work*> works_;
};

template <typename Queue>
void RunPlainWorkQueue(benchmark::State& state) {
  for (auto _ : state) {
    Queue queue;
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kThreads; ++i) {
      consumers.emplace_back([&] {
        while (!stop.load()) {
          std::unique_ptr<Work> w(queue.Take());
          w->Process(nullptr, 0, nullptr, 0);
        }
      });
    }
    Countdown countdown(kThreads * kWorksPerProducer);
    Produce(kWorksPerProducer, [&](int) { queue.Add(new CountWork(&countdown)); });
    countdown.Wait();
    stop = true;
    for (int i = 0; i < kThreads; ++i) queue.Add(new DummyWork());
    for (auto& t : consumers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kWorksPerProducer);
}

void BM_PlainWorkQueue(benchmark::State& state) { RunPlainWorkQueue<PlainWorkQueue>(state); }
void BM_PlainBoostWorkQueue(benchmark::State& state) {
  RunPlainWorkQueue<PlainBoostWorkQueue>(state);
}

// The baseline: a bounded FIFO with batch fetches, one mutex, two conditions.
class PlainBoundedQueue {
 public:
  explicit PlainBoundedQueue(size_t capacity) : capacity_(capacity) {}
  void Add(const std::string& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(item);
    lock.unlock();
    not_empty_.notify_one();
  }
  // Empty once the queue is empty and every writer has finished.
  std::vector<std::string> Fetch(size_t max) {
    std::vector<std::string> out;
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !items_.empty() || writers_ == 0; });
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    not_full_.notify_all();
    return out;
  }
  void SetWriters(int n) { writers_ = n; }
  void FinishWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    --writers_;
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::string> items_;
  size_t capacity_;
  int writers_ = 0;
};

template <typename Queue>
void RunPipeline(Queue& queue, const std::function<void(Queue&)>& finish) {
  std::atomic<long> fetched{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&] {
      long n = 0;
      for (auto v = queue.Fetch(kFetchBatch); !v.empty(); v = queue.Fetch(kFetchBatch)) {
        n += static_cast<long>(v.size());
      }
      fetched += n;
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&] {
      std::string item = "s3link/objects/key-000000";
      for (int i = 0; i < kItemsPerWriter; ++i) queue.Add(item);
      finish(queue);
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  if (fetched.load() != static_cast<long>(kThreads) * kItemsPerWriter) std::abort();
}

void BM_ManyWriteManyReadQueue(benchmark::State& state) {
  for (auto _ : state) {
    ManyWriteManyReadQueue<std::string> queue(kCapacity);
    queue.nr_writers += kThreads;
    RunPipeline<ManyWriteManyReadQueue<std::string>>(queue, [](auto& q) { q.FinishWrite(); });
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kItemsPerWriter);
}

void BM_PlainBoundedQueue(benchmark::State& state) {
  for (auto _ : state) {
    PlainBoundedQueue queue(kCapacity);
    queue.SetWriters(kThreads);
    RunPipeline<PlainBoundedQueue>(queue, [](auto& q) { q.FinishWrite(); });
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kItemsPerWriter);
}

BENCHMARK(BM_MultiWorkQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWorkQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBoostWorkQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyWriteManyReadQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBoundedQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
