// RequestBody: the bytes a request sends (an object or a part). The client
// rewinds the body before every attempt, so a repeated request sends the
// same bytes again. A body is held by the request through a shared pointer
// and used by one request at a time.
//
// BufferBody sends caller memory without copying it (the caller keeps the
// memory alive and unchanged until the request returns); FileBody sends a
// range of a local file, read with pread so nothing is shared with other
// users of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace s3 {

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Number of bytes the body sends (the request's content length).
  virtual uint64_t Size() const = 0;
  // Back to the first byte; false when the body cannot be sent (again).
  virtual bool Rewind() = 0;
  // Copies up to `n` next bytes to `dst`; the count copied, 0 at the end,
  // -1 on a failure (Error() says which).
  virtual long Read(char* dst, size_t n) = 0;
  // Why the body failed; empty while it has not.
  virtual std::string Error() const { return {}; }
};

class BufferBody : public RequestBody {
 public:
  BufferBody(const char* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Rewind() override;
  long Read(char* dst, size_t n) override;
  const char* data() const { return data_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Owns its copy of the bytes (small bodies: XML documents, tests).
class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  uint64_t Size() const override { return text_.size(); }
  bool Rewind() override;
  long Read(char* dst, size_t n) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

class FileBody : public RequestBody {
 public:
  // Opens `path` read-only and sends `length` bytes from `offset`. When the
  // file cannot be opened the body fails on its first use (ok() is false).
  FileBody(const std::string& path, uint64_t offset, uint64_t length);
  // The whole file at `path`, its size taken now.
  explicit FileBody(const std::string& path);
  // Reads from `fd`, which the caller owns and keeps open.
  FileBody(int fd, uint64_t offset, uint64_t length);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint64_t Size() const override { return length_; }
  bool Rewind() override;
  long Read(char* dst, size_t n) override;
  std::string Error() const override { return error_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  uint64_t pos_ = 0;
  std::string error_;
};

}  // namespace s3
