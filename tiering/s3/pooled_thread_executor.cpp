#include "tiering/s3/pooled_thread_executor.h"

#include <algorithm>
#include <exception>

#include "foundation/logger.h"

namespace s3 {

PooledThreadExecutor::PooledThreadExecutor(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

PooledThreadExecutor::~PooledThreadExecutor() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  for (std::thread& t : threads_) t.join();
}

bool PooledThreadExecutor::Submit(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.NotifyOne();
  return true;
}

void PooledThreadExecutor::Run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && tasks_.empty()) wake_.Wait(lock);
      // Stopping drains the queue first: a dropped task would leave whoever
      // waits for its result waiting for ever.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A task that throws has failed; the thread and the other tasks go on.
    try {
      task();
    } catch (const std::exception& e) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Executor task failed err={}", e.what());
    } catch (...) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Executor task failed err={}", "unknown exception");
    }
  }
}

}  // namespace s3
