// CurlHandlePool: the connection pool of one S3 client, at most
// `max_handles` entries. Each entry is a multi handle that keeps the open
// connection between requests. A request takes an entry for its whole run
// together with an easy handle made for it alone, and gives both back; the
// easy handle is then freed, since libcurl keeps state of an answer (such as
// its last header line) in the easy handle past a reset. When every entry is
// taken a request waits for one. The pool owns the multi handles and frees
// them when it is destroyed (no request may still hold one then).
//
// The TLS sessions of the pool's connections are kept in one session cache
// that every easy handle of the pool is set to, so a connection opened again
// (by any entry) resumes the session of an earlier one. The cache is owned
// jointly by the pool and the handles it handed out, and ends after the last
// easy handle set to it. Each entry's multi handle keeps its own DNS cache.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"

namespace s3 {

class CurlHandlePool {
 public:
  // The TLS session cache of a pool: a libcurl share handle with one lock
  // per kind of data that libcurl locks in it.
  class SessionCache {
   public:
    // Throws std::runtime_error when libcurl cannot set it up.
    SessionCache();
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    CURLSH* share() const { return share_; }

   private:
    // libcurl's lock and unlock of one kind of data (`self` the cache). It
    // pairs each lock with an unlock of the same kind on the same thread;
    // the pair spans two calls, which the lock analysis cannot follow.
    static void LockData(CURL* easy, curl_lock_data data, curl_lock_access access,
                         void* self) NIMB_NO_THREAD_SAFETY_ANALYSIS;
    static void UnlockData(CURL* easy, curl_lock_data data,
                           void* self) NIMB_NO_THREAD_SAFETY_ANALYSIS;

    std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
    CURLSH* share_ = nullptr;
  };

  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The session cache `easy` is set to; kept until `easy` is freed.
    std::shared_ptr<SessionCache> sessions;
  };

  // Throws std::runtime_error when the session cache cannot be set up.
  explicit CurlHandlePool(size_t max_handles);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // A new easy handle with default options but the pool's session cache,
  // and an entry's multi handle (the connection kept); both null only when
  // libcurl cannot create them. The easy handle is not added to the multi
  // handle.
  Handle Acquire();
  // Frees the easy handle, which must not be in the multi handle any more,
  // and gives the multi handle back to the pool.
  void Release(Handle handle);

  // Gives a handle back for the time of a scope.
  class Lease {
   public:
    explicit Lease(CurlHandlePool& pool) : pool_(pool), handle_(pool.Acquire()) {}
    ~Lease() {
      if (handle_.easy != nullptr) pool_.Release(std::move(handle_));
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
  const std::shared_ptr<SessionCache> sessions_;
  Mutex lock_;
  CondVar freed_;
  std::vector<CURLM*> idle_;
  size_t created_ = 0;
};

}  // namespace s3
