#include "tiering/s3/pooled_thread_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "foundation/logger.h"

namespace s3 {

PooledThreadExecutor::PooledThreadExecutor(size_t threads, const ThreadStart& start,
                                           std::string_view kind) {
  threads = std::max<size_t>(threads, 1);
  // Reserved, so that no thread once started is lost to a failed push_back.
  threads_.reserve(threads);
  // A std::thread left joinable by the unwinding would end the process.
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.push_back(start ? start([this] { Run(); }) : std::thread([this] { Run(); }));
    }
  } catch (const std::system_error& e) {
    StopAndJoin();
    throw std::system_error(e.code(), fmt::format("{} thread {} of {} could not start", kind,
                                                  threads_.size() + 1, threads));
  } catch (...) {
    StopAndJoin();
    throw;
  }
}

PooledThreadExecutor::~PooledThreadExecutor() { StopAndJoin(); }

void PooledThreadExecutor::StopAndJoin() {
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
