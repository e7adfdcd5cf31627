/*
 * Translates status codes at the edge of the object-store layer: the error type of a failed S3
 * request becomes a one-byte code, and that code becomes log text or a system-wide error. Both
 * error mappings merge several inputs into one result, so detail a caller needs must be read
 * before converting.
 */
#include "tiering/status.h"

#include <fmt/format.h>

namespace tiering {

std::string Status::ToStr() const { return fmt::format("(code={})", code); }

NimbErr Status::ToNimbErr() const {
  switch (code) {
    case Ok:
      return NimbErr::OK;
    case LocalIoError:
      return NimbErr::IoError;
    case LocalNoSpace:
      return NimbErr::NoSpaceLeft;
    case S3RetryLater:
      return NimbErr::RpcSendFailed;
    case S3Timeout:
      return NimbErr::RpcTimedout;
    case S3Aborted:
      return NimbErr::Interrupted;
    case S3RemoteChanged:
      return NimbErr::RemoteChanged;
    // Codes without a counterpart end here, S3NotFound, S3InvalidRange and LocalOpenFailed among
    // them, as do values that no enumerator names, since code is a plain uint8_t.
    default:
      return NimbErr::S3Error;
  }
}

Status Status::FromAwsS3Error(const s3::S3Error& error) {
  using s3::ErrorType;
  switch (error.GetErrorType()) {
    case ErrorType::INCOMPLETE_SIGNATURE:
    case ErrorType::INVALID_ACTION:
    case ErrorType::INVALID_CLIENT_TOKEN_ID:
    case ErrorType::INVALID_PARAMETER_COMBINATION:
    case ErrorType::INVALID_QUERY_PARAMETER:
    case ErrorType::INVALID_PARAMETER_VALUE:
    case ErrorType::MISSING_ACTION:
    case ErrorType::MISSING_AUTHENTICATION_TOKEN:
    case ErrorType::MISSING_PARAMETER:
    case ErrorType::OPT_IN_REQUIRED:
    case ErrorType::VALIDATION:
    case ErrorType::ACCESS_DENIED:
    case ErrorType::UNRECOGNIZED_CLIENT:
    case ErrorType::MALFORMED_QUERY_STRING:
    case ErrorType::INVALID_SIGNATURE:
    case ErrorType::SIGNATURE_DOES_NOT_MATCH:
    case ErrorType::INVALID_ACCESS_KEY_ID:
      return S3Failed;
    case ErrorType::INTERNAL_FAILURE:
    case ErrorType::SERVICE_UNAVAILABLE:
      return S3InternalError;
    case ErrorType::REQUEST_EXPIRED:
    case ErrorType::THROTTLING:
    case ErrorType::SLOW_DOWN:
    case ErrorType::REQUEST_TIME_TOO_SKEWED:
    case ErrorType::NETWORK_CONNECTION:
      return S3RetryLater;
    case ErrorType::RESOURCE_NOT_FOUND:
    case ErrorType::NO_SUCH_KEY:
      return S3NotFound;
    case ErrorType::REQUEST_TIMEOUT:
      return S3Timeout;
    // NO_SUCH_BUCKET and NO_SUCH_UPLOAD land here as S3Other (128), so S3NotFound from this
    // function means a missing key or resource, not a missing bucket.
    default:
      return S3Other;
  }
}

}  // namespace tiering
