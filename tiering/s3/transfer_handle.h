// TransferHandle: the state of one upload or download run by a
// TransferManager: its status, the last error, the object's metadata (the
// user metadata plus "ETag"), the bytes moved and the total, and the caller's
// context. The manager creates the handle and changes it from its executor
// threads; callers read it from any thread and wait on it. Held through a
// shared pointer by the caller, the manager's tasks and the callbacks; it
// lives as long as the longest of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "tiering/s3/async_caller_context.h"
#include "tiering/s3/download_target.h"
#include "tiering/s3/model.h"
#include "tiering/s3/s3_error.h"

namespace s3 {

enum class TransferStatus : int {
  EXACT_OBJECT_ALREADY_EXISTS = 0,
  NOT_STARTED = 1,
  IN_PROGRESS = 2,
  CANCELED = 3,
  FAILED = 4,
  COMPLETED = 5,
  ABORTED = 6,
};

enum class TransferDirection { kUpload, kDownload };

class TransferHandle {
 public:
  TransferHandle(TransferDirection direction, std::string bucket, std::string key);
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  TransferStatus GetStatus() const;
  // The error that made the transfer fail; a default error while none did.
  S3Error GetLastError() const;
  // User metadata (keys without the "x-amz-meta-" prefix) and "ETag" (as
  // the store sent it, quotes included) once known.
  Metadata GetMetadata() const;
  uint64_t GetBytesTransferred() const;
  uint64_t GetBytesTotalSize() const;
  // Blocks until the transfer has ended (any status but NOT_STARTED and
  // IN_PROGRESS) and none of its tasks runs any more.
  void WaitUntilFinished() const;

  std::shared_ptr<const AsyncCallerContext> GetContext() const;
  void SetContext(std::shared_ptr<const AsyncCallerContext> context);

  TransferDirection GetTransferDirection() const { return direction_; }
  const std::string& GetBucketName() const { return bucket_; }
  const std::string& GetKey() const { return key_; }
  // Upload: the local file. Download: empty.
  std::string GetTargetFilePath() const;
  // Download: the object offset of the first byte.
  uint64_t GetBytesOffset() const;
  bool IsMultipart() const;
  // The multipart upload id; empty for a single request or a download.
  std::string GetMultiPartId() const;
  // Parts of the transfer and how many of them have completed.
  size_t PartCount() const;
  size_t CompletedPartCount() const;

  // One part as the manager plans and tracks it.
  enum class PartState { kPending, kRunning, kDone, kFailed };
  struct Part {
    int number = 0;       // 1-based
    uint64_t offset = 0;  // from the start of the transfer
    uint64_t length = 0;
    PartState state = PartState::kPending;
    std::string etag;
    uint64_t bytes = 0;  // bytes moved for this part
  };

 private:
  friend class TransferManager;

  bool FinishedLocked() const {
    return status_ != TransferStatus::NOT_STARTED && status_ != TransferStatus::IN_PROGRESS &&
           tasks_ == 0;
  }

  const TransferDirection direction_;
  const std::string bucket_;
  const std::string key_;

  mutable Mutex mutex_;
  mutable CondVar finished_;
  TransferStatus status_ = TransferStatus::NOT_STARTED;
  S3Error last_error_;
  bool has_error_ = false;
  Metadata metadata_;
  uint64_t total_ = 0;
  std::shared_ptr<const AsyncCallerContext> context_;

  // What the manager needs to run the transfer again.
  std::string file_path_;      // upload source
  std::string content_type_;   // upload
  Metadata user_metadata_;     // upload: sent with the object
  uint64_t offset_ = 0;        // download: object offset
  bool whole_object_ = false;  // download: length 0 given, learnt by a HEAD
  bool size_known_ = false;    // download
  uint64_t size_limit_ = 0;    // download to the end: the largest size taken
  DownloadTargetFactory target_factory_;
  std::shared_ptr<DownloadTarget> target_;  // download: of the current attempt
  std::string etag_;                        // download: the object's ETag seen first

  bool multipart_ = false;
  std::string upload_id_;
  std::vector<Part> parts_;
  // Tasks of the manager queued or running for this transfer.
  int tasks_ = 0;
  bool cancel_ = false;   // Abort asked for
  bool failed_ = false;   // a part failed in this attempt: later parts are not started
  bool restart_ = false;  // the next attempt starts from scratch
};

}  // namespace s3
