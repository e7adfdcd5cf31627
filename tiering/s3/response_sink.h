// ResponseSink: where the body of a successful GetObject goes. The client
// resets the sink before every attempt and announces the length the store
// sends before the first byte, so a sink can refuse a body that would not
// fit. Error answers never reach the sink. A sink is held by the request
// through a shared pointer and used by one request at a time.
//
// BufferSink writes into a fixed caller buffer (zero copy; a body longer
// than the buffer is refused cleanly); FileSink writes into a local file at
// an offset with pwrite; StringSink collects the bytes in memory;
// BoundedSink passes at most a given number of bytes on to another sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace s3 {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Forget the bytes of an earlier attempt; false when the sink is unusable.
  virtual bool Reset() = 0;
  // The store announced `length` bytes (only called when it did); false
  // refuses the body.
  virtual bool Expect(uint64_t length) {
    (void)length;
    return true;
  }
  // Takes the next `n` bytes; false stops the transfer (Error() says why).
  virtual bool Write(const char* data, size_t n) = 0;
  // Called once after the last byte of a successful answer; false when the
  // bytes could not be made durable (e.g. a failed flush).
  virtual bool Finish() { return true; }
  // Why the sink refused or failed; empty while it has not.
  virtual std::string Error() const = 0;
  // True when the failure was a body longer than the sink can hold.
  virtual bool Overflowed() const { return false; }
};

class BufferSink : public ResponseSink {
 public:
  // `buffer` of `capacity` bytes, owned by the caller. A null buffer or a
  // capacity of 0 makes every request with this sink fail before it is sent.
  BufferSink(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  bool usable() const { return buffer_ != nullptr && capacity_ > 0; }
  bool Reset() override;
  bool Expect(uint64_t length) override;
  bool Write(const char* data, size_t n) override;
  std::string Error() const override { return error_; }
  bool Overflowed() const override { return overflowed_; }
  // Bytes received so far.
  size_t size() const { return size_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t size_ = 0;
  bool overflowed_ = false;
  std::string error_;
};

class FileSink : public ResponseSink {
 public:
  // Opens (creates when missing, never truncates) `path` for writing; bytes
  // land at `offset` onwards.
  FileSink(const std::string& path, uint64_t offset);
  // Writes into `fd`, which the caller owns and keeps open.
  FileSink(int fd, uint64_t offset);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Reset() override;
  bool Write(const char* data, size_t n) override;
  std::string Error() const override { return error_; }
  uint64_t size() const { return pos_; }
  // The errno of the failed write (EIO for one that made no progress); 0
  // while none failed.
  int error_number() const { return errno_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  uint64_t offset_ = 0;
  uint64_t pos_ = 0;
  int errno_ = 0;
  std::string error_;
};

class StringSink : public ResponseSink {
 public:
  // `limit`: the longest body taken (0: no limit).
  explicit StringSink(size_t limit = 0) : limit_(limit) {}
  bool Reset() override;
  bool Expect(uint64_t length) override;
  bool Write(const char* data, size_t n) override;
  std::string Error() const override { return error_; }
  bool Overflowed() const override { return overflowed_; }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  size_t limit_;
  std::string data_;
  bool overflowed_ = false;
  std::string error_;
};

// Passes at most `limit` bytes on to `inner`, so a store that sends more
// than was asked for cannot write past the range the caller gave. Bytes
// beyond the limit are refused (the transfer stops, Overflowed() is true),
// or, with `discard_excess`, dropped while the transfer goes on.
class BoundedSink : public ResponseSink {
 public:
  BoundedSink(std::shared_ptr<ResponseSink> inner, uint64_t limit, bool discard_excess = false)
      : inner_(std::move(inner)), limit_(limit), discard_excess_(discard_excess) {}
  bool Reset() override;
  bool Expect(uint64_t length) override;
  bool Write(const char* data, size_t n) override;
  bool Finish() override { return inner_->Finish(); }
  std::string Error() const override;
  bool Overflowed() const override { return overflowed_ || inner_->Overflowed(); }
  // Bytes passed on.
  uint64_t written() const { return written_; }
  // The most bytes any attempt passed on; a reset does not forget them.
  uint64_t reached() const { return reached_; }

 private:
  std::shared_ptr<ResponseSink> inner_;
  uint64_t limit_;
  bool discard_excess_;
  uint64_t written_ = 0;
  uint64_t reached_ = 0;
  bool overflowed_ = false;
};

}  // namespace s3
