// CurlHandlePool: the reusable libcurl handles of one S3 client, at most
// `max_handles` of them. Each entry is an easy handle with a multi handle of
// its own that drives it; the multi handle keeps the open connection between
// requests, so the pool is the client's connection pool. A request takes an
// entry for its whole run and gives it back. When every entry is taken a
// request waits for one. The pool owns the handles and frees them when it is
// destroyed (no request may still hold one then).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"

namespace s3 {

class CurlHandlePool {
 public:
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  explicit CurlHandlePool(size_t max_handles);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // An easy handle with default options and its multi handle (the
  // connection kept); both null only when libcurl cannot create them. The
  // easy handle is not added to the multi handle.
  Handle Acquire();
  void Release(Handle handle);

  // Gives a handle back for the time of a scope.
  class Lease {
   public:
    explicit Lease(CurlHandlePool& pool) : pool_(pool), handle_(pool.Acquire()) {}
    ~Lease() {
      if (handle_.easy != nullptr) pool_.Release(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.easy; }
    CURLM* multi() const { return handle_.multi; }

   private:
    CurlHandlePool& pool_;
    Handle handle_;
  };

 private:
  size_t max_handles_;
  Mutex lock_;
  CondVar freed_;
  std::vector<Handle> idle_;
  size_t created_ = 0;
};

}  // namespace s3
