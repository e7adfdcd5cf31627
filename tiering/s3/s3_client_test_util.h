// Test helpers of the S3 client tests: a client aimed at a test server's
// endpoint (path or virtual-host addressing; virtual-host names are routed
// to the loopback port), with a pause function that records the pauses and
// returns at once, and test payloads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/s3/s3_test_endpoint.h"
#include "tiering/s3/s3_client.h"

namespace s3_test {

// Pauses asked for by a client's retries, in order.
class PauseLog {
 public:
  void Add(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(lock_);
    pauses_.push_back(d.count());
  }
  std::vector<long> pauses() const {
    std::lock_guard<std::mutex> lock(lock_);
    return pauses_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    pauses_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<long> pauses_;
};

struct ClientOptions {
  bool virtual_host = false;
  // Buckets reached by virtual host: each gets a route to the endpoint.
  std::vector<std::string> buckets = {};
  std::string secret = {};  // empty: the endpoint's
  std::shared_ptr<s3::RetryStrategy> retry = nullptr;
  long request_timeout_ms = 3000;
  unsigned max_connections = 4;
};

inline s3::ClientConfiguration ConfigFor(const S3TestEndpoint& ep, const ClientOptions& o,
                                         std::shared_ptr<PauseLog> pauses) {
  s3::ClientConfiguration c;
  c.region = ep.region;
  c.scheme = ep.scheme == "https" ? s3::Scheme::kHttps : s3::Scheme::kHttp;
  c.endpoint_override = ep.HostPort();
  c.use_virtual_addressing = o.virtual_host;
  c.ca_file = ep.ca_file;
  c.retry_strategy = o.retry;
  c.request_timeout_ms = o.request_timeout_ms;
  c.max_connections = o.max_connections;
  c.sleep = [pauses](std::chrono::milliseconds d) { pauses->Add(d); };
  for (const std::string& b : o.buckets) {
    c.connect_to.push_back(b + "." + ep.HostPort() + ":" + ep.HostPort());
  }
  return c;
}

inline std::unique_ptr<s3::S3Client> ClientFor(const S3TestEndpoint& ep, const ClientOptions& o,
                                               std::shared_ptr<PauseLog> pauses) {
  return std::make_unique<s3::S3Client>(
      s3::Credentials{ep.access_key, o.secret.empty() ? ep.secret_key : o.secret},
      ConfigFor(ep, o, std::move(pauses)));
}

// Bytes that differ at every position of a part-sized block.
inline std::string Payload(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A body holding its own copy of `data`.
inline std::shared_ptr<s3::RequestBody> Body(std::string data) {
  return std::make_shared<s3::StringBody>(std::move(data));
}

}  // namespace s3_test
