// S3rverFixture: @20minutes/s3rver, a second S3 implementation for tests (it
// checks SigV4 signatures; it has no ListParts and no AbortMultipartUpload),
// run with node from testing/s3/node_modules (installed by scripts/setup.sh
// from the lock file) on a port the system picks on 127.0.0.1. Each start
// gets a fresh random key pair; requests signed with another secret are
// refused with SignatureDoesNotMatch. Virtual-host addressing does not work
// with signatures in this server; use path addressing.
//
// The fixture owns the node process and the temporary data directory; the
// destructor stops the process and removes the directory.
#pragma once

#include <memory>
#include <string>

#include "config/config_test_util.h"
#include "testing/child_process.h"
#include "testing/s3/s3_test_endpoint.h"

class S3rverFixture {
 public:
  // Null on failure with the reason in *error (a missing node or package is
  // named as such).
  static std::unique_ptr<S3rverFixture> Start(std::string* error);

  ~S3rverFixture();
  S3rverFixture(const S3rverFixture&) = delete;
  S3rverFixture& operator=(const S3rverFixture&) = delete;

  const S3TestEndpoint& endpoint() const { return endpoint_; }
  bool CreateBucket(const std::string& bucket, std::string* error) const;
  std::string LogTail(size_t bytes = 4000) const;

 private:
  S3rverFixture() = default;

  config_test::TempDir dir_;
  S3TestEndpoint endpoint_;
  std::unique_ptr<ChildProcess> server_;
};
