// Mutex: the process's plain (non-recursive, exclusive) lock, a Boost mutex
// with clang thread-safety annotations, and MutexLock, the scoped guard that
// holds it (and that CondVar waits with). Lock and creation failures raise
// Boost's own errors ("boost: mutex lock failed in pthread_mutex_lock",
// "boost:: mutex constructor failed in pthread_mutex_init").
//
// A class keeps its Mutex private, marks the data it guards with
// NIMB_GUARDED_BY and its `...Unlocked` operations with NIMB_REQUIRES; code
// outside the class goes through the class's own operations. A class whose
// lock outside callers must hold lets them do so through OwnerLock, without
// handing the Mutex itself out (as OwnerWriteGuard does for a SharedMutex,
// foundation/shared_mutex.h):
//   using Guard = OwnerLock<Pool>;
//   friend Guard;
//   Mutex& guarded_lock() const NIMB_RETURN_CAPABILITY(mutex_) { return mutex_; }
#pragma once

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/thread_annotations.h"

class NIMB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NIMB_ACQUIRE() { mutex_.lock(); }
  void Unlock() NIMB_RELEASE() { mutex_.unlock(); }
  bool TryLock() NIMB_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  boost::mutex mutex_;
};

// Holds a Mutex from construction to destruction; Unlock() and Lock() let
// a caller drop it for a stretch in between.
class NIMB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) NIMB_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() NIMB_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NIMB_RELEASE() { lock_.unlock(); }
  void Lock() NIMB_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  boost::unique_lock<boost::mutex> lock_;
};

// Holds the Mutex of an `Owner` (see the head of this file).
template <typename Owner>
class NIMB_SCOPED_CAPABILITY OwnerLock {
 public:
  explicit OwnerLock(const Owner& owner) NIMB_ACQUIRE(owner.guarded_lock())
      : lock_(owner.guarded_lock()) {}
  ~OwnerLock() NIMB_RELEASE() {}
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  MutexLock lock_;
};
