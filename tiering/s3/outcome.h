// Outcome: the result of one S3 request: either the operation's result
// record or the S3Error that ended it. A plain value owned by the caller.
#pragma once

#include <utility>

#include "tiering/s3/s3_error.h"

namespace s3 {

template <typename R>
class Outcome {
 public:
  Outcome(R result) : success_(true), result_(std::move(result)) {}      // NOLINT: implicit
  Outcome(S3Error error) : success_(false), error_(std::move(error)) {}  // NOLINT: implicit

  bool IsSuccess() const { return success_; }
  const R& GetResult() const { return result_; }
  R& GetResult() { return result_; }
  const S3Error& GetError() const { return error_; }

 private:
  bool success_;
  R result_{};
  S3Error error_{};
};

}  // namespace s3
