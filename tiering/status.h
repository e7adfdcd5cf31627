// tiering::Status: the outcome of an object-store operation, a one-byte code
// that tells local-file failures from the outcomes of S3 requests. A small
// value passed by value; ToStr gives its log text, ToNimbErr the system-wide
// error for callers outside the object-store layer, and FromAwsS3Error the
// code of a failed S3 request (by its error type only).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/nimb_err.h"
#include "tiering/s3/s3_error.h"

namespace tiering {

class Status {
 public:
  enum Code : uint8_t {
    Ok = 0,
    LocalOpenFailed = 2,
    LocalIoError = 3,
    LocalNoSpace = 4,
    S3Other = 128,
    S3Failed = 129,
    S3RetryLater = 130,
    S3InternalError = 131,
    S3Timeout = 132,
    S3Aborted = 133,
    S3NotFound = 134,
    S3InvalidRange = 135,
    S3RemoteChanged = 136,
  };

  Status() = default;
  Status(uint8_t c) : code(c) {}  // NOLINT: codes convert implicitly

  // "(code=134)".
  std::string ToStr() const;
  NimbErr ToNimbErr() const;
  static Status FromAwsS3Error(const s3::S3Error& error);

  bool operator==(const Status& other) const { return code == other.code; }
  bool operator!=(const Status& other) const { return code != other.code; }

  uint8_t code = 0;
};

}  // namespace tiering
