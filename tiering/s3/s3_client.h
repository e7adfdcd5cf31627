// S3Client: a client of one S3-compatible store over libcurl. It signs every
// request with AWS Signature Version 4 (payload unsigned), addresses buckets
// by virtual host or by path, keeps a pool of reusable connections, repeats
// retryable failures by its retry strategy and reports each request as an
// Outcome. Any number of threads may call one client at the same time; each
// request runs on its caller's thread. The client owns its connections;
// bodies and sinks belong to the requests.
//
// Init() prepares libcurl for the process (before threads start clients;
// a client calls it itself when nobody did; a second call does nothing);
// Shutdown() releases it after the last client is gone, and a later Init()
// prepares it again.
#pragma once

#include <memory>
#include <string>

#include "tiering/s3/client_configuration.h"
#include "tiering/s3/credentials.h"
#include "tiering/s3/model.h"

namespace s3 {

void Init();
void Shutdown();

// The exception name of GetObject's error for a store that ignored the range.
inline constexpr char kRangeIgnored[] = "RangeIgnored";

class S3Client {
 public:
  S3Client(Credentials credentials, ClientConfiguration config);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  PutObjectOutcome PutObject(const PutObjectRequest& request);
  // A 200 answer to a range that does not start at byte 0 (the store
  // ignored the range) fails with the exception name kRangeIgnored before
  // any byte reaches the sink.
  GetObjectOutcome GetObject(const GetObjectRequest& request);
  HeadObjectOutcome HeadObject(const HeadObjectRequest& request);
  DeleteObjectOutcome DeleteObject(const DeleteObjectRequest& request);
  ListObjectsOutcome ListObjects(const ListObjectsRequest& request);
  CreateMultipartUploadOutcome CreateMultipartUpload(const CreateMultipartUploadRequest& request);
  UploadPartOutcome UploadPart(const UploadPartRequest& request);
  CompleteMultipartUploadOutcome CompleteMultipartUpload(
      const CompleteMultipartUploadRequest& request);
  AbortMultipartUploadOutcome AbortMultipartUpload(const AbortMultipartUploadRequest& request);
  HeadBucketOutcome HeadBucket(const HeadBucketRequest& request);

  // Points later requests at another "host[:port]"; requests under way keep
  // the endpoint they started with.
  void OverrideEndpoint(const std::string& endpoint);

  const ClientConfiguration& config() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3
