// RwLock: a POSIX reader-writer lock (pthread_rwlock_t) with clang
// thread-safety annotations, for the locks that must be that kind (the
// logger's reader-preferring line lock, the configuration's lock). It is
// held with the guards of foundation/shared_mutex.h (ReaderLock,
// WriterLock). Shared locking is retried while the system reports that no
// more readers fit (EAGAIN); any other failure throws std::system_error.
#pragma once

#include <pthread.h>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

class NIMB_CAPABILITY("rwlock") RwLock {
 public:
  enum class Kind {
    kDefault,        // the system's default kind
    kPreferReaders,  // PTHREAD_RWLOCK_PREFER_READER_NP
  };

  explicit RwLock(Kind kind = Kind::kDefault);
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void Lock() NIMB_ACQUIRE();
  void Unlock() NIMB_RELEASE() { pthread_rwlock_unlock(&lock_); }
  void LockShared() NIMB_ACQUIRE_SHARED();
  void UnlockShared() NIMB_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};
