// CurlHandlePool: the reusable libcurl easy handles of one S3 client, at most
// `max_handles` of them. Each handle keeps its open connection between
// requests, so the pool is the client's connection pool; a request takes a
// handle for its whole run and gives it back. When every handle is taken a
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
  explicit CurlHandlePool(size_t max_handles);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // A handle with default options (its connection kept); null only when
  // libcurl cannot create one.
  CURL* Acquire();
  void Release(CURL* handle);

  // Gives a handle back for the time of a scope.
  class Lease {
   public:
    explicit Lease(CurlHandlePool& pool) : pool_(pool), handle_(pool.Acquire()) {}
    ~Lease() {
      if (handle_ != nullptr) pool_.Release(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    CurlHandlePool& pool_;
    CURL* handle_;
  };

 private:
  size_t max_handles_;
  Mutex lock_;
  CondVar freed_;
  std::vector<CURL*> idle_;
  size_t created_ = 0;
};

}  // namespace s3
