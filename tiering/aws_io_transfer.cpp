// The large-object transfers of AwsIO: uploads and downloads through the
// transfer managers of the pooled client, with one retry on the same
// endpoint and then failover, and the progress callback that asks the abort
// predicate.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "tiering/aws_async_context.h"
#include "tiering/aws_io.h"
#include "tiering/s3/download_target.h"
#include "tiering/s3/range_check.h"
#include "tiering/s3/s3_client.h"

namespace tiering {
namespace {

// An empty string and the literal "ETAG_INVALID" both mean the caller has no ETag to hold the
// object to; FinishDownload then accepts whatever version it received.
bool EtagChecked(const std::string& expected) {
  return !expected.empty() && expected != "ETAG_INVALID";
}

// A transfer that failed writing the local file: the disk was full, or
// another I/O error. Null when the failure was not a local write.
const Status* LocalWriteStatus(const s3::S3Error& error) {
  // Static because the function returns their address: the pointers must stay valid after the
  // return, and null is kept free to mean "not a local write".
  static const Status kNoSpace = Status::LocalNoSpace;
  static const Status kIoError = Status::LocalIoError;
  if (error.GetExceptionName() != "LocalWriteFailed") return nullptr;
  // The error carries no errno here, so a full disk is recognised by the system's own text for
  // ENOSPC inside the message. Whoever builds a "LocalWriteFailed" message must keep that text in
  // it, or a full disk is reported as LocalIoError.
  return error.GetMessage().find(std::strerror(ENOSPC)) != std::string::npos ? &kNoSpace
                                                                             : &kIoError;
}

// FAILED is deliberately not among these: a failed transfer may be retried and has an error to
// map, while an ended one is reported as S3Aborted and RetryTransfer leaves it alone.
bool Ended(s3::TransferStatus status) {
  return status == s3::TransferStatus::ABORTED || status == s3::TransferStatus::CANCELED;
}

// What a failed file download that was no invalid range stands for: a
// local write failure; a part answered with what it did not ask for, which
// fails as a single GET of it fails; else the S3 error.
Status FileDownloadError(const s3::S3Error& error) {
  // Asked first, so that trouble with the local disk is not passed on to FromAwsS3Error as if the
  // server had answered with it.
  if (const Status* local = LocalWriteStatus(error)) return *local;
  if (error.GetExceptionName() == s3::kRangeMismatch ||
      error.GetExceptionName() == s3::kRangeIgnored) {
    return Status::S3Failed;
  }
  return Status::FromAwsS3Error(error);
}

// What a failed buffer download that was no invalid range stands for: a
// missing object, else a plain failure.
Status BufferDownloadError(const s3::S3Error& error) {
  // A missing object can come under either error type, so both are tested. There is no local write
  // case as in FileDownloadError, since the target is memory.
  if (error.GetErrorType() == s3::ErrorType::NO_SUCH_KEY ||
      error.GetErrorType() == s3::ErrorType::RESOURCE_NOT_FOUND) {
    return Status::S3NotFound;
  }
  return Status::S3Failed;
}

// Judges a finished download for both download paths, logging under
// function: Ok with the object's metadata when it came whole and, where an
// ETag is expected, unchanged; S3RemoteChanged, S3Failed when short,
// S3Aborted when ended. A failure with an error is an invalid range or what
// map_error makes of it.
Status FinishDownload(const char* function, const std::string& host,
                      const s3::TransferHandle& handle, const std::string& bucket,
                      const std::string& key, AwsIO::Metadata& metadata, uint64_t local_offset,
                      uint64_t length, const std::string& expected_etag,
                      Status (*map_error)(const s3::S3Error&)) {
  const s3::TransferStatus status = handle.GetStatus();
  if (status == s3::TransferStatus::COMPLETED) {
    // COMPLETED alone is not taken as proof of a whole object: the byte counts must agree too.
    // With 100 bytes expected and 90 transferred the result is S3Failed, and metadata stays as the
    // caller passed it.
    if (handle.GetBytesTransferred() == handle.GetBytesTotalSize()) {
      // Filled before the ETag is compared, so a caller that gets S3RemoteChanged also holds the
      // metadata of the object as it is now.
      metadata = handle.GetMetadata();
      std::string now_etag = metadata["ETag"];
      // Only this copy is stripped; the "ETag" entry in metadata keeps the form it arrived in, and
      // expected_etag is compared exactly as given.
      StringTk::Strip(now_etag);
      // By now the body has already been written to its target. On S3RemoteChanged the caller
      // therefore has the bytes of the other version there and must not use them as the expected
      // one.
      if (EtagChecked(expected_etag) && expected_etag != now_etag) {
        NIMB_LOG_AS(
            LogTopic::s3, kLogErr, function,
            "Failed to get object={} because of remote changed. expect_etag={}, now_etag={}", key,
            expected_etag, now_etag);
        return Status::S3RemoteChanged;
      }
      // The two numbers after "want=" are an offset and a length, not a first and last byte:
      // "want=100-50" is 50 bytes placed from local offset 100.
      NIMB_LOG_AS(LogTopic::s3, kLogDbg, function,
                  "Succeeded to multiget s3_hostname={} obj={} bucket={} want={}-{} total={} rx={}",
                  host, key, bucket, local_offset, length, handle.GetBytesTotalSize(),
                  handle.GetBytesTransferred());
      return Status::Ok;
    }
    NIMB_LOG_AS(LogTopic::s3, kLogErr, function,
                "Failed to download file. s3_hostname={}, file={}, total_size={}, transfer_size={}",
                host, key, handle.GetBytesTotalSize(), handle.GetBytesTransferred());
    return Status::S3Failed;
  }
  // Tested before the error is read, so an abort is reported as such whatever error the handle may
  // hold.
  if (Ended(status)) return Status::S3Aborted;
  const s3::S3Error error = handle.GetLastError();
  NIMB_LOG_AS(LogTopic::s3, kLogInfo, function,
              "Failed to download file={} from s3_hostname={}, err={} want={}-{}", key, host,
              error.GetMessage(), local_offset, length);
  // Handled here for both download paths, which is why neither map_error function looks for an
  // invalid range.
  if (error.GetExceptionName() == "InvalidRange") return Status::S3InvalidRange;
  return map_error(error);
}

}  // namespace

// Finds the owner of the transfer through the context that the transfer was started with and puts
// the owner's ids to the predicate. A transfer without a context, as the downloads start with
// skip_abort_check, is never asked about.
void TransferAbortCheck(s3::TransferManager* manager,
                        const std::shared_ptr<s3::TransferHandle>& handle) {
  auto context = handle->GetContext();
  if (!context) return;
  // The context arrives as the library's base type; one that is not an AwsAsyncContext names no
  // owner, so the transfer simply goes on.
  auto owner = std::dynamic_pointer_cast<const AwsAsyncContext>(context);
  if (!owner) return;
  // The predicate is optional: while none is set, no transfer is aborted from here.
  if (!ShouldAbortAwsTask) return;
  if (ShouldAbortAwsTask(owner->owner_id_1, owner->owner_id_2, owner->owner_flag, false)) {
    manager->AbortMultipartUpload(handle);
  }
}

std::string AwsIO::StatusToStr(s3::TransferStatus status) {
  // There is no default label, so a compiler that checks enum switches can point out a status
  // added later; until it gets a case, it reads "unknown".
  switch (status) {
    case s3::TransferStatus::EXACT_OBJECT_ALREADY_EXISTS:
      return "exact-object-already-exists";
    case s3::TransferStatus::NOT_STARTED:
      return "not-started";
    case s3::TransferStatus::IN_PROGRESS:
      return "in-progress";
    case s3::TransferStatus::CANCELED:
      return "canceled";
    case s3::TransferStatus::FAILED:
      return "failed";
    case s3::TransferStatus::COMPLETED:
      return "completed";
    case s3::TransferStatus::ABORTED:
      return "aborted";
  }
  return "unknown";
}

// Works on the caller's variables: endpoint, active, manager and handle are replaced as tries move
// on, and the caller judges whatever handle is left. If each try fails with a retryable error and
// there are endpoints A and B, the order is A (the caller's try), A, then B, B, then the end.
// Errors that are not retryable stop it at once, without failover.
void AwsIO::RetryTransfer(AwsS3Client& client, ClientManager*& endpoint, bool& active,
                          std::shared_ptr<s3::TransferManager>& manager,
                          std::shared_ptr<s3::TransferHandle>& handle, TransferKind kind,
                          const std::string& local_file, const std::string& key) {
  // Log lines go out under the name of the calling method, so the retries of a transfer can be
  // found together with its start and end.
  const char* function = kind == TransferKind::kUpload         ? "MultiPutObjectSync"
                         : kind == TransferKind::kFileDownload ? "MultiGetObjectSync"
                                                               : "MultiGetObjectToBufferSync";
  // Only logs the final failure; the break after each call is what ends the loop.
  auto no_retry = [&](const std::string& message) {
    if (kind == TransferKind::kUpload) {
      NIMB_LOG_AS(LogTopic::s3, kLogErr, function,
                  "Failed to upload file. Will not retry. s3_hostname={}, file={}, err_msg={}",
                  bucket_cfg.host, key, message);
    } else if (kind == TransferKind::kFileDownload) {
      NIMB_LOG_AS(LogTopic::s3, kLogErr, function,
                  "Failed to download file. Will not retry. file={}, err_msg={}", key, message);
    } else {
      NIMB_LOG_AS(LogTopic::s3, kLogErr, function, "Failed to download file={} err={}", key,
                  message);
    }
  };
  // One more try of the transfer through `manager`, after a pause.
  auto retry_once = [&] {
    // Every further try waits first, including the first one on a new endpoint.
    Pause(kTransferRetryPause);
    // An upload has to read the local file again, so it needs the path; a download is repeated
    // from its old handle alone, which is why the download callers pass an empty local_file.
    handle = kind == TransferKind::kUpload ? manager->RetryUpload(local_file, handle)
                                           : manager->RetryDownload(handle);
    // The loop reads the status right after this. Without the wait it would see a transfer still
    // under way, take it for not FAILED and leave early.
    handle->WaitUntilFinished();
  };
  // True while the current endpoint still has its second try left. The caller has made the first
  // one before this method runs.
  bool same_endpoint = true;
  // COMPLETED, ABORTED and CANCELED all leave the loop, so an aborted transfer is not started
  // again.
  while (handle->GetStatus() == s3::TransferStatus::FAILED) {
    const s3::S3Error error = handle->GetLastError();
    if (!error.ShouldRetry()) {
      no_retry(error.GetMessage());
      break;
    }
    if (same_endpoint) {
      if (kind == TransferKind::kUpload) {
        NIMB_LOG_AS(LogTopic::s3, kLogWarn, function,
                    "Failed to upload file. Will retry. s3_hostname={}, file={}, err_msg={}, "
                    "retry_chance={}",
                    bucket_cfg.host, key, error.GetMessage(), 1);
      } else {
        NIMB_LOG_AS(LogTopic::s3, kLogWarn, function,
                    "Failed to download file. Will retry. file={}, err_msg={}, retry_chance={}",
                    key, error.GetMessage(), 1);
      }
      retry_once();
      same_endpoint = false;
    } else {
      // Holds the answer of the latest FetchNextActive. When that was false, the endpoint it gave
      // still gets both of its tries, and only the next failover is refused. The check comes
      // before SetDown, so this last endpoint is not marked down here.
      if (!active) {
        no_retry(error.GetMessage());
        break;
      }
      NIMB_LOG_AS(LogTopic::s3, kLogInfo, function, "Retry index={} err={} key={}", endpoint->index,
                  error.GetMessage(), key);
      // Must precede the fetch, which overwrites endpoint with the next one; afterwards the failed
      // endpoint could no longer be named.
      client.SetDown(endpoint);
      active = client.FetchNextActive(&endpoint);
      // The choice depends on the kind only: after a failover a transfer begun on an sfile manager
      // goes on through the part manager.
      manager = kind == TransferKind::kUpload ? endpoint->part_put_tm : endpoint->part_get_tm;
      // The handle is still the failed one at this point, so the caller reports a failure.
      if (!manager) {
        no_retry("no transfer manager");
        break;
      }
      // The first of the two tries on the new endpoint; the next pass makes
      // the second.
      retry_once();
      same_endpoint = true;
    }
  }
}

// Uploads the file and blocks until the last try is over. etag is written only when Ok is
// returned; after any other status it holds what the caller had in it. client is held by value for
// the whole call because endpoint is a bare pointer obtained from it.
Status AwsIO::MultiPutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                                 const std::string& bucket, const std::string& key,
                                 Metadata metadata, bool use_sfile, std::string& etag) {
  ClientManager* endpoint = nullptr;
  bool active = client->FetchNextActive(&endpoint);
  std::shared_ptr<s3::TransferManager> manager;
  if (endpoint != nullptr) manager = use_sfile ? endpoint->sfile_put_tm : endpoint->part_put_tm;
  if (!manager) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to upload file. file={}, s3_hostname={}, status={}",
             key, bucket_cfg.host, endpoint == nullptr ? "no endpoint" : "no transfer manager");
    return Status::S3Failed;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg,
           "Begin to upload multipart file. file={}, hostname={}, bucket_name={}, use_sfile={}",
           key, bucket_cfg.host, bucket, use_sfile);
  // Uploads always carry the owner, so unlike the downloads they have no way to opt out of the
  // abort check.
  auto context = std::make_shared<AwsAsyncContext>(owner_id_1, owner_id_2, owner_flag);
  auto handle = manager->UploadFile(local_file, bucket, key, "text/plain", metadata, context);
  handle->WaitUntilFinished();
  NIMB_LOG(LogTopic::s3, kLogDbg,
           "Upload multipart file finished partly. file={}, hostname={}, bucket_name={}, "
           "status={}",
           key, bucket_cfg.host, bucket, StatusToStr(handle->GetStatus()));
  RetryTransfer(*client, endpoint, active, manager, handle, TransferKind::kUpload, local_file, key);

  const s3::TransferStatus status = handle->GetStatus();
  if (status == s3::TransferStatus::COMPLETED) {
    // As for downloads, a completed upload whose byte counts differ counts as failed, and no ETag
    // is handed out for it.
    if (handle->GetBytesTransferred() == handle->GetBytesTotalSize()) {
      auto meta = handle->GetMetadata();
      std::string new_etag = meta["ETag"];
      StringTk::Strip(new_etag);
      etag = new_etag;
      NIMB_LOG(LogTopic::s3, kLogDbg,
               "Upload file successfully. file={}, s3_hostname={}, s3_etag={}", key,
               bucket_cfg.host, etag);
      return Status::Ok;
    }
    NIMB_LOG(LogTopic::s3, kLogErr,
             "Failed to upload file. s3_hostname={}, file={}, total_size={}, transfer_size={}",
             bucket_cfg.host, key, handle->GetBytesTotalSize(), handle->GetBytesTransferred());
    return Status::S3Failed;
  }
  NIMB_LOG(LogTopic::s3, kLogErr, "Failed to upload file. file={}, s3_hostname={}, status={}", key,
           bucket_cfg.host, StatusToStr(status));
  // The S3 error is not mapped to a finer status as it is for downloads; its text is found only in
  // the log lines of RetryTransfer.
  return Ended(status) ? Status::S3Aborted : Status::S3Failed;
}

