// CurlHandlePool: the connection pool of one S3 client, at most
// `max_handles` entries. Each entry is a multi handle that keeps the open
// connection between requests. A request takes an entry for its whole run
// together with an easy handle made for it alone, and gives both back; the
// easy handle is then freed, since libcurl keeps state of an answer (such as
// its last header line) in the easy handle past a reset. When every entry is
// taken a request waits for one. The pool owns the multi handles and frees
// them when it is destroyed (no request may still hold one then).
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

  // A new easy handle with default options and an entry's multi handle
  // (the connection kept); both null only when libcurl cannot create them.
  // The easy handle is not added to the multi handle.
  Handle Acquire();
  // Frees the easy handle, which must not be in the multi handle any more,
  // and gives the multi handle back to the pool.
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
  // Puts `multi` back among the idle entries and wakes a waiter.
  void GiveBack(CURLM* multi);

  size_t max_handles_;
  Mutex lock_;
  CondVar freed_;
  std::vector<CURLM*> idle_;
  size_t created_ = 0;
};

}  // namespace s3
