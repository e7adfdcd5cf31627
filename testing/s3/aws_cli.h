// AwsCli: runs the aws command line (awscli) against a test S3 server with
// the server's credentials, in an environment of its own: config and
// credentials files in a temporary directory of the helper, no instance
// metadata look-ups, no pager, and none of the caller's AWS_* variables. The
// helper owns that directory; nothing else is kept between runs.
#pragma once

#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/s3/s3_test_endpoint.h"

class AwsCli {
 public:
  explicit AwsCli(const S3TestEndpoint& endpoint);

  // Runs `aws --endpoint-url <url> [--ca-bundle <ca>] <args>`; its exit code
  // (-1 when it cannot run), standard output and error in *out. When awscli
  // is missing the result is -1 and *out says so.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) const;

  // Whether the aws command is installed.
  static bool Installed();

 private:
  S3TestEndpoint endpoint_;
  config_test::TempDir dir_;
};
