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
// operations. A class whose `...Unlocked` operations are called from outside
// lets those callers hold its lock through OwnerReadGuard and
// OwnerWriteGuard, without handing the lock itself out:
//   class Map {
//    public:
//     using ReadGuard = OwnerReadGuard<Map>;
//     void ListUnlocked() const NIMB_REQUIRES_SHARED(lock_);
//    private:
//     friend ReadGuard;
//     SharedMutex& guarded_lock() const NIMB_RETURN_CAPABILITY(lock_) { return lock_; }
//     mutable SharedMutex lock_;
//   };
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

// Holds the lock of an `Owner` (see the head of this file) shared.
template <typename Owner>
class NIMB_SCOPED_CAPABILITY OwnerReadGuard {
 public:
  explicit OwnerReadGuard(const Owner& owner) NIMB_ACQUIRE_SHARED(owner.guarded_lock())
      : lock_(owner.guarded_lock()) {}
  ~OwnerReadGuard() NIMB_RELEASE() {}
  OwnerReadGuard(const OwnerReadGuard&) = delete;
  OwnerReadGuard& operator=(const OwnerReadGuard&) = delete;

 private:
  ReaderLock<SharedMutex> lock_;
};

// Holds the lock of an `Owner` (see the head of this file) exclusively.
template <typename Owner>
class NIMB_SCOPED_CAPABILITY OwnerWriteGuard {
 public:
  explicit OwnerWriteGuard(const Owner& owner) NIMB_ACQUIRE(owner.guarded_lock())
      : lock_(owner.guarded_lock()) {}
  ~OwnerWriteGuard() NIMB_RELEASE() {}
  OwnerWriteGuard(const OwnerWriteGuard&) = delete;
  OwnerWriteGuard& operator=(const OwnerWriteGuard&) = delete;

 private:
  WriterLock<SharedMutex> lock_;
};
