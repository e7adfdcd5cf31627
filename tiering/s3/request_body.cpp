/*
 * Supplies request bytes from memory or from a file range, each body keeping its own read
 * position. Rewind sets that position to 0 and reports whether the body can be sent; Read then
 * copies the next piece and advances by what it copied, until it returns 0 at the end.
 */
#include "tiering/s3/request_body.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace s3 {

bool BufferBody::Rewind() {
  pos_ = 0;
  // A null pointer is accepted only for an empty body, which has nothing to read.
  return data_ != nullptr || size_ == 0;
}

long BufferBody::Read(char* dst, size_t n) {
  if (data_ == nullptr && size_ > 0) return -1;
  size_t take = std::min(n, size_ - pos_);
  // The null data of an empty body must not reach memcpy, even for 0 bytes.
  if (take > 0) std::memcpy(dst, data_ + pos_, take);
  pos_ += take;
  return static_cast<long>(take);
}

bool StringBody::Rewind() {
  pos_ = 0;
  return true;
}

long StringBody::Read(char* dst, size_t n) {
  size_t take = std::min(n, text_.size() - pos_);
  if (take > 0) std::memcpy(dst, text_.data() + pos_, take);
  pos_ += take;
  return static_cast<long>(take);
}

FileBody::FileBody(const std::string& path, uint64_t offset, uint64_t length)
    : owned_(true), offset_(offset), length_(length) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = fmt::format("cannot open {}: {}", path, std::strerror(errno));
}

FileBody::FileBody(const std::string& path) : owned_(true) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0) {
    error_ = fmt::format("cannot open {}: {}", path, std::strerror(errno));
  } else if (::fstat(fd_, &st) != 0) {
    error_ = fmt::format("cannot stat {}: {}", path, std::strerror(errno));
  } else {
    length_ = static_cast<uint64_t>(st.st_size);
  }
}

FileBody::FileBody(int fd, uint64_t offset, uint64_t length)
    : fd_(fd), owned_(false), offset_(offset), length_(length) {
  if (fd_ < 0) error_ = "no file descriptor";
}

FileBody::~FileBody() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FileBody::Rewind() {
  pos_ = 0;
  // The error is not cleared, so after a failed open, stat or read each later rewind fails too.
  return fd_ >= 0 && error_.empty();
}

long FileBody::Read(char* dst, size_t n) {
  if (fd_ < 0 || !error_.empty()) return -1;
  uint64_t left = length_ - pos_;
  // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be cut off by
  // the cast.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(fd_, dst, want, static_cast<off_t>(offset_ + pos_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = fmt::format("read failed: {}", std::strerror(errno));
    return -1;
  }
  if (got == 0) {
    // The file ended before the announced length: sending less would leave
    // the request hanging on the content length.
    error_ = fmt::format("file ends at {} bytes, {} announced", offset_ + pos_, offset_ + length_);
    return -1;
  }
  // A short read is no failure: only the bytes received count, and the next call goes on behind
  // them.
  pos_ += static_cast<uint64_t>(got);
  return static_cast<long>(got);
}

}  // namespace s3
