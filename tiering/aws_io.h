// tiering::AwsIO: the object I/O over our S3 client layer. Every operation
// takes the pooled client of its bucket configuration (AwsS3ClientPool) for
// the whole call, sends each request with endpoint failover (the next active
// endpoint; after a retryable failure the endpoint is marked down and the
// next one is tried; with none active one last attempt), and reports a
// tiering::Status. Objects up to the single-request threshold move in one
// request; larger ones through the client's transfer managers, retried once
// on the same endpoint after a pause and then on the next endpoint.
//
// The object I/O keeps the pool's address (not owned) and reads its
// bucket_cfg and owner values; records belong to the callers. Buffers that
// the downloads into memory allocate belong to the caller (std::free).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "tiering/aws_s3_client.h"
#include "tiering/aws_s3_client_pool.h"
#include "tiering/s3/transfer_handle.h"
#include "tiering/s3/transfer_manager.h"
#include "tiering/s3_io.h"

namespace tiering {

class AwsIO final : public S3IO {
 public:
  using Metadata = std::map<std::string, std::string>;

  explicit AwsIO(AwsS3ClientPool* client_pool) : pool(client_pool) {}
  ~AwsIO() = default;

  void InitForOsd(uint16_t owner_id_1, uint16_t owner_id_2, bool owner_flag, S3BucketCfg& cfg,
                  AbortPredicate pred) override;
  Status GetObject(Context& ctx) override;
  Status HeadObject(Context& ctx, bool quiet) override;
  Status PutObject(Context& ctx) override;
  Status DelObject(Context& ctx) override;
  Status ListObjects(ListObjectsContext& ctx) override;
  Status CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                 std::string& upload_id) override;
  Status CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                 const std::string& upload_id,
                                 std::list<JointPutCompletedPart>& parts,
                                 std::string& new_etag) override;
  Status PutJointObject(JointPutContext& ctx) override;
  Status PutJointObjectFromBuffer(JointPutContext& ctx, char* data, long length) override;
  Status GetObjectToBuffer(Context& ctx, char** out) override;
  BucketTestResult TestBucket(const S3BucketCfg& cfg, bool require_all) override;

  // Single requests.
  Status SinglePutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                             const std::string& bucket, const std::string& key, Metadata metadata,
                             std::string& etag, long size);
  // `size_limit`: the most bytes a download to the object's end (`length`
  // 0) may write (see ToTheEndLimit), and the bytes it must bring where the
  // store does not tell the object's size. `beyond_end` (optional) is set when
  // the range started past the object's end: Ok with nothing written and
  // `metadata` untouched.
  Status SingleGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                             const std::string& bucket, const std::string& key, Metadata& metadata,
                             uint64_t local_offset, uint64_t length, uint64_t object_offset,
                             std::string expected_etag,
                             uint64_t size_limit = s3::TransferManager::kMaxObjectSize,
                             bool* beyond_end = nullptr);
  Status SingleGetObjectSyncToBuffer(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                     const std::string& key, Metadata& metadata,
                                     uint64_t local_offset, uint64_t length, uint64_t object_offset,
                                     std::string expected_etag, char** out);

  // Transfers through the client's transfer managers. `size_limit` of a
  // file download to the object's end (`length` 0): the most bytes it may
  // bring, checked against the size the store announces before any part is
  // fetched.
  Status MultiPutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                            const std::string& bucket, const std::string& key, Metadata metadata,
                            bool use_sfile, std::string& etag);
  Status MultiGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                            const std::string& bucket, const std::string& key, Metadata& metadata,
                            uint64_t local_offset, uint64_t length, uint64_t object_offset,
                            bool use_sfile, bool skip_abort_check, std::string expected_etag,
                            uint64_t size_limit = s3::TransferManager::kMaxObjectSize);
  Status MultiGetObjectToBufferSync(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                    const std::string& key, Metadata& metadata,
                                    uint64_t local_offset, uint64_t length, uint64_t object_offset,
                                    bool use_sfile, bool skip_abort_check,
                                    std::string expected_etag, char** out);

  static std::string StatusToStr(s3::TransferStatus status);

  // The most bytes a download of `ctx` to the object's end may bring: the
  // rest of the object from `object_offset` by the caller's `size_hint`, or
  // any size when no hint is given.
  static uint64_t ToTheEndLimit(const Context& ctx);

  // The size classes of `bucket_cfg`: its transfer block when valid, else
  // the pool's settings.
  uint64_t SingleThreshold() const;
  uint64_t SmallFileThreshold() const;

  AwsS3ClientPool* pool;
  static constexpr const char* kAllocationTag = "NIMB_TRANSFER";
  // Pause between two tries of a transfer on one endpoint.
  static constexpr std::chrono::milliseconds kTransferRetryPause{1000};

 private:
  enum class TransferKind { kUpload, kFileDownload, kBufferDownload };
  // Repeats a failed transfer while its failures are retryable: every
  // endpoint gets two tries a pause apart; then the endpoint is marked down
  // and the next one (through its large-file manager) gets its two tries,
  // after a pause. Once no endpoint is active, the endpoint handed out then
  // gets the last two tries.
  void RetryTransfer(AwsS3Client& client, ClientManager*& endpoint, bool& active,
                     std::shared_ptr<s3::TransferManager>& manager,
                     std::shared_ptr<s3::TransferHandle>& handle, TransferKind kind,
                     const std::string& local_file, const std::string& key);
  void Pause(std::chrono::milliseconds d) const;
  // Opens the local file of a download for writing without truncating it,
  // created when missing; logs under `function` ("Failed to open chunk={}",
  // "Failed to create+open chunk={}", "Created and opened chunk={}"). The
  // descriptor, or -1.
  static int OpenChunk(const char* function, const std::string& path);
  // How a download of `ctx` goes (in one request when small enough) and
  // the text naming it in the log lines; logs the start under `function`.
  struct GetPlan {
    bool single;
    std::string info;
  };
  GetPlan PlanGet(const char* function, const Context& ctx) const;
  // Logs a failed download of `ctx` under `function`.
  void LogGetError(const char* function, const Context& ctx, Status status, bool single) const;
};

}  // namespace tiering
