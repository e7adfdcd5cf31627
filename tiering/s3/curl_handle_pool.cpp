#include "tiering/s3/curl_handle_pool.h"

namespace s3 {

CurlHandlePool::CurlHandlePool(size_t max_handles)
    : max_handles_(max_handles == 0 ? 1 : max_handles) {}

CurlHandlePool::~CurlHandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* CurlHandlePool::Acquire() {
  std::unique_lock<std::mutex> lock(lock_);
  freed_.wait(lock, [this] { return !idle_.empty() || created_ < max_handles_; });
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
    std::lock_guard<std::mutex> lock(lock_);
    idle_.push_back(handle);
  }
  freed_.notify_one();
}

}  // namespace s3
