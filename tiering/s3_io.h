// tiering::S3IO: the interface through which users of an S3-compatible
// object store read, write, list and delete objects. Its one implementation
// is tiering::AwsIO (aws_io.h), made by tiering::CreateS3IO and owned through
// the std::shared_ptr that returns, which destroys the concrete object (the
// interface has no public destructor). Callers give it a bucket
// configuration (`bucket_cfg`, or InitForOsd) and call its operations with
// records they own (Context, ListObjectsContext, JointPutContext); every
// operation runs on the calling thread and returns a tiering::Status.
//
// ShouldAbortAwsTask is the process-wide abort predicate of large-object
// transfers, installed once by InitForOsd before transfers run and read
// without a lock by the transfer threads.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tiering/context.h"
#include "tiering/joint_put_context.h"
#include "tiering/list_objects_context.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/status.h"
#include "tiering/test_bucket.h"

class AwsS3ClientPool;

using AbortPredicate = std::function<bool(uint16_t, uint16_t, bool, bool)>;

// Asked with a transfer's owner values and false; true aborts the transfer.
// Empty: no transfer is aborted on its account.
extern AbortPredicate ShouldAbortAwsTask;

namespace tiering {

class S3IO {
 public:
  virtual void InitForOsd(uint16_t owner_id_1, uint16_t owner_id_2, bool owner_flag,
                          S3BucketCfg& cfg, AbortPredicate pred);
  virtual Status GetObject(Context& ctx) = 0;
  virtual Status HeadObject(Context& ctx, bool quiet) = 0;
  virtual Status PutObject(Context& ctx) = 0;
  virtual Status DelObject(Context& ctx) = 0;
  virtual Status ListObjects(ListObjectsContext& ctx) = 0;
  // Opens a multipart upload of `key`; `upload_id` gets its id (not empty)
  // on Ok and is left as it was otherwise. S3RetryLater: no client for
  // `cfg` (as every operation answers then); S3Failed: the store refused
  // or could not be reached, or answered no id.
  virtual Status CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                         std::string& upload_id) = 0;
  // Sorts `parts` in place by part number and completes the upload with
  // them; `new_etag` gets the object's ETag without quotes.
  virtual Status CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                         const std::string& upload_id,
                                         std::list<JointPutCompletedPart>& parts,
                                         std::string& new_etag) = 0;
  virtual Status PutJointObject(JointPutContext& ctx) = 0;
  // Base: does nothing.
  virtual Status PutJointObjectFromBuffer(JointPutContext& ctx, char* data, long length);
  // Base: does nothing. The buffer stored in *out belongs to the caller
  // (freed with std::free).
  virtual Status GetObjectToBuffer(Context& ctx, char** out);
  virtual BucketTestResult TestBucket(const S3BucketCfg& cfg, bool require_all) = 0;

  // Starts and stops the S3 layer for the process: once before the first
  // client is built, once after the last one is gone.
  static void InitParser();
  static void CleanupParser();

  uint16_t owner_id_1 = 0;
  uint16_t owner_id_2 = 0;
  bool owner_flag = false;
  S3BucketCfg bucket_cfg;
  AbortPredicate abort_pred;
  std::mutex mutex;  // taken by no operation here

 protected:
  S3IO() = default;
  ~S3IO() = default;
  S3IO(const S3IO&) = delete;
  S3IO& operator=(const S3IO&) = delete;
};

// An object I/O bound to `pool` (an AwsIO whatever `type` says). A null pool
// is reported as an unexpected condition; the object is made all the same.
std::shared_ptr<S3IO> CreateS3IO(S3LibraryType type, AwsS3ClientPool* pool);

}  // namespace tiering
