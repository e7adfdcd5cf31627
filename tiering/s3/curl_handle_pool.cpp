#include "tiering/s3/curl_handle_pool.h"

namespace s3 {

namespace {

void Free(CurlHandlePool::Handle h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
}

}  // namespace

CurlHandlePool::CurlHandlePool(size_t max_handles)
    : max_handles_(max_handles == 0 ? 1 : max_handles) {}

CurlHandlePool::~CurlHandlePool() {
  for (Handle h : idle_) Free(h);
}

CurlHandlePool::Handle CurlHandlePool::Acquire() {
  MutexLock lock(lock_);
  while (idle_.empty() && created_ >= max_handles_) freed_.Wait(lock);
  if (!idle_.empty()) {
    Handle h = idle_.back();
    idle_.pop_back();
    return h;
  }
  Handle h{curl_easy_init(), curl_multi_init()};
  if (h.easy == nullptr || h.multi == nullptr) {
    Free(h);
    return {};
  }
  // One open connection per entry, so the pool size bounds them.
  curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
  ++created_;
  return h;
}

void CurlHandlePool::Release(Handle handle) {
  // A reset keeps the open connection (held by the multi handle) and drops
  // every option, so the next request starts from defaults.
  curl_easy_reset(handle.easy);
  {
    MutexLock lock(lock_);
    idle_.push_back(handle);
  }
  freed_.NotifyOne();
}

}  // namespace s3
