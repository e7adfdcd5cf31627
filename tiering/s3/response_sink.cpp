/*
 * Stores response bodies in a caller buffer, a file or a string, or passes them through a byte
 * limit to another sink. Reset prepares a sink for a new attempt, Expect can refuse an announced
 * length before bytes come, and Write checks again, since it does not rely on that announcement.
 */
#include "tiering/s3/response_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace s3 {

bool BufferSink::Reset() {
  size_ = 0;
  overflowed_ = false;
  error_.clear();
  if (!usable()) {
    error_ = buffer_ == nullptr ? "no buffer for the body" : "buffer of 0 bytes for the body";
    return false;
  }
  return true;
}

bool BufferSink::Expect(uint64_t length) {
  if (length > capacity_) {
    overflowed_ = true;
    error_ = fmt::format("body of {} bytes does not fit a buffer of {}", length, capacity_);
    return false;
  }
  return true;
}

bool BufferSink::Write(const char* data, size_t n) {
  if (!usable()) return false;
  // Compares with the room left, because adding size_ and n could wrap around.
  if (n > capacity_ - size_) {
    overflowed_ = true;
    error_ = fmt::format("body longer than the buffer of {} bytes", capacity_);
    return false;
  }
  std::memcpy(buffer_ + size_, data, n);
  size_ += n;
  return true;
}

FileSink::FileSink(const std::string& path, uint64_t offset) : owned_(true), offset_(offset) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) error_ = fmt::format("cannot open {}: {}", path, std::strerror(errno));
}

FileSink::FileSink(int fd, uint64_t offset) : fd_(fd), owned_(false), offset_(offset) {
  if (fd_ < 0) error_ = "no file descriptor";
}

FileSink::~FileSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FileSink::Reset() {
  pos_ = 0;
  errno_ = 0;
  // Returns before the clear below, so the reason the file could not be opened stays readable.
  if (fd_ < 0) return false;
  error_.clear();
  return true;
}

bool FileSink::Write(const char* data, size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    ssize_t put = ::pwrite(fd_, data, n, static_cast<off_t>(offset_ + pos_));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it; retrying could loop without
      // end.
      errno_ = put < 0 ? errno : EIO;
      error_ = fmt::format("write failed: {}", put < 0 ? std::strerror(errno_) : "no progress");
      return false;
    }
    pos_ += static_cast<uint64_t>(put);
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool StringSink::Reset() {
  data_.clear();
  overflowed_ = false;
  error_.clear();
  return true;
}

bool StringSink::Expect(uint64_t length) {
  if (limit_ != 0 && length > limit_) {
    overflowed_ = true;
    error_ = fmt::format("body of {} bytes exceeds the limit of {}", length, limit_);
    return false;
  }
  // Reserving is only an optimization: from 1 GiB up, the announced length alone allocates nothing
  // and the string grows as bytes arrive.
  if (length < (uint64_t{1} << 30)) data_.reserve(static_cast<size_t>(length));
  return true;
}

bool StringSink::Write(const char* data, size_t n) {
  // A limit of 0 means none and must be tested first, as the subtraction would otherwise wrap.
  if (limit_ != 0 && n > limit_ - data_.size()) {
    overflowed_ = true;
    error_ = fmt::format("body exceeds the limit of {} bytes", limit_);
    return false;
  }
  data_.append(data, n);
  return true;
}

bool BoundedSink::Reset() {
  written_ = 0;
  overflowed_ = false;
  return inner_->Reset();
}

bool BoundedSink::Expect(uint64_t length) {
  if (length > limit_) {
    if (!discard_excess_) {
      overflowed_ = true;
      return false;
    }
    // The inner sink is told only of the bytes it will get, so it does not refuse a body whose
    // excess is dropped here.
    length = limit_;
  }
  return inner_->Expect(length);
}

bool BoundedSink::Write(const char* data, size_t n) {
  const uint64_t room = limit_ - written_;
  size_t take = n;
  if (n > room) {
    if (!discard_excess_) {
      overflowed_ = true;
      return false;
    }
    take = static_cast<size_t>(room);
  }
  written_ += take;
  // Reset leaves this mark alone, so it holds the furthest point of any attempt, not just the
  // current one.
  reached_ = std::max(reached_, written_);
  // Dropped bytes count as success: with a limit of 10 and 8 written, 5 more pass on 2, and later
  // writes pass on nothing yet return true.
  return take == 0 || inner_->Write(data, take);
}

std::string BoundedSink::Error() const {
  return overflowed_ ? fmt::format("the store sent more than the {} bytes asked for", limit_)
                     : inner_->Error();
}

}  // namespace s3
