/*
 * Turns the failure of a request into an S3Error, settling its type and whether a repeat may help.
 * The code of an error body is looked up in a constant table, and the HTTP status decides about
 * retrying only when the table lacks the code. An answer without a body is judged by its status
 * alone. A libcurl result is split into TLS and setup failures, which are final, and the rest,
 * which are handed to Network. Nothing is kept between calls, so the functions need no order or
 * locking.
 */
#include "tiering/s3/s3_error.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace s3 {

namespace {

// One row of the lookup table. `code` views a string literal, which lives as long as the program,
// and `retryable` is used as it stands whatever HTTP status came with the code.
struct CodeEntry {
  std::string_view code;
  ErrorType type;
  bool retryable;
};

// Error codes of S3 answers and of the generic service errors, with the type
// they map to and whether repeating the request may help.
constexpr CodeEntry kCodes[] = {
    {"NoSuchKey", ErrorType::NO_SUCH_KEY, false},
    {"NoSuchBucket", ErrorType::NO_SUCH_BUCKET, false},
    {"NoSuchUpload", ErrorType::NO_SUCH_UPLOAD, false},
    {"BucketAlreadyExists", ErrorType::BUCKET_ALREADY_EXISTS, false},
    {"BucketAlreadyOwnedByYou", ErrorType::BUCKET_ALREADY_OWNED_BY_YOU, false},
    {"InvalidObjectState", ErrorType::INVALID_OBJECT_STATE, false},
    {"ObjectAlreadyInActiveTierError", ErrorType::OBJECT_ALREADY_IN_ACTIVE_TIER, false},
    {"ObjectNotInActiveTierError", ErrorType::OBJECT_NOT_IN_ACTIVE_TIER, false},
    {"IncompleteSignature", ErrorType::INCOMPLETE_SIGNATURE, false},
    {"IncompleteSignatureException", ErrorType::INCOMPLETE_SIGNATURE, false},
    {"InternalFailure", ErrorType::INTERNAL_FAILURE, true},
    {"InternalError", ErrorType::INTERNAL_FAILURE, true},
    {"InternalServerError", ErrorType::INTERNAL_FAILURE, true},
    {"InvalidAction", ErrorType::INVALID_ACTION, false},
    {"InvalidClientTokenId", ErrorType::INVALID_CLIENT_TOKEN_ID, false},
    {"InvalidParameterCombination", ErrorType::INVALID_PARAMETER_COMBINATION, false},
    {"InvalidQueryParameter", ErrorType::INVALID_QUERY_PARAMETER, false},
    {"InvalidParameterValue", ErrorType::INVALID_PARAMETER_VALUE, false},
    {"MissingAction", ErrorType::MISSING_ACTION, false},
    {"MissingAuthenticationToken", ErrorType::MISSING_AUTHENTICATION_TOKEN, false},
    {"MissingParameter", ErrorType::MISSING_PARAMETER, false},
    {"OptInRequired", ErrorType::OPT_IN_REQUIRED, false},
    {"RequestExpired", ErrorType::REQUEST_EXPIRED, true},
    {"ServiceUnavailable", ErrorType::SERVICE_UNAVAILABLE, true},
    {"ServiceUnavailableException", ErrorType::SERVICE_UNAVAILABLE, true},
    {"Throttling", ErrorType::THROTTLING, true},
    {"ThrottlingException", ErrorType::THROTTLING, true},
    {"ValidationError", ErrorType::VALIDATION, false},
    {"ValidationException", ErrorType::VALIDATION, false},
    {"AccessDenied", ErrorType::ACCESS_DENIED, false},
    {"AccessDeniedException", ErrorType::ACCESS_DENIED, false},
    {"ResourceNotFound", ErrorType::RESOURCE_NOT_FOUND, false},
    {"ResourceNotFoundException", ErrorType::RESOURCE_NOT_FOUND, false},
    {"UnrecognizedClient", ErrorType::UNRECOGNIZED_CLIENT, false},
    {"UnrecognizedClientException", ErrorType::UNRECOGNIZED_CLIENT, false},
    {"MalformedQueryString", ErrorType::MALFORMED_QUERY_STRING, false},
    {"SlowDown", ErrorType::SLOW_DOWN, true},
    {"RequestTimeTooSkewed", ErrorType::REQUEST_TIME_TOO_SKEWED, true},
    {"InvalidSignature", ErrorType::INVALID_SIGNATURE, false},
    {"InvalidSignatureException", ErrorType::INVALID_SIGNATURE, false},
    {"SignatureDoesNotMatch", ErrorType::SIGNATURE_DOES_NOT_MATCH, false},
    {"InvalidAccessKeyId", ErrorType::INVALID_ACCESS_KEY_ID, false},
    {"RequestTimeout", ErrorType::REQUEST_TIMEOUT, true},
    {"RequestTimeoutException", ErrorType::REQUEST_TIMEOUT, true},
};

}  // namespace

