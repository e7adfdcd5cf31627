// TransferManager: moves whole files to and from an S3 store through an
// S3Client, in parts that run at the same time on an executor.
//
// Uploads: a file that fits in one buffer goes up in one PutObject; a larger
// one as a multipart upload in parts of the buffer size, sent straight from
// the file. Downloads: a byte range of an object (the whole object from the
// offset when the length is 0, learnt by a HeadObject) in ranged GetObjects
// of the buffer size, each written at its own position of the caller's
// target. The parts in flight of one manager are bounded by the heap limit:
// at most transfer_buffer_max_heap_size / buffer_size (at least one) at a
// time, across all its transfers.
//
// Every call returns at once with a TransferHandle; the work runs on the
// configured executor, which may be shared with other managers. A failed or
// cancelled transfer can be run again on the same handle (RetryUpload,
// RetryDownload): parts that completed are kept. AbortMultipartUpload stops
// a transfer without waiting, so a progress callback (which runs on an
// executor thread) may call it.
//
// Created through Create() and held through a shared pointer. Its
// destructor waits until every task it queued on the executor has ended, so
// it must not be destroyed from one of its own callbacks. It shares the
// client and the executor with whoever configured it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "tiering/s3/async_caller_context.h"
#include "tiering/s3/download_target.h"
#include "tiering/s3/model.h"
#include "tiering/s3/pooled_thread_executor.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/transfer_handle.h"

namespace s3 {

class TransferManager;

// Called on an executor thread after each part (or single request) of a
// transfer has completed, without any lock of the manager held.
using TransferProgressCallback =
    std::function<void(TransferManager*, const std::shared_ptr<TransferHandle>&)>;

struct TransferManagerConfiguration {
  std::shared_ptr<S3Client> s3_client;
  std::shared_ptr<PooledThreadExecutor> transfer_executor;
  // Upload parts and single uploads carry a Content-MD5 header (each part is
  // then read into a buffer first).
  bool compute_content_md5 = false;
  uint64_t buffer_size = 5 * 1024 * 1024;
  uint64_t transfer_buffer_max_heap_size = 10 * 5 * 1024 * 1024;
  TransferProgressCallback upload_progress_callback;
  TransferProgressCallback download_progress_callback;
};

class TransferManager {
 public:
  // Null when the configuration lacks the client or the executor, or has a
  // buffer size of 0.
  static std::shared_ptr<TransferManager> Create(const TransferManagerConfiguration& config);
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Uploads `file` as `key` with the content type and user metadata; on
  // completion the handle's metadata holds them and "ETag".
  std::shared_ptr<TransferHandle> UploadFile(
      const std::string& file, const std::string& bucket, const std::string& key,
      const std::string& content_type, const Metadata& metadata,
      std::shared_ptr<const AsyncCallerContext> context = nullptr);

  // The largest object an S3 store keeps (5 TiB).
  static constexpr uint64_t kMaxObjectSize = 5ull << 40;

  // Downloads `length` bytes of `key` from object offset `offset` (length 0:
  // up to the object's end) into the target that `factory` makes for each
  // attempt. On completion the handle's metadata holds the object's user
  // metadata and "ETag". A range outside the object fails with the store's
  // "InvalidRange" error. The parts are planned from what was asked: for a
  // download to the object's end, from the size the store announces less
  // `offset`, which must not exceed `size_limit` or the download fails
  // without fetching any part.
  std::shared_ptr<TransferHandle> DownloadFile(
      const std::string& bucket, const std::string& key, uint64_t offset, uint64_t length,
      DownloadTargetFactory factory, std::shared_ptr<const AsyncCallerContext> context = nullptr,
      uint64_t size_limit = kMaxObjectSize);

  // Runs a transfer that has ended without completing again on the same
  // handle (a running or completed one is returned unchanged). An upload
  // keeps its completed parts unless `file` changed size or the upload was
  // aborted; a download keeps its completed parts unless the object changed.
  std::shared_ptr<TransferHandle> RetryUpload(const std::string& file,
                                              const std::shared_ptr<TransferHandle>& handle);
  std::shared_ptr<TransferHandle> RetryDownload(const std::shared_ptr<TransferHandle>& handle);

  // Stops the transfer: parts not yet started are dropped, and once the
  // running ones have ended a multipart upload is aborted on the store
  // (status ABORTED); other transfers end CANCELED. Returns at once; wait on
  // the handle for the end. A multipart upload that already failed is
  // aborted on the store by this call.
  void AbortMultipartUpload(const std::shared_ptr<TransferHandle>& handle);

  const TransferManagerConfiguration& config() const { return config_; }

 private:
  struct PartJob {
    std::shared_ptr<TransferHandle> handle;
    size_t index = 0;
  };

  explicit TransferManager(const TransferManagerConfiguration& config);

  // Queues `task` on the executor, counted until it has run; false when the
  // executor refuses it.
  bool Submit(std::function<void()> task);
  // Runs `step` of `handle`; an exception it throws (a failed allocation)
  // fails the transfer instead of ending the process.
  void Guarded(const std::shared_ptr<TransferHandle>& handle, const std::function<void()>& step);
  // Queues the first step of an attempt (the handle's task count covers it).
  void StartAttempt(const std::shared_ptr<TransferHandle>& handle);
  void RunStart(const std::shared_ptr<TransferHandle>& handle);
  bool PrepareUpload(const std::shared_ptr<TransferHandle>& handle);
  bool PrepareDownload(const std::shared_ptr<TransferHandle>& handle);
  void QueueParts(const std::shared_ptr<TransferHandle>& handle);
  void Pump();
  void RunPart(const PartJob& job);
  bool SendUploadPart(const std::shared_ptr<TransferHandle>& handle, size_t index, char* buffer);
  bool FetchDownloadPart(const std::shared_ptr<TransferHandle>& handle, size_t index);
  // Ends one task of the handle; the last one concludes the attempt.
  void TaskDone(const std::shared_ptr<TransferHandle>& handle);
  void Conclude(const std::shared_ptr<TransferHandle>& handle);
  bool AbortOnStore(const std::shared_ptr<TransferHandle>& handle, const std::string& upload_id);
  void Fail(const std::shared_ptr<TransferHandle>& handle, const S3Error& error);
  void ResetAttempt(TransferHandle& handle);
  char* TakeBuffer();
  void ReturnBuffer(char* buffer);

  TransferManagerConfiguration config_;
  size_t max_parts_;

  Mutex mutex_;
  CondVar idle_;
  size_t tasks_ = 0;  // queued on or running in the executor
  std::deque<PartJob> pending_;
  size_t running_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<char*> free_buffers_;
};

}  // namespace s3
