// SharedMutex: the process's reader-writer lock, a std::shared_mutex with
// clang thread-safety annotations (an exclusive lock that would deadlock
// throws std::system_error; shared locking is retried while the system
// reports a temporary shortage), and the scoped guards ReaderLock and
// WriterLock, which hold any reader-writer lock of this layer (also RwLock,
// foundation/rw_lock.h) shared or exclusively.
//
// A class keeps its lock private, marks the data it guards with
// NIMB_GUARDED_BY and its `...Unlocked` operations with NIMB_REQUIRES or
// NIMB_REQUIRES_SHARED; code outside the class goes through the class's own
// operations.
#pragma once

#include <shared_mutex>

#include "foundation/thread_annotations.h"

class NIMB_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() NIMB_ACQUIRE() { mutex_.lock(); }
  void Unlock() NIMB_RELEASE() { mutex_.unlock(); }
  void LockShared() NIMB_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() NIMB_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a reader-writer lock shared from construction to destruction;
// Unlock() and Lock() drop and take it again in between.
template <typename SharedLockable>
class NIMB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedLockable& mutex) NIMB_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.LockShared();
  }
  ~ReaderLock() NIMB_RELEASE() {
    if (held_) mutex_.UnlockShared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Unlock() NIMB_RELEASE() {
    mutex_.UnlockShared();
    held_ = false;
  }
  void Lock() NIMB_ACQUIRE_SHARED() {
    mutex_.LockShared();
    held_ = true;
  }

 private:
  SharedLockable& mutex_;
  bool held_ = true;
};

// Holds a reader-writer lock exclusively from construction to destruction;
// Unlock() and Lock() drop and take it again in between.
template <typename SharedLockable>
class NIMB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedLockable& mutex) NIMB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterLock() NIMB_RELEASE() {
    if (held_) mutex_.Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() NIMB_RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() NIMB_ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  SharedLockable& mutex_;
  bool held_ = true;
};
