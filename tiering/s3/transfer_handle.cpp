/*
 * Gives callers a consistent view of a transfer that executor threads may still be changing. Each
 * getter here takes the handle's mutex for one read and returns by value, so two calls in a row
 * may describe different moments. WaitUntilFinished sleeps on the condition variable that the
 * manager signals when an attempt has ended.
 */
#include "tiering/s3/transfer_handle.h"

#include <algorithm>

namespace s3 {

TransferHandle::TransferHandle(TransferDirection direction, std::string bucket, std::string key)
    : direction_(direction), bucket_(std::move(bucket)), key_(std::move(key)) {}

TransferStatus TransferHandle::GetStatus() const {
  MutexLock lock(mutex_);
  return status_;
}

S3Error TransferHandle::GetLastError() const {
  MutexLock lock(mutex_);
  return last_error_;
}

Metadata TransferHandle::GetMetadata() const {
  MutexLock lock(mutex_);
  return metadata_;
}

// Counts finished parts only: with two parts of 8 bytes, one done and one running, the result is 8
// however far the second has got.
uint64_t TransferHandle::GetBytesTransferred() const {
  MutexLock lock(mutex_);
  uint64_t bytes = 0;
  for (const Part& p : parts_) bytes += p.state == PartState::kDone ? p.bytes : 0;
  return bytes;
}

uint64_t TransferHandle::GetBytesTotalSize() const {
  MutexLock lock(mutex_);
  return total_;
}

// The condition is tested again after every wake-up, because a retry may have started a new
// attempt before this thread got the lock.
void TransferHandle::WaitUntilFinished() const {
  MutexLock lock(mutex_);
  while (!FinishedLocked()) finished_.Wait(lock);
}

std::shared_ptr<const AsyncCallerContext> TransferHandle::GetContext() const {
  MutexLock lock(mutex_);
  return context_;
}

void TransferHandle::SetContext(std::shared_ptr<const AsyncCallerContext> context) {
  MutexLock lock(mutex_);
  context_ = std::move(context);
}

std::string TransferHandle::GetTargetFilePath() const {
  MutexLock lock(mutex_);
  return file_path_;
}

uint64_t TransferHandle::GetBytesOffset() const {
  MutexLock lock(mutex_);
  return offset_;
}

bool TransferHandle::IsMultipart() const {
  MutexLock lock(mutex_);
  return multipart_;
}

std::string TransferHandle::GetMultiPartId() const {
  MutexLock lock(mutex_);
  return upload_id_;
}

size_t TransferHandle::PartCount() const {
  MutexLock lock(mutex_);
  return parts_.size();
}

size_t TransferHandle::CompletedPartCount() const {
  MutexLock lock(mutex_);
  return static_cast<size_t>(std::count_if(
      parts_.begin(), parts_.end(), [](const Part& p) { return p.state == PartState::kDone; }));
}

}  // namespace s3
