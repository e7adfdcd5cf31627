// DownloadTarget: where the transfer manager puts the bytes of one download.
// A download is fetched in parts that run at the same time; the target hands
// out one sink per part, positioned at the part's offset from the start of
// the download, so each part lands in place without an intermediate copy.
// The transfer manager makes a target through the caller's factory at the
// start of every attempt and holds it through a shared pointer until the
// attempt ends.
//
// FileDownloadTarget writes into a local file at an offset (the file is
// opened for reading and writing without truncation, created when missing);
// BufferDownloadTarget writes into a fixed caller buffer and refuses bytes
// beyond its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tiering/s3/response_sink.h"

namespace s3 {

class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  // False when the target cannot take bytes (Error() says why); the attempt
  // then fails before any request.
  virtual bool ok() const = 0;
  virtual std::string Error() const = 0;
  // The sink of the part of `length` bytes at `offset` from the start of the
  // download.
  virtual std::shared_ptr<ResponseSink> Part(uint64_t offset, uint64_t length) = 0;
  // Called once when an attempt whose parts all arrived ends; false (with
  // Error() saying why) when the bytes may not have reached their place,
  // which fails the attempt.
  virtual bool Close() { return true; }
};

using DownloadTargetFactory = std::function<std::shared_ptr<DownloadTarget>()>;

class FileDownloadTarget : public DownloadTarget {
 public:
  // Byte 0 of the download goes to `file_offset` of `path`.
  FileDownloadTarget(const std::string& path, uint64_t file_offset);
  // Takes over `fd`, open for writing (negative: the target is not ok).
  FileDownloadTarget(int fd, uint64_t file_offset);
  ~FileDownloadTarget() override;
  FileDownloadTarget(const FileDownloadTarget&) = delete;
  FileDownloadTarget& operator=(const FileDownloadTarget&) = delete;

  bool ok() const override { return fd_ >= 0; }
  std::string Error() const override { return error_; }
  std::shared_ptr<ResponseSink> Part(uint64_t offset, uint64_t length) override;
  // Closes the file: a failed close may mean a failed write-back.
  bool Close() override;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t file_offset_;
  std::string error_;
};

class BufferDownloadTarget : public DownloadTarget {
 public:
  // `buffer` of `capacity` bytes, owned by the caller, who keeps it alive
  // until the transfer has finished.
  BufferDownloadTarget(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  bool ok() const override { return buffer_ != nullptr || capacity_ == 0; }
  std::string Error() const override { return ok() ? "" : "no buffer"; }
  // A part that does not lie inside the buffer gets a sink that refuses
  // every byte.
  std::shared_ptr<ResponseSink> Part(uint64_t offset, uint64_t length) override;

 private:
  char* buffer_;
  size_t capacity_;
};

}  // namespace s3
