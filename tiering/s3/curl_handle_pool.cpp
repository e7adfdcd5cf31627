#include "tiering/s3/curl_handle_pool.h"

namespace s3 {

CurlHandlePool::CurlHandlePool(size_t max_handles)
    : max_handles_(max_handles == 0 ? 1 : max_handles) {}

CurlHandlePool::~CurlHandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* CurlHandlePool::Acquire() {
  MutexLock lock(lock_);
  while (idle_.empty() && created_ >= max_handles_) freed_.Wait(lock);
  if (!idle_.empty()) {
    CURL* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  CURL* h = curl_easy_init();
  if (h != nullptr) ++created_;
  return h;
}

void CurlHandlePool::Release(CURL* handle) {
  // A reset keeps the handle's open connection and caches and drops every
  // option, so the next request starts from defaults.
  curl_easy_reset(handle);
  {
    MutexLock lock(lock_);
    idle_.push_back(handle);
  }
  freed_.NotifyOne();
}

}  // namespace s3
