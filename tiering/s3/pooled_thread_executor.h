// PooledThreadExecutor: a fixed set of threads that run submitted tasks in
// the order they were submitted, each task on whichever thread is free. The
// executor owns its threads and the tasks not yet run: its destructor runs
// the tasks still queued, then joins every thread. A task may submit further
// tasks; it must not wait for a task queued behind it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"

namespace s3 {

class PooledThreadExecutor {
 public:
  // `threads` of 0 is taken as 1.
  explicit PooledThreadExecutor(size_t threads);
  ~PooledThreadExecutor();
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  // Queues `task`; false (and the task is not run) once the destructor has
  // begun.
  bool Submit(std::function<void()> task);

  size_t threads() const { return threads_.size(); }

 private:
  void Run();

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace s3
