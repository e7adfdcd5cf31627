// CurlS3Request: one request to a test S3 server sent with libcurl and signed
// by libcurl's own SigV4 code, independent of the S3 client under test. The
// fixtures create buckets and talk to moto's IAM with it; tests use it as a
// reference client. Synchronous. The static Send keeps nothing between
// calls; a Connection keeps its stream to the server open from one request
// to the next (libcurl's connection cache lives in the easy handle), for
// callers that send many requests, such as a storage fake uploading parts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/s3/s3_test_endpoint.h"

class CurlS3Request {
 public:
  struct Answer {
    long status = 0;    // HTTP status; 0 when no answer came
    std::string error;  // curl's text when no answer came
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // `path` is the percent-encoded path ("/bucket/key"); `query` the encoded
  // query without '?', its parameters sorted by name (libcurl signs the query
  // as given). `headers` are "Name: value" lines. With `sign` false the
  // request carries no signature. The payload is not signed
  // (UNSIGNED-PAYLOAD).
  static Answer Send(const S3TestEndpoint& endpoint, const std::string& method,
                     const std::string& path, const std::string& query = "",
                     const std::string& body = "", const std::vector<std::string>& headers = {},
                     bool sign = true);

  // One easy handle, reused for each request; for one thread at a time.
  class Connection {
   public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // As the static Send, over this connection's stream.
    Answer Send(const S3TestEndpoint& endpoint, const std::string& method, const std::string& path,
                const std::string& query = "", const std::string& body = "",
                const std::vector<std::string>& headers = {}, bool sign = true);

   private:
    void* curl_;  // CURL*
  };

  // Creates `bucket` (PUT /bucket); false with the answer in *error unless
  // the server answers 200.
  static bool CreateBucket(const S3TestEndpoint& endpoint, const std::string& bucket,
                           std::string* error);
};