S3Error::S3Error(ErrorType type, std::string exception_name, std::string message, bool retryable,
                 int http_status)
    : type_(type),
      exception_name_(std::move(exception_name)),
      message_(std::move(message)),
      retryable_(retryable),
      http_status_(http_status) {}

// An exact list, not a range: 501 and 505 yield false although they are 5xx. FromCode relies on
// this for codes without a table row, so adding a status here also makes unknown codes received
// with it retryable.
bool S3Error::IsRetryableHttpStatus(int http_status) {
  switch (http_status) {
    case 408:  // request timeout
    case 419:  // authentication timeout
    case 429:  // too many requests
    case 440:  // login timeout
    case 500:
    case 502:
    case 503:
    case 504:
    case 509:  // bandwidth limit exceeded
    case 598:  // network read timeout
    case 599:  // network connect timeout
      return true;
    default:
      return false;
  }
}

// Scans the table from the top and takes the first row whose code matches exactly, including case.
// The row's flag wins over the status: "Throttling" with status 400 is retryable although 400 is
// not in IsRetryableHttpStatus.
S3Error S3Error::FromCode(const std::string& code, std::string message, int http_status) {
  for (const CodeEntry& e : kCodes) {
    // Moving `message` inside the loop is fine because the move happens only on the way out.
    if (e.code == code) return S3Error(e.type, code, std::move(message), e.retryable, http_status);
  }
  // With no row to go by, the status decides: "SomethingNew" with 503 is retryable, "InvalidRange"
  // with 416 is not. An empty code ends here too.
  return S3Error(ErrorType::UNKNOWN, code, std::move(message), IsRetryableHttpStatus(http_status),
                 http_status);
}

// Type and retry flag are settled separately, so a status without a case of its own can still be
// retryable: 502 stays UNKNOWN but may be repeated.
S3Error S3Error::FromHttpStatus(int http_status) {
  ErrorType type = ErrorType::UNKNOWN;
  switch (http_status) {
    case 401:
    case 403:
      type = ErrorType::ACCESS_DENIED;
      break;
    case 404:
      type = ErrorType::RESOURCE_NOT_FOUND;
      break;
    case 429:
      type = ErrorType::SLOW_DOWN;
      break;
    case 500:
      type = ErrorType::INTERNAL_FAILURE;
      break;
    case 503:
      type = ErrorType::SERVICE_UNAVAILABLE;
      break;
    case 509:
      type = ErrorType::THROTTLING;
      break;
    case 408:
    case 419:
    case 440:
    case 504:
    case 598:
    case 599:
      type = ErrorType::REQUEST_TIMEOUT;
      break;
    default:
      break;
  }
  // Wider than the rule for error bodies: without a code to say more, every 5xx counts as passing.
  // So a bare 501 is retryable, while 501 with the code "NotImplemented" is not. The first operand
  // is still needed for 408, 419, 429 and 440, which lie outside the range.
  bool retryable = IsRetryableHttpStatus(http_status) || (http_status >= 500 && http_status < 600);
  return S3Error(type, "", fmt::format("HTTP status {} without an error body", http_status),
                 retryable, http_status);
}

// Status 0 tells callers that no HTTP answer stands behind the error.
S3Error S3Error::Network(std::string message) {
  return S3Error(ErrorType::NETWORK_CONNECTION, "", std::move(message), true, 0);
}

// Takes a plain int so that the header does not need curl.h; the cast brings back the enum for the
// switch.
S3Error S3Error::FromCurl(int curl_code, std::string message) {
  switch (static_cast<CURLcode>(curl_code)) {
    // The peer's certificate or name was not accepted, or TLS cannot be set
    // up with what this side has: the same at every attempt.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      // The type is the same UNKNOWN as for setup failures below, so only the exception name tells
      // the two groups apart.
      return S3Error(ErrorType::UNKNOWN, "TlsVerificationFailed", std::move(message), false, 0);
    // A request libcurl cannot make as it was built or asked.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return S3Error(ErrorType::UNKNOWN, "ClientSetupFailed", std::move(message), false, 0);
    default:
      // Codes not listed above count as passing. CURLE_SSL_CONNECT_ERROR is among them: a
      // handshake can also break because the connection dropped, which a new attempt may cure.
      return Network(std::move(message));
  }
}

// The caller picks type and name, but not the retry flag: INTERNAL_FAILURE made here is final,
// whereas the same type from the table is retryable.
S3Error S3Error::Local(ErrorType type, std::string exception_name, std::string message) {
  return S3Error(type, std::move(exception_name), std::move(message), false, 0);
}

}  // namespace s3
