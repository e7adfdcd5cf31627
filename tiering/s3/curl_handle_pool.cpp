#include "tiering/s3/curl_handle_pool.h"

namespace s3 {

CurlHandlePool::CurlHandlePool(size_t max_handles)
    : max_handles_(max_handles == 0 ? 1 : max_handles) {}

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
    GiveBack(multi);
    return {};
  }
  return {easy, multi};
}

void CurlHandlePool::Release(Handle handle) {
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
