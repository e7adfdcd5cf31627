// Exception: the second, message-only exception base (used by the work
// queues), and InvalidArgsException, which the application catches around a
// command's run.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(const char* message) : message_(message) {}
  explicit Exception(const std::string& message) : message_(message) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class InvalidArgsException : public Exception {
 public:
  using Exception::Exception;
};
