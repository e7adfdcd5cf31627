/*
 * Gives each part of a download a sink that writes at the part's own place in one file or one
 * buffer. The file target opens or adopts a descriptor, which its sinks use and which it closes
 * itself, so writing must end before Close or destruction.
 */
#include "tiering/s3/download_target.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tiering/s3/file_close.h"

namespace s3 {

FileDownloadTarget::FileDownloadTarget(const std::string& path, uint64_t file_offset)
    : file_offset_(file_offset) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Creates the file only when it is absent; existing content is never truncated.
  if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) error_ = fmt::format("cannot open {}: {}", path, std::strerror(errno));
}

FileDownloadTarget::FileDownloadTarget(int fd, uint64_t file_offset)
    : fd_(fd), file_offset_(file_offset) {
  if (fd_ < 0) error_ = "no file descriptor";
}

FileDownloadTarget::~FileDownloadTarget() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDownloadTarget::Close() {
  if (fd_ < 0) return error_.empty();
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same number again, even after a
  // failure.
  fd_ = -1;
  if (CloseFile(fd) != 0) {
    error_ = fmt::format("close failed: {}", std::strerror(errno));
    return false;
  }
  return true;
}

std::shared_ptr<ResponseSink> FileDownloadTarget::Part(uint64_t offset, uint64_t length) {
  (void)length;
  return std::make_shared<FileSink>(fd_, file_offset_ + offset);
}

std::shared_ptr<ResponseSink> BufferDownloadTarget::Part(uint64_t offset, uint64_t length) {
  // Subtracting avoids overflow in offset + length: with capacity 10 and offset 8, at most 2 bytes
  // fit. A part outside the buffer gets a sink whose Reset fails.
  if (buffer_ == nullptr || offset > capacity_ || length > capacity_ - offset) {
    return std::make_shared<BufferSink>(nullptr, 0);
  }
  return std::make_shared<BufferSink>(buffer_ + offset, static_cast<size_t>(length));
}

}  // namespace s3