// object_offset says where to read in the object and local_offset where to write in the file. With
// object_offset 4096, length 1024 and local_offset 0, bytes 4096 to 5119 of the object land at the
// start of the file.
Status AwsIO::MultiGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_file,
                                 const std::string& bucket, const std::string& key,
                                 Metadata& metadata, uint64_t local_offset, uint64_t length,
                                 uint64_t object_offset, bool use_sfile, bool skip_abort_check,
                                 std::string expected_etag, uint64_t size_limit) {
  ClientManager* endpoint = nullptr;
  bool active = client->FetchNextActive(&endpoint);
  std::shared_ptr<s3::TransferManager> manager;
  if (endpoint != nullptr) manager = use_sfile ? endpoint->sfile_get_tm : endpoint->part_get_tm;
  if (!manager) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to download file. Will not retry. file={}, err_msg={}",
             key, endpoint == nullptr ? "no endpoint" : "no transfer manager");
    return Status::S3Failed;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg,
           "Start to multiget s3_hostname={} obj={} bucket={} want={}-{}, use sfile={}",
           bucket_cfg.host, key, bucket, local_offset, length, use_sfile);
  // Stays null with skip_abort_check, which makes TransferAbortCheck return before it asks the
  // predicate.
  std::shared_ptr<const s3::AsyncCallerContext> context;
  if (!skip_abort_check) {
    context = std::make_shared<AwsAsyncContext>(owner_id_1, owner_id_2, owner_flag);
  }
  // Captures copies, so the factory does not depend on the parameters of this call. Each target it
  // makes opens the file anew through OpenChunk and starts from the same local_offset.
  s3::DownloadTargetFactory factory = [local_file, local_offset]() {
    return std::shared_ptr<s3::DownloadTarget>(std::make_shared<s3::FileDownloadTarget>(
        OpenChunk("MultiGetObjectSync", local_file), local_offset));
  };
  auto handle =
      manager->DownloadFile(bucket, key, object_offset, length, factory, context, size_limit);
  handle->WaitUntilFinished();
  RetryTransfer(*client, endpoint, active, manager, handle, TransferKind::kFileDownload, "", key);

  return FinishDownload("MultiGetObjectSync", bucket_cfg.host, *handle, bucket, key, metadata,
                        local_offset, length, expected_etag, FileDownloadError);
}

