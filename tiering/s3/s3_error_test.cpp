/*
 * Checks how failures map to an S3Error, with one table of cases for each source: error bodies,
 * bare HTTP statuses and libcurl results. Each row names the input with the expected type and
 * retry flag, and a loop runs it through the matching factory function and reads the result back
 * through the getters. The tests need no server or client, since the mapping is a pure function of
 * its arguments. A new code or status in the mapping should get a row here.
 */
#include "tiering/s3/s3_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace s3 {
namespace {

// The rows cover both ways through FromCode: codes with a table entry, where the status has no
// say, and codes without one. "Throttling" and "RequestTimeout" come with status 400, which alone
// would not be retryable, so they show that the entry wins.
TEST(S3Error, CodesOfErrorBodies) {
  struct {
    const char* code;
    int status;
    ErrorType type;
    bool retryable;
  } cases[] = {
      {"NoSuchKey", 404, ErrorType::NO_SUCH_KEY, false},
      {"NoSuchBucket", 404, ErrorType::NO_SUCH_BUCKET, false},
      {"NoSuchUpload", 404, ErrorType::NO_SUCH_UPLOAD, false},
      {"AccessDenied", 403, ErrorType::ACCESS_DENIED, false},
      {"SignatureDoesNotMatch", 403, ErrorType::SIGNATURE_DOES_NOT_MATCH, false},
      {"InvalidAccessKeyId", 403, ErrorType::INVALID_ACCESS_KEY_ID, false},
      {"RequestTimeTooSkewed", 403, ErrorType::REQUEST_TIME_TOO_SKEWED, true},
      {"SlowDown", 503, ErrorType::SLOW_DOWN, true},
      {"Throttling", 400, ErrorType::THROTTLING, true},
      {"RequestExpired", 400, ErrorType::REQUEST_EXPIRED, true},
      {"InternalError", 500, ErrorType::INTERNAL_FAILURE, true},
      {"ServiceUnavailable", 503, ErrorType::SERVICE_UNAVAILABLE, true},
      {"RequestTimeout", 400, ErrorType::REQUEST_TIMEOUT, true},
      {"BucketAlreadyExists", 409, ErrorType::BUCKET_ALREADY_EXISTS, false},
      {"BucketAlreadyOwnedByYou", 409, ErrorType::BUCKET_ALREADY_OWNED_BY_YOU, false},
      {"InvalidObjectState", 403, ErrorType::INVALID_OBJECT_STATE, false},
      {"MalformedQueryString", 400, ErrorType::MALFORMED_QUERY_STRING, false},
      {"MissingParameter", 400, ErrorType::MISSING_PARAMETER, false},
      // Codes without an entry keep their name; the status decides.
      {"InvalidRange", 416, ErrorType::UNKNOWN, false},
      {"EntityTooSmall", 400, ErrorType::UNKNOWN, false},
      {"NotImplemented", 501, ErrorType::UNKNOWN, false},
      {"SomethingNew", 503, ErrorType::UNKNOWN, true},
  };
  for (const auto& c : cases) {
    S3Error e = S3Error::FromCode(c.code, "msg", c.status);
    // The code is printed on failure because every row runs through the same lines.
    EXPECT_EQ(e.GetErrorType(), c.type) << c.code;
    EXPECT_EQ(e.ShouldRetry(), c.retryable) << c.code;
    // The left side is a std::string, so this compares the text and not the pointers. The code
    // must survive for known and unknown codes alike.
    EXPECT_EQ(e.GetExceptionName(), c.code);
    EXPECT_EQ(e.GetMessage(), "msg");
    EXPECT_EQ(e.GetResponseCode(), c.status);
  }
}

// Here the status is all there is. Rows 502 and 501 pin down that an UNKNOWN type can still be
// retryable, and 501 gives the opposite answer to "NotImplemented" with 501 in the test above.
TEST(S3Error, AnswersWithoutBody) {
  struct {
    int status;
    ErrorType type;
    bool retryable;
  } cases[] = {
      {404, ErrorType::RESOURCE_NOT_FOUND, false},
      {403, ErrorType::ACCESS_DENIED, false},
      {401, ErrorType::ACCESS_DENIED, false},
      {400, ErrorType::UNKNOWN, false},
      {416, ErrorType::UNKNOWN, false},
      {429, ErrorType::SLOW_DOWN, true},
      {408, ErrorType::REQUEST_TIMEOUT, true},
      {500, ErrorType::INTERNAL_FAILURE, true},
      {503, ErrorType::SERVICE_UNAVAILABLE, true},
      {504, ErrorType::REQUEST_TIMEOUT, true},
      {509, ErrorType::THROTTLING, true},
      {502, ErrorType::UNKNOWN, true},
      {501, ErrorType::UNKNOWN, true},
  };
  for (const auto& c : cases) {
    S3Error e = S3Error::FromHttpStatus(c.status);
    EXPECT_EQ(e.GetErrorType(), c.type) << c.status;
    EXPECT_EQ(e.ShouldRetry(), c.retryable) << c.status;
    EXPECT_EQ(e.GetExceptionName(), "") << c.status;
    EXPECT_EQ(e.GetResponseCode(), c.status);
    // Only the presence of the number is checked, so the wording of the message may change.
    EXPECT_NE(e.GetMessage().find(std::to_string(c.status)), std::string::npos);
  }
}

TEST(S3Error, NetworkAndLocalFailures) {
  S3Error n = S3Error::Network("connection refused");
  EXPECT_EQ(n.GetErrorType(), ErrorType::NETWORK_CONNECTION);
  EXPECT_TRUE(n.ShouldRetry());
  EXPECT_EQ(n.GetResponseCode(), 0);
  EXPECT_EQ(n.GetMessage(), "connection refused");

  // INTERNAL_FAILURE is chosen with effect: the same type from an "InternalError" body is
  // retryable, so this shows that Local ignores what the type would suggest.
  S3Error l = S3Error::Local(ErrorType::INTERNAL_FAILURE, "LocalWriteFailed", "disk full");
  EXPECT_FALSE(l.ShouldRetry());
  EXPECT_EQ(l.GetExceptionName(), "LocalWriteFailed");
}

// Rows come from each of the three outcomes of FromCurl: TLS refusal, a request that cannot be
// made, and a network error. CURLE_SSL_CONNECT_ERROR stands with the network errors despite its
// name, which guards against moving it to the final TLS group.
TEST(S3Error, TransportFailuresOfLibcurl) {
  struct {
    CURLcode code;
    ErrorType type;
    const char* name;
    bool retryable;
  } cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION, ErrorType::UNKNOWN, "TlsVerificationFailed", false},
      {CURLE_SSL_CACERT_BADFILE, ErrorType::UNKNOWN, "TlsVerificationFailed", false},
      {CURLE_SSL_ISSUER_ERROR, ErrorType::UNKNOWN, "TlsVerificationFailed", false},
      {CURLE_URL_MALFORMAT, ErrorType::UNKNOWN, "ClientSetupFailed", false},
      {CURLE_COULDNT_CONNECT, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_COULDNT_RESOLVE_HOST, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_SSL_CONNECT_ERROR, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_PARTIAL_FILE, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_GOT_NOTHING, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_RECV_ERROR, ErrorType::NETWORK_CONNECTION, "", true},
      {CURLE_OPERATION_TIMEDOUT, ErrorType::NETWORK_CONNECTION, "", true},
  };
  for (const auto& c : cases) {
    S3Error e = S3Error::FromCurl(c.code, "why");
    EXPECT_EQ(e.GetErrorType(), c.type) << c.code;
    // The name is what separates the two final groups, as both have type UNKNOWN; network errors
    // leave it empty.
    EXPECT_EQ(e.GetExceptionName(), c.name) << c.code;
    EXPECT_EQ(e.ShouldRetry(), c.retryable) << c.code;
    EXPECT_EQ(e.GetMessage(), "why");
    // No HTTP answer is involved in any row, so the status is 0 for final and retryable errors
    // alike.
    EXPECT_EQ(e.GetResponseCode(), 0);
  }
}

}  // namespace
}  // namespace s3
