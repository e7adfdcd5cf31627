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
#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

template <typename T>
class ManyWriteManyReadQueue {
 public:
  explicit ManyWriteManyReadQueue(int capacity) : capacity_(capacity) {}
  ~ManyWriteManyReadQueue() = default;

  ManyWriteManyReadQueue(const ManyWriteManyReadQueue&) = delete;
  ManyWriteManyReadQueue& operator=(const ManyWriteManyReadQueue&) = delete;

  // Adds a copy of one item, exactly as a one-item batch. False when the
  // item was dropped (the queue was full and stopped): only the queue can
  // tell a producer whether an item it offered is queued.
  bool Add(T& item) {
    MutexLock lock(mutex_);
    if (!WaitForRoom(lock)) return false;
    items_.push_back(item);
    not_empty_.NotifyAll();
    return true;
  }

  // Adds copies of all items, in list order. Room is tested only before the
  // batch, so a batch may take the count past the capacity. While the queue is
  // full and `stopped` is raised, the batch is dropped.
  void Add(std::list<T>& items) {
    MutexLock lock(mutex_);
    if (!WaitForRoom(lock)) return;
    for (const T& item : items) items_.push_back(item);
    not_empty_.NotifyAll();
  }

  // Up to maxItems items, oldest first. Blocks while the queue is empty and has
  // registered writers and is not stopped; an empty result means the queue was
  // empty and either stopped or without writers.
  std::vector<T> Fetch(int maxItems) {
    std::vector<T> out;
    MutexLock lock(mutex_);
    while (items_.empty()) {
      if (stopped.load() || nr_writers.load() <= 0) return out;
      not_empty_.WaitFor(lock, std::chrono::seconds(1));
    }
    if (maxItems > 0) {
      size_t n = std::min(items_.size(), static_cast<size_t>(maxItems));
      out.reserve(n);
      for (; n > 0; --n) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    not_full_.NotifyAll();
    return out;
  }

  // Deregisters one producer and wakes every waiting producer and consumer.
  void FinishWrite() {
    nr_writers.fetch_sub(1);
    // Taking the mutex orders the wake-up after any waiter's test of
    // nr_writers, so a consumer between its test and its wait is not missed.
    MutexLock lock(mutex_);
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  int capacity() const { return capacity_; }

  // Number of items queued right now.
  size_t size() const {
    MutexLock lock(mutex_);
    return items_.size();
  }

  std::atomic<bool> stopped{false};
  std::atomic<int> nr_writers{0};

 private:
  // Waits, in one-second steps, until the queue holds fewer items than its
  // capacity. Returns false when the queue is full and stopped.
  bool WaitForRoom(MutexLock& lock) NIMB_REQUIRES(mutex_) {
    while (static_cast<long>(items_.size()) >= capacity_) {
      if (stopped.load()) return false;
      not_full_.WaitFor(lock, std::chrono::seconds(1));
    }
    return true;
  }

  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> items_ NIMB_GUARDED_BY(mutex_);
  const int capacity_;
  mutable Mutex mutex_;  // guards the items
};
