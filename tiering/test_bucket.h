// TestBucket: whether the bucket of a bucket configuration answers on the
// configuration's endpoints. It sends a HEAD-bucket request to each endpoint
// on an S3 client of its own, built from the configuration for this one test
// and seen by no other thread (the client pool is not involved), and reports
// the outcome in a BucketTestResult. It runs on the calling thread and never
// throws on a store failure.
#pragma once

#include <cstddef>
#include <string>

#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/s3/client_configuration.h"

namespace tiering {

struct BucketTestResult {
  std::string detail;   // always empty
  std::string message;  // why the test failed, or empty
  bool ok = false;
};

// A configuration with more endpoints than this is refused before any
// request.
inline constexpr size_t kMaxTestedHosts = 10;

// The client configuration of a test: `base` with the configuration's
// region (when set), HTTPS for protocol 0 and HTTP otherwise, virtual-host
// addressing for uri 0 and path style otherwise, the certificate verified
// and the standard retry strategy of 3 attempts. `base` holds the client
// defaults; a test may name the authority its servers' certificates come
// from there (ca_file).
s3::ClientConfiguration BucketTestClientConfig(S3BucketCfg const& cfg,
                                               s3::ClientConfiguration base = {});

// With `require_all` every endpoint must answer, and the test stops at the
// first that does not (its message is the endpoint, two spaces and the
// error); without it one answering endpoint passes, and the message is that
// of the last failure. No endpoint fails with an empty message.
BucketTestResult TestBucket(S3BucketCfg const& cfg, bool require_all,
                            s3::ClientConfiguration const& base = {});

}  // namespace tiering
