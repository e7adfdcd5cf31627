// S3Stub: a small S3 server of our own for tests and benchmarks, with faults
// injected per request. It speaks HTTP/1.1 (keep-alive, 100-continue,
// chunked request bodies) on a free port of 127.0.0.1, one thread per
// connection, and keeps objects in memory:
//   PUT, GET (with Range), HEAD and DELETE of objects with x-amz-meta-*
//   metadata, ETag (MD5) and Last-Modified; Content-MD5 is checked
//   (BadDigest);
//   multipart uploads (create, upload part, complete with the parts' ETags
//   checked, abort);
//   ListObjects v1 (prefix, marker, max-keys), with or without NextMarker on
//   truncated pages, and v2 (list-type=2: continuation-token, start-after),
//   both with a delimiter (CommonPrefixes) and encoding-type=url (keys,
//   markers, prefixes and delimiters URL-encoded as S3 does it, a space as
//   '+'), or with that option ignored and every text sent raw;
//   HEAD of a bucket. Every bucket exists.
// Addressing: path style, or virtual-host style when the Host header is a
// name (not an IP address or "localhost") whose first label is the bucket.
// It checks no signature; it records every request (method, path, query,
// headers) for the test to inspect.
//
// Faults are matched against each request in the order they were added; the
// first one that matches and has uses left is applied instead of (or to) the
// normal answer.
//
// The stub owns its listening socket, its threads and the objects; the
// destructor closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/s3/s3_test_endpoint.h"

class S3Stub {
 public:
  struct Request {
    std::string method;
    std::string path;                            // as sent, percent-encoded
    std::string query;                           // as sent, without '?'
    std::map<std::string, std::string> headers;  // names in lower case
    std::string bucket;                          // decoded
    std::string key;                             // decoded; empty for bucket requests
    size_t body_size = 0;
  };

  struct Fault {
    enum class Kind {
      kStatus,        // answer `status`, with an XML error body of `code` unless it is empty
      kReset,         // read the request, then reset the connection without an answer
      kDelay,         // wait `pause_ms`, then answer normally
      kSlowBody,      // answer normally, the body `chunk` bytes at a time, `pause_ms` apart
      kTruncateBody,  // announce the normal answer, send only `chunk` bytes of its body, close
      kErrorBody200,  // answer 200 with an XML error body of `code`, without doing the request
      kIgnoreRange,   // answer a ranged GET as if it asked for the whole object (200)
      kShortRange,    // answer a ranged GET with only its first `chunk` bytes, headers to match
      kBody200,       // answer 200 with `message` as an XML body, without doing the request
      kEndlessBody,   // answer `status` with an XML error body of `code` that never ends
    };
    Kind kind = Kind::kStatus;
    int status = 0;
    std::string code;
    std::string message;
    size_t chunk = 0;
    int pause_ms = 0;
    // Which requests it hits: every non-empty filter must match.
    std::string method;
    std::string key_prefix;  // prefix of the decoded object key
    std::string query_has;   // a text the raw query contains ("uploads", "partNumber=3")
    int times = 1;           // matching requests it applies to; -1: all of them

    static Fault Status(int status, std::string code = "", std::string message = "");
    static Fault Reset();
    static Fault Delay(int pause_ms);
    static Fault SlowBody(size_t chunk, int pause_ms);
    static Fault TruncateBody(size_t bytes);
    static Fault ErrorBody200(std::string code, std::string message = "");
    static Fault IgnoreRange();
    static Fault ShortRange(size_t bytes);
    static Fault Body200(std::string xml);
    // The error document comes first, then filler for as long as the client
    // reads (or until the stub stops).
    static Fault EndlessBody(int status, std::string code);
    Fault& On(std::string method_filter, std::string key_prefix_filter = "",
              std::string query_filter = "");
    Fault& Times(int n);

   private:
    static Fault Make(Kind kind, int status = 0, std::string code = "", std::string message = "",
                      size_t chunk = 0, int pause_ms = 0);
  };

  struct Options {
    // ETags are the MD5 of the data (of objects and of parts), as S3 makes
    // them. Benchmarks turn this off so the stub's hashing does not swamp
    // the transfer being measured; ETags are then derived from the size and
    // a counter. Content-MD5 is checked either way.
    bool md5_etags = true;
    // Every request is kept for Requests(). Benchmarks that send many
    // requests turn this off; Requests() is then empty.
    bool record_requests = true;
  };

  // Starts listening; null with the reason in *error on failure.
  static std::unique_ptr<S3Stub> Start(std::string* error) { return Start(Options(), error); }
  static std::unique_ptr<S3Stub> Start(const Options& options, std::string* error);
  ~S3Stub();
  S3Stub(const S3Stub&) = delete;
  S3Stub& operator=(const S3Stub&) = delete;

  // 127.0.0.1:<port> over HTTP, with made-up credentials (never checked).
  const S3TestEndpoint& endpoint() const { return endpoint_; }

  void AddFault(Fault fault);
  void ClearFaults();
  // Truncated listing pages carry NextMarker (true, the default) or not.
  void SetListingNextMarker(bool on);
  // Listings asked for encoding-type=url encode their keys (true, the
  // default) or ignore the option and send them raw, control characters
  // and line ends as they are, as some stores do.
  void SetListingEncoding(bool honour);

  std::vector<Request> Requests() const;
  void ClearRequests();

  // Direct access to the stored objects.
  void PutObject(const std::string& bucket, const std::string& key, std::string data,
                 std::map<std::string, std::string> metadata = {});
  // False when there is no such object.
  bool GetObject(const std::string& bucket, const std::string& key, std::string* data,
                 std::map<std::string, std::string>* metadata = nullptr) const;
  std::vector<std::string> Keys(const std::string& bucket) const;
  // Sets the Last-Modified time of a stored object (seconds since the
  // epoch); false when there is no such object.
  bool SetModified(const std::string& bucket, const std::string& key, time_t modified);
  // Multipart uploads created and neither completed nor aborted.
  size_t OpenUploads() const;
  // The most requests that were being handled at the same time (from the
  // end of the request head to the end of the answer).
  size_t MaxConcurrentRequests() const { return max_active_; }
  // The requests whose head was read, recorded or not.
  size_t RequestCount() const { return request_count_; }
  // Bytes of answer bodies handed to the sockets so far (whole pieces: a
  // piece of a slow body, or the rest of an answer).
  uint64_t BodyBytesSent() const { return body_bytes_sent_; }

 private:
  struct Object;
  struct Upload;
  struct Answer;

  S3Stub() = default;
  void AcceptLoop();
  void Serve(int fd);
  std::string Etag(const std::string& data);
  bool TakeFault(const Request& request, Fault* fault);
  // The request bodies are taken over by the objects and parts they make.
  Answer Handle(const Request& request, std::string body);
  Answer HandleObject(const Request& request, std::string body);
  Answer HandleBucket(const Request& request);
  Answer HandleMultipart(const Request& request, std::string body);

  Options options_;
  S3TestEndpoint endpoint_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> active_{0};
  std::atomic<size_t> max_active_{0};
  std::atomic<size_t> request_count_{0};
  std::atomic<uint64_t> body_bytes_sent_{0};

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<Request> requests_;
  bool next_marker_ = true;
  bool honour_encoding_ = true;
  std::map<std::string, std::map<std::string, std::shared_ptr<const Object>>> buckets_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  unsigned long long next_upload_ = 1;
  unsigned long long next_etag_ = 1;

  std::mutex conn_mutex_;
  std::set<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};
