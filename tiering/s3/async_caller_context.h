// AsyncCallerContext: what a caller attaches to an asynchronous transfer to
// recognise it later (in a progress callback, say). The transfer handle
// keeps it through a shared pointer; callers derive their own contexts from
// it.
#pragma once

#include <string>
#include <utility>

namespace s3 {

class AsyncCallerContext {
 public:
  AsyncCallerContext() = default;
  explicit AsyncCallerContext(std::string uuid) : uuid_(std::move(uuid)) {}
  virtual ~AsyncCallerContext() = default;

  const std::string& GetUUID() const { return uuid_; }
  void SetUUID(std::string uuid) { uuid_ = std::move(uuid); }

 private:
  std::string uuid_;
};

}  // namespace s3
