// ClientConfiguration: how an S3 client reaches its store: signing region,
// scheme, endpoint, addressing style, time-outs, connection pool size, TLS
// checking, retry strategy and the pause function the retries use. A plain
// value copied into the client at construction; the retry strategy is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tiering/s3/retry_strategy.h"

namespace s3 {

enum class Scheme { kHttp, kHttps };

struct ClientConfiguration {
  // Region of the signing scope.
  std::string region = "us-east-1";
  Scheme scheme = Scheme::kHttps;
  // "host[:port]" of the store; empty: the public endpoint of `region`.
  std::string endpoint_override;
  // true: requests go to "bucket.endpoint/key"; false: "endpoint/bucket/key".
  // Applied literally, also for an endpoint that is an IP address.
  bool use_virtual_addressing = true;
  // Time allowed to set up a connection (TCP and TLS).
  long connect_timeout_ms = 5000;
  // Idle limit of a request in milliseconds: once the connection is up, the
  // attempt fails (a retryable network error) when no byte moves either way
  // for this long, before or after the first byte of the answer; the whole
  // request may take longer. 0: no limit.
  long request_timeout_ms = 3000;
  // Connections kept open and reused; requests beyond this many at once
  // wait for a free one.
  unsigned max_connections = 25;
  // The store's TLS certificate and name are checked; `ca_file` (PEM), when
  // set, replaces the system's trusted authorities.
  bool verify_ssl = true;
  std::string ca_file;
  // Null: DefaultRetryStrategy.
  std::shared_ptr<RetryStrategy> retry_strategy;
  // Pause between attempts; null: std::this_thread::sleep_for. Tests install
  // one that records the pauses and returns at once.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Extra connect routes "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (as curl's
  // --connect-to), e.g. to reach "bucket.endpoint" names on loopback.
  std::vector<std::string> connect_to;
};

}  // namespace s3
