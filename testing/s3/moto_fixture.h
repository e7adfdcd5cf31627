// MotoFixture: moto's S3 server (moto_server) for tests, on a free loopback
// port with signature checks on. It is started with
// INITIAL_NO_AUTH_ACTION_COUNT=3; the fixture spends those three
// unauthenticated calls on moto's IAM API (same port) to create a user, an
// allow-all user policy and an access key, so every request after that must
// carry a valid SigV4 signature of that key. Without signature checks
// (Options::check_signatures false) moto takes every request and the
// endpoint carries made-up credentials; moto's check fails any request
// whose query holds a percent-encoded byte, such as a "/" in a listing's
// prefix or marker. Over HTTPS the server uses a
// certificate of a test CA made for the fixture; clients trust
// endpoint().ca_file.
//
// The fixture owns the server process and its temporary directory (log, CA
// files); the destructor stops the server and removes the directory. Drive
// it from one thread that lives as long as it (see ChildProcess).
#pragma once

#include <memory>
#include <string>

#include "config/config_test_util.h"
#include "testing/child_process.h"
#include "testing/s3/s3_test_endpoint.h"

class MotoFixture {
 public:
  struct Options {
    bool https = false;
    bool check_signatures = true;
  };

  // Starts the server and creates the access key; a start that fails is
  // tried again on other ports (up to three times). Null on failure, with the
  // reasons in *error (a missing moto_server is named as such).
  static std::unique_ptr<MotoFixture> Start(const Options& options, std::string* error);

  ~MotoFixture();
  MotoFixture(const MotoFixture&) = delete;
  MotoFixture& operator=(const MotoFixture&) = delete;

  // Address and the IAM access key; ca_file set over HTTPS.
  const S3TestEndpoint& endpoint() const { return endpoint_; }
  bool CreateBucket(const std::string& bucket, std::string* error) const;
  // The end of the server's log, for failure messages.
  std::string LogTail(size_t bytes = 4000) const;

 private:
  MotoFixture() = default;
  static std::unique_ptr<MotoFixture> StartOnce(const Options& options, std::string* error);
  bool WaitReady(std::string* error);
  bool CreateAccessKey(std::string* error);

  config_test::TempDir dir_;
  S3TestEndpoint endpoint_;
  std::unique_ptr<ChildProcess> server_;
};
