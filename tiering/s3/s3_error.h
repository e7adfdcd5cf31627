// S3Error: the failure of one S3 request as the client reports it: an error
// type (numbered as the object-store layer above expects them), the store's
// error code text (the XML <Code>, e.g. "InvalidRange", or empty for an
// answer without an error body), a message, whether repeating the request
// may help, and the HTTP status (0 when no answer arrived). A plain value.
//
// The map from what came back to a type lives here too: FromCode for an
// error body, FromHttpStatus for an answer without one, Network and
// FromCurl for a transport failure.
#pragma once

#include <string>

namespace s3 {

enum class ErrorType : int {
  INCOMPLETE_SIGNATURE = 0,
  INTERNAL_FAILURE = 1,
  INVALID_ACTION = 2,
  INVALID_CLIENT_TOKEN_ID = 3,
  INVALID_PARAMETER_COMBINATION = 4,
  INVALID_QUERY_PARAMETER = 5,
  INVALID_PARAMETER_VALUE = 6,
  MISSING_ACTION = 7,
  MISSING_AUTHENTICATION_TOKEN = 8,
  MISSING_PARAMETER = 9,
  OPT_IN_REQUIRED = 10,
  REQUEST_EXPIRED = 11,
  SERVICE_UNAVAILABLE = 12,
  THROTTLING = 13,
  VALIDATION = 14,
  ACCESS_DENIED = 15,
  RESOURCE_NOT_FOUND = 16,
  UNRECOGNIZED_CLIENT = 17,
  MALFORMED_QUERY_STRING = 18,
  SLOW_DOWN = 19,
  REQUEST_TIME_TOO_SKEWED = 20,
  INVALID_SIGNATURE = 21,
  SIGNATURE_DOES_NOT_MATCH = 22,
  INVALID_ACCESS_KEY_ID = 23,
  REQUEST_TIMEOUT = 24,
  NETWORK_CONNECTION = 99,
  UNKNOWN = 100,
  BUCKET_ALREADY_EXISTS = 129,
  BUCKET_ALREADY_OWNED_BY_YOU = 130,
  INVALID_OBJECT_STATE = 131,
  NO_SUCH_BUCKET = 132,
  NO_SUCH_KEY = 133,
  NO_SUCH_UPLOAD = 134,
  OBJECT_ALREADY_IN_ACTIVE_TIER = 135,
  OBJECT_NOT_IN_ACTIVE_TIER = 136,
};

class S3Error {
 public:
  S3Error() = default;
  S3Error(ErrorType type, std::string exception_name, std::string message, bool retryable,
          int http_status = 0);

  // The error of an error body with code `code` (the XML <Code>) received
  // with `http_status`. Unknown codes are UNKNOWN with the code kept as the
  // exception name, retryable when the status is one worth repeating.
  static S3Error FromCode(const std::string& code, std::string message, int http_status);
  // The error of a failed answer without an error body (HEAD requests, or a
  // store that sends none): 401/403, 404, 408, 429, 500, 503, ... .
  static S3Error FromHttpStatus(int http_status);
  // A transport failure (connect, reset, time-out, TLS): NETWORK_CONNECTION,
  // retryable, no HTTP status.
  static S3Error Network(std::string message);
  // The error of a transfer that libcurl ended with `curl_code` (a
  // CURLcode): a failed TLS verification or a request libcurl cannot make
  // is refused at every attempt, so it is not retryable; every other
  // transport failure is a retryable network error as Network makes it.
  static S3Error FromCurl(int curl_code, std::string message);
  // A request refused or ended on this side (bad argument, a body that does
  // not fit the caller's buffer, a local file that fails): never retryable.
  static S3Error Local(ErrorType type, std::string exception_name, std::string message);

  ErrorType GetErrorType() const { return type_; }
  const std::string& GetExceptionName() const { return exception_name_; }
  const std::string& GetMessage() const { return message_; }
  bool ShouldRetry() const { return retryable_; }
  int GetResponseCode() const { return http_status_; }

  // Whether an HTTP status is worth repeating the request for (5xx
  // timeouts and unavailability, 429, 408, 509, ...).
  static bool IsRetryableHttpStatus(int http_status);

 private:
  ErrorType type_ = ErrorType::UNKNOWN;
  std::string exception_name_;
  std::string message_;
  bool retryable_ = false;
  int http_status_ = 0;
};

}  // namespace s3
