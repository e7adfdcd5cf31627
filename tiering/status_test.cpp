/*
 * Pins the conversions of Status: to text, to NimbErr and from an S3 error. The tables give the
 * codes as bare numbers, so renumbering an enumerator they cover fails a test even though
 * everything still compiles. The tests build their values in place and need no server or shared
 * state.
 */
#include "tiering/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tiering {
namespace {

TEST(Status, Text) {
  EXPECT_EQ(Status().ToStr(), "(code=0)");
  EXPECT_EQ(Status(Status::S3NotFound).ToStr(), "(code=134)");
  // No enumerator has the value 255; the text comes from the number alone, in decimal because fmt
  // formats a uint8_t as an integer rather than a character.
  EXPECT_EQ(Status(255).ToStr(), "(code=255)");
}

TEST(Status, ToNimbErr) {
  struct {
    uint8_t code;
    NimbErr err;
  } cases[] = {
      {0, NimbErr::OK},
      {3, NimbErr::IoError},
      {4, NimbErr::NoSpaceLeft},
      {130, NimbErr::RpcSendFailed},
      {132, NimbErr::RpcTimedout},
      {133, NimbErr::Interrupted},
      {136, NimbErr::RemoteChanged},
  };
  // The cast to int makes a failure message show 130 as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(Status(c.code).ToNimbErr(), c.err) << int(c.code);
  // Mixes named codes that have no case of their own (2, 128, 129, 131, 134, 135) with values no
  // enumerator has, such as 5, 127 and 137; they must all reach the default.
  for (int code : {1, 2, 5, 127, 128, 129, 131, 134, 135, 137, 255}) {
    EXPECT_EQ(Status(static_cast<uint8_t>(code)).ToNimbErr(), NimbErr::S3Error) << code;
  }
  EXPECT_EQ(fmt::format("{}", Status(Status::S3RemoteChanged).ToNimbErr()), "RemoteChanged");
}

TEST(Status, FromAwsS3Error) {
  using s3::ErrorType;
  // The rows from UNKNOWN down have no case in the switch and check its default, 128.
  struct {
    ErrorType type;
    uint8_t code;
  } cases[] = {
      {ErrorType::INCOMPLETE_SIGNATURE, 129},
      {ErrorType::INVALID_ACTION, 129},
      {ErrorType::INVALID_CLIENT_TOKEN_ID, 129},
      {ErrorType::INVALID_PARAMETER_COMBINATION, 129},
      {ErrorType::INVALID_QUERY_PARAMETER, 129},
      {ErrorType::INVALID_PARAMETER_VALUE, 129},
      {ErrorType::MISSING_ACTION, 129},
      {ErrorType::MISSING_AUTHENTICATION_TOKEN, 129},
      {ErrorType::MISSING_PARAMETER, 129},
      {ErrorType::OPT_IN_REQUIRED, 129},
      {ErrorType::VALIDATION, 129},
      {ErrorType::ACCESS_DENIED, 129},
      {ErrorType::UNRECOGNIZED_CLIENT, 129},
      {ErrorType::MALFORMED_QUERY_STRING, 129},
      {ErrorType::INVALID_SIGNATURE, 129},
      {ErrorType::SIGNATURE_DOES_NOT_MATCH, 129},
      {ErrorType::INVALID_ACCESS_KEY_ID, 129},
      {ErrorType::INTERNAL_FAILURE, 131},
      {ErrorType::SERVICE_UNAVAILABLE, 131},
      {ErrorType::REQUEST_EXPIRED, 130},
      {ErrorType::THROTTLING, 130},
      {ErrorType::SLOW_DOWN, 130},
      {ErrorType::REQUEST_TIME_TOO_SKEWED, 130},
      {ErrorType::NETWORK_CONNECTION, 130},
      {ErrorType::RESOURCE_NOT_FOUND, 134},
      {ErrorType::NO_SUCH_KEY, 134},
      {ErrorType::REQUEST_TIMEOUT, 132},
      {ErrorType::UNKNOWN, 128},
      {ErrorType::BUCKET_ALREADY_EXISTS, 128},
      {ErrorType::BUCKET_ALREADY_OWNED_BY_YOU, 128},
      {ErrorType::INVALID_OBJECT_STATE, 128},
      {ErrorType::NO_SUCH_BUCKET, 128},
      {ErrorType::NO_SUCH_UPLOAD, 128},
      {ErrorType::OBJECT_ALREADY_IN_ACTIVE_TIER, 128},
      {ErrorType::OBJECT_NOT_IN_ACTIVE_TIER, 128},
  };
  for (const auto& c : cases) {
    s3::S3Error e(c.type, "", "", false);
    EXPECT_EQ(Status::FromAwsS3Error(e).code, c.code) << static_cast<int>(c.type);
  }
  // Only the type counts: name, message, flag and status are not read.
  s3::S3Error renamed(ErrorType::NO_SUCH_KEY, "NoSuchBucket", "whatever", true, 500);
  // The name and the status 500 suggest other outcomes, yet NO_SUCH_KEY alone decides and gives
  // 134.
  EXPECT_EQ(Status::FromAwsS3Error(renamed).code, Status::S3NotFound);
  // A value without a name is S3Other too.
  EXPECT_EQ(Status::FromAwsS3Error(s3::S3Error(static_cast<ErrorType>(77), "", "", false)).code,
            Status::S3Other);
}

}  // namespace
}  // namespace tiering
