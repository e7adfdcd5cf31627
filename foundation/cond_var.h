// CondVar: a condition variable (Boost's, on the monotonic clock) that
// waits with a MutexLock: the wait releases the guard's Mutex and holds it
// again when it returns, so the caller tests its condition under the lock
// before and after. Wait and creation failures raise Boost's own errors.
#pragma once

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <chrono>

#include "foundation/mutex.h"

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits until woken (spurious wake-ups included).
  void Wait(MutexLock& lock) { cond_.wait(lock.lock_); }
  // Waits until woken or until `timeout` has passed on the monotonic clock;
  // false when the time ran out.
  bool WaitFor(MutexLock& lock, std::chrono::milliseconds timeout) {
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeout.count());
    return cond_.wait_until(lock.lock_, deadline) == boost::cv_status::no_timeout;
  }

  void NotifyOne() { cond_.notify_one(); }
  void NotifyAll() { cond_.notify_all(); }

 private:
  boost::condition_variable cond_;
};
