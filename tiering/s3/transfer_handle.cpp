#include "tiering/s3/transfer_handle.h"

#include <algorithm>

namespace s3 {

TransferHandle::TransferHandle(TransferDirection direction, std::string bucket, std::string key)
    : direction_(direction), bucket_(std::move(bucket)), key_(std::move(key)) {}

TransferStatus TransferHandle::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

S3Error TransferHandle::GetLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

Metadata TransferHandle::GetMetadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return metadata_;
}

uint64_t TransferHandle::GetBytesTransferred() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t bytes = 0;
  for (const Part& p : parts_) bytes += p.state == PartState::kDone ? p.bytes : 0;
  return bytes;
}

uint64_t TransferHandle::GetBytesTotalSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void TransferHandle::WaitUntilFinished() const {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return FinishedLocked(); });
}

std::shared_ptr<const AsyncCallerContext> TransferHandle::GetContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

void TransferHandle::SetContext(std::shared_ptr<const AsyncCallerContext> context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

std::string TransferHandle::GetTargetFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_path_;
}

uint64_t TransferHandle::GetBytesOffset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_;
}

bool TransferHandle::IsMultipart() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return multipart_;
}

std::string TransferHandle::GetMultiPartId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_id_;
}

size_t TransferHandle::PartCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parts_.size();
}

size_t TransferHandle::CompletedPartCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(
      parts_.begin(), parts_.end(), [](const Part& p) { return p.state == PartState::kDone; }));
}

}  // namespace s3
