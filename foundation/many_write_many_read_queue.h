// ManyWriteManyReadQueue<T>: the bounded FIFO that links the stages of a
// pipeline. Any number of producers add copies of items; any number of
// consumers fetch them in batches. Producers register themselves by raising
// `nr_writers` before they add anything and deregister with FinishWrite(), so a
// consumer can tell "empty for now" from "empty for good". Any thread may raise
// `stopped` to cut the pipeline short; raising it wakes nobody, but every wait
// of the queue ends after at most one second, so it is seen within a second.
//
// The queue owns the copies it holds; the owner of the pipeline run owns the
// queue and deletes it after every producer and consumer has been joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

template <typename T>
class ManyWriteManyReadQueue {
 public:
  explicit ManyWriteManyReadQueue(int capacity) : capacity_(capacity) {}
  ~ManyWriteManyReadQueue() = default;

  ManyWriteManyReadQueue(const ManyWriteManyReadQueue&) = delete;
  ManyWriteManyReadQueue& operator=(const ManyWriteManyReadQueue&) = delete;

  // Adds a copy of one item, exactly as a one-item batch.
  void Add(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitForRoom(lock)) return;
    items_.push_back(item);
    not_empty_.notify_all();
  }

  // Adds copies of all items, in list order. Room is tested only before the
  // batch, so a batch may take the count past the capacity. While the queue is
  // full and `stopped` is raised, the batch is dropped.
  void Add(std::list<T>& items) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitForRoom(lock)) return;
    for (const T& item : items) items_.push_back(item);
    not_empty_.notify_all();
  }

  // Up to maxItems items, oldest first. Blocks while the queue is empty and has
  // registered writers and is not stopped; an empty result means the queue was
  // empty and either stopped or without writers.
  std::vector<T> Fetch(int maxItems) {
    std::vector<T> out;
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      if (stopped.load() || nr_writers.load() <= 0) return out;
      not_empty_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    if (maxItems > 0) {
      size_t n = std::min(items_.size(), static_cast<size_t>(maxItems));
      out.reserve(n);
      for (; n > 0; --n) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    not_full_.notify_all();
    return out;
  }

  // Deregisters one producer and wakes every waiting producer and consumer.
  void FinishWrite() {
    nr_writers.fetch_sub(1);
    // Taking the mutex orders the wake-up after any waiter's test of
    // nr_writers, so a consumer between its test and its wait is not missed.
    std::lock_guard<std::mutex> lock(mutex_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  int capacity() const { return capacity_; }

  // Number of items queued right now.
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  std::atomic<bool> stopped{false};
  std::atomic<int> nr_writers{0};

 private:
  // Waits, in one-second steps, until the queue holds fewer items than its
  // capacity. Returns false when the queue is full and stopped.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock) {
    while (static_cast<long>(items_.size()) >= capacity_) {
      if (stopped.load()) return false;
      not_full_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    return true;
  }

  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const int capacity_;
  mutable std::mutex mutex_;
};
