/*
 * Wraps the pthread calls that can fail and throws their returned error code as a
 * std::system_error.
 */
#include "foundation/rw_lock.h"

#include <cerrno>
#include <system_error>

RwLock::RwLock(Kind kind) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  if (kind == Kind::kPreferReaders) {
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  }
  const int err = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  // Comes after the attribute object is destroyed, so a failure leaves nothing behind.
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_rwlock_init");
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::Lock() {
  const int err = pthread_rwlock_wrlock(&lock_);
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_rwlock_wrlock");
}

void RwLock::LockShared() {
  int err;
  // The retry neither sleeps nor yields: the caller spins until a reader leaves.
  while ((err = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_rwlock_rdlock");
}