// Downloads into a buffer of length bytes from malloc. Once allocated, the buffer stays in *out
// even when the status is a failure, so the caller must release it with free whatever is returned;
// the early failures leave *out null. local_offset only appears in the log lines: the body starts
// at the beginning of the buffer.
Status AwsIO::MultiGetObjectToBufferSync(std::shared_ptr<AwsS3Client> client,
                                         const std::string& bucket, const std::string& key,
                                         Metadata& metadata, uint64_t local_offset, uint64_t length,
                                         uint64_t object_offset, bool use_sfile,
                                         bool skip_abort_check, std::string expected_etag,
                                         char** out) {
  *out = nullptr;
  // Rejected before the allocation also because malloc(0) may return either null or a pointer that
  // must not be written to.
  if (length == 0) {
    // Without a length there is no buffer for the body.
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to download file={} err={}", key,
             "no length for the buffer");
    return Status::S3Failed;
  }
  ClientManager* endpoint = nullptr;
  bool active = client->FetchNextActive(&endpoint);
  std::shared_ptr<s3::TransferManager> manager;
  if (endpoint != nullptr) manager = use_sfile ? endpoint->sfile_get_tm : endpoint->part_get_tm;
  if (!manager) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to download file={} err={}", key,
             endpoint == nullptr ? "no endpoint" : "no transfer manager");
    return Status::S3Failed;
  }
  *out = static_cast<char*>(std::malloc(length));
  if (*out == nullptr) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to download file={} err={}", key, "no memory");
    return Status::S3Failed;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg,
           "Start to multiget s3_hostname={} obj={} bucket={} want={}-{}, use sfile={}",
           bucket_cfg.host, key, bucket, local_offset, length, use_sfile);
  std::shared_ptr<const s3::AsyncCallerContext> context;
  if (!skip_abort_check) {
    context = std::make_shared<AwsAsyncContext>(owner_id_1, owner_id_2, owner_flag);
  }
  // A copy of the pointer itself, so the factory does not reach through the caller's out variable
  // later.
  char* buffer = *out;
  // Every target made here covers the same memory from its start, so a retry writes over what a
  // failed try left.
  s3::DownloadTargetFactory factory = [buffer, length]() {
    return std::shared_ptr<s3::DownloadTarget>(
        std::make_shared<s3::BufferDownloadTarget>(buffer, length));
  };
  auto handle = manager->DownloadFile(bucket, key, object_offset, length, factory, context);
  handle->WaitUntilFinished();
  RetryTransfer(*client, endpoint, active, manager, handle, TransferKind::kBufferDownload, "", key);

  // A failed download of a missing object becomes S3NotFound through BufferDownloadError; apart
  // from an invalid range, other errors become S3Failed.
  return FinishDownload("MultiGetObjectToBufferSync", bucket_cfg.host, *handle, bucket, key,
                        metadata, local_offset, length, expected_etag, BufferDownloadError);
}

}  // namespace tiering
