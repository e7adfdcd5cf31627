/*
 * Lends each request a multi handle from a bounded set and a fresh easy handle tied to a common
 * TLS session cache. Acquire takes an idle multi handle, creates one while the limit allows, or
 * waits; Release frees the easy handle and returns the multi handle, which wakes a waiter. `lock_`
 * guards the idle list and the created count, while the session cache has locks of its own that
 * libcurl takes through callbacks.
 */
#include "tiering/s3/curl_handle_pool.h"

#include <stdexcept>
#include <string>

namespace s3 {

CurlHandlePool::SessionCache::SessionCache() : share_(curl_share_init()) {
  if (share_ == nullptr) throw std::runtime_error("cannot create a TLS session cache");
  // Both callbacks get this pointer back as `self`, so the cache must stay at its address.
  CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, LockData);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, UnlockData);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) {
    // The destructor does not run when a constructor throws, so the share handle is freed here.
    curl_share_cleanup(share_);
    throw std::runtime_error(std::string("cannot set up a TLS session cache: ") +
                             curl_share_strerror(rc));
  }
}

CurlHandlePool::SessionCache::~SessionCache() { curl_share_cleanup(share_); }

void CurlHandlePool::SessionCache::LockData(CURL*, curl_lock_data data, curl_lock_access,
                                            void* self) {
  static_cast<SessionCache*>(self)->locks_[data].Lock();
}

void CurlHandlePool::SessionCache::UnlockData(CURL*, curl_lock_data data, void* self) {
  static_cast<SessionCache*>(self)->locks_[data].Unlock();
}

// A limit of 0 becomes 1; with 0, Acquire would wait forever.
CurlHandlePool::CurlHandlePool(size_t max_handles)
    : max_handles_(max_handles == 0 ? 1 : max_handles),
      sessions_(std::make_shared<SessionCache>()) {}

CurlHandlePool::~CurlHandlePool() {
  for (CURLM* multi : idle_) curl_multi_cleanup(multi);
}

CurlHandlePool::Handle CurlHandlePool::Acquire() {
  CURLM* multi = nullptr;
  {
    MutexLock lock(lock_);
    while (idle_.empty() && created_ >= max_handles_) freed_.Wait(lock);
    if (!idle_.empty()) {
      multi = idle_.back();
      idle_.pop_back();
    } else {
      multi = curl_multi_init();
      // Returns before `created_` is raised, so a failed creation does not use up a place in the
      // pool.
      if (multi == nullptr) return {};
      // One open connection per entry, so the pool size bounds them.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
      ++created_;
    }
  }
  // A new easy handle per request: one that served an earlier answer is not
  // used again (see the header).
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    // Without this the entry would stay counted but never become idle again, and waiters could
    // block for good.
    GiveBack(multi);
    return {};
  }
  curl_easy_setopt(easy, CURLOPT_SHARE, sessions_->share());
  return {easy, multi, sessions_};
}

void CurlHandlePool::Release(Handle handle) {
  // Detaches the easy handle from the session cache, which `handle` keeps
  // alive until then.
  curl_easy_cleanup(handle.easy);
  GiveBack(handle.multi);
}

void CurlHandlePool::GiveBack(CURLM* multi) {
  {
    MutexLock lock(lock_);
    idle_.push_back(multi);
  }
  freed_.NotifyOne();
}

}  // namespace s3
