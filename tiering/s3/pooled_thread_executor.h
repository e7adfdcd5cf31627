// PooledThreadExecutor: a fixed set of threads that run submitted tasks in
// the order they were submitted, each task on whichever thread is free. The
// executor owns its threads and the tasks not yet run: its destructor runs
// the tasks still queued, then joins every thread. A task may submit further
// tasks; it must not wait for a task queued behind it. When a thread cannot
// start, the constructor stops and joins the threads it started and throws.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"

namespace s3 {

class PooledThreadExecutor {
 public:
  // Starts one thread that runs `run`.
  using ThreadStart = std::function<std::thread(std::function<void()> run)>;

  // `threads` of 0 is taken as 1; `start` starts each of them (empty: a
  // std::thread). A thread that cannot start (std::system_error) is thrown
  // again as a std::system_error of the same code that says which thread of
  // which executor (`kind`) it was; anything else `start` throws goes on as
  // it is.
  explicit PooledThreadExecutor(size_t threads, const ThreadStart& start = {},
                                std::string_view kind = "executor");
  ~PooledThreadExecutor();
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  // Queues `task`; false (and the task is not run) once the destructor has
  // begun.
  bool Submit(std::function<void()> task);

  size_t threads() const { return threads_.size(); }

 private:
  void Run();
  // Lets the threads end once the queue is empty, and joins them.
  void StopAndJoin();

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace s3
