// Test helpers of the S3 layer: a client for one of the test servers
// (testing/s3/), with path addressing, the server's credentials and CA, and
// retry pauses that return at once; and test file contents.
#pragma once

#include <memory>
#include <string>

#include "testing/s3/s3_test_endpoint.h"
#include "tiering/s3/s3_client.h"

namespace s3_test {

inline std::shared_ptr<s3::S3Client> ClientFor(const S3TestEndpoint& endpoint,
                                               long max_retries = 10) {
  s3::ClientConfiguration config;
  config.region = endpoint.region;
  config.scheme = endpoint.scheme == "https" ? s3::Scheme::kHttps : s3::Scheme::kHttp;
  config.endpoint_override = endpoint.HostPort();
  config.use_virtual_addressing = false;
  config.ca_file = endpoint.ca_file;
  config.request_timeout_ms = 10000;
  config.retry_strategy = std::make_shared<s3::DefaultRetryStrategy>(max_retries);
  config.sleep = [](std::chrono::milliseconds) {};
  return std::make_shared<s3::S3Client>(s3::Credentials{endpoint.access_key, endpoint.secret_key},
                                        config);
}

// `n` bytes that differ from position to position (so misplaced parts show).
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace s3_test
