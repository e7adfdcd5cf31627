// The request and result records of the S3 client's operations, one pair per
// operation, and their outcome types. Plain values owned by the caller; the
// bodies and sinks they point to are shared with the request for its call.
//
// Metadata maps hold the user metadata keys without the "x-amz-meta-"
// prefix. ETags are kept exactly as the store sends them, surrounding double
// quotes included. Times are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tiering/s3/outcome.h"
#include "tiering/s3/request_body.h"
#include "tiering/s3/response_sink.h"

namespace s3 {

using Metadata = std::map<std::string, std::string>;

struct PutObjectRequest {
  std::string bucket;
  std::string key;
  Metadata metadata;
  std::string content_type;  // empty: not sent
  std::string content_md5;   // Base64 of the MD5 digest; empty: not sent
  // The content; its Size() is the content length. Null sends 0 bytes.
  std::shared_ptr<RequestBody> body;
};
struct PutObjectResult {
  std::string etag;
};

struct GetObjectRequest {
  std::string bucket;
  std::string key;
  std::string range;  // a Range header text, e.g. "bytes=0-9"; empty: whole object
  // Where the body goes; null: into the result's `body`.
  std::shared_ptr<ResponseSink> sink;
};
struct GetObjectResult {
  Metadata metadata;
  std::string etag;
  std::string content_type;
  std::string content_range;
  // Bytes of this answer's body: as its Content-Length announced, or, when
  // it announced none, as they came.
  uint64_t content_length = 0;
  int64_t last_modified_ms = 0;
  std::string body;  // only without a sink
};

struct HeadObjectRequest {
  std::string bucket;
  std::string key;
};
struct HeadObjectResult {
  Metadata metadata;
  std::string etag;
  std::string content_type;
  uint64_t content_length = 0;
  int64_t last_modified_ms = 0;
};

struct DeleteObjectRequest {
  std::string bucket;
  std::string key;
};
struct DeleteObjectResult {};

// Version 1 listing: the prefix is always sent, the marker only when set,
// and the store is asked to URL-encode the keys of its answer (XML 1.0
// cannot carry most control characters). The result holds the keys as
// stored: decoded when the answer says it encoded them, else as sent.
struct ListObjectsRequest {
  std::string bucket;
  std::string prefix;
  std::string marker;
  int max_keys = 1000;
};
struct ListedObject {
  std::string key;
  int64_t size = 0;
  int64_t last_modified_ms = 0;
  std::string etag;
};
struct ListObjectsResult {
  std::vector<ListedObject> contents;
  std::string next_marker;  // empty when the store sent none
  bool is_truncated = false;
  // What the answer says it lists: the prefix and the marker it went on
  // from, when it names them.
  std::optional<std::string> prefix;
  std::optional<std::string> marker;
};

struct CreateMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string content_type;  // empty: not sent
  Metadata metadata;
};
struct CreateMultipartUploadResult {
  std::string upload_id;
};

struct UploadPartRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int part_number = 0;
  std::string content_md5;  // Base64 of the MD5 digest; empty: not sent
  std::shared_ptr<RequestBody> body;
};
struct UploadPartResult {
  std::string etag;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};
// The parts are sent in ascending part number (a stable sort of a copy).
struct CompleteMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;
};
struct CompleteMultipartUploadResult {
  std::string etag;
  std::string location;
};

struct AbortMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
};
struct AbortMultipartUploadResult {};

struct HeadBucketRequest {
  std::string bucket;
};
struct HeadBucketResult {};

using PutObjectOutcome = Outcome<PutObjectResult>;
using GetObjectOutcome = Outcome<GetObjectResult>;
using HeadObjectOutcome = Outcome<HeadObjectResult>;
using DeleteObjectOutcome = Outcome<DeleteObjectResult>;
using ListObjectsOutcome = Outcome<ListObjectsResult>;
using CreateMultipartUploadOutcome = Outcome<CreateMultipartUploadResult>;
using UploadPartOutcome = Outcome<UploadPartResult>;
using CompleteMultipartUploadOutcome = Outcome<CompleteMultipartUploadResult>;
using AbortMultipartUploadOutcome = Outcome<AbortMultipartUploadResult>;
using HeadBucketOutcome = Outcome<HeadBucketResult>;

}  // namespace s3
