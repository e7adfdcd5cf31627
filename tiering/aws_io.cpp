/*
 * Moves objects between an S3 store and local files or memory buffers, and also reads attributes,
 * deletes, lists and runs multipart uploads. An operation on the store borrows a client from the
 * shared pool for its duration, builds one request and sends it through a failover loop that
 * changes endpoints on retryable errors; the outcome is then turned into a Status. Uploads and
 * downloads first choose between one request and a multi-part transfer by size thresholds, taken
 * from the bucket configuration or else from the pool. Downloads go into bounded sinks, and the
 * answer's range and ETag are checked before success is reported. A joint upload needs an upload
 * id first, then its parts, whose numbers and ETags are collected in a list, and last the
 * completing call with that list.
 */
#include "tiering/aws_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "foundation/string_tk.h"
#include "tiering/aws_async_context.h"
#include "tiering/listing_walk.h"
#include "tiering/s3/file_close.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/range_check.h"
#include "tiering/s3/request_body.h"
#include "tiering/s3/response_sink.h"
#include "tiering/s3/s3_client.h"

namespace tiering {
namespace {

// A caller that passes this text as the expected ETag turns the comparison off, just as an empty
// one does; see EtagChecked.
const char* const kNoEtagCheck = "ETAG_INVALID";

// The pooled client of one configuration, held for one operation and given
// back on every path.
class PooledClient {
 public:
  // Keeps a reference to the configuration, not a copy: cfg has to outlive this object and stay
  // unchanged meanwhile, because the destructor hands the same cfg to Release that Reference was
  // given.
  PooledClient(AwsS3ClientPool* pool, const S3BucketCfg& cfg) : pool_(pool), cfg_(cfg) {
    if (pool_ != nullptr) client_ = pool_->Reference(cfg_, true);
  }
  ~PooledClient() {
    // Only a client that was really obtained is given back, so a failed Reference is not followed
    // by a Release.
    if (pool_ != nullptr && client_) pool_->Release(cfg_, true);
  }
  // A copy would release the same reference a second time.
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  const std::shared_ptr<AwsS3Client>& get() const { return client_; }
  explicit operator bool() const { return static_cast<bool>(client_); }

 private:
  AwsS3ClientPool* pool_;
  const S3BucketCfg& cfg_;
  std::shared_ptr<AwsS3Client> client_;
};

// What an operation answers when the pool has no client for it (one that
// could not be built, which the pool logs): a condition of this node that
// may pass, as a connection that could not be made does, and no answer of
// the store.
constexpr Status::Code kNoClient = Status::S3RetryLater;

// Made locally, with no request sent, for the case that there is no endpoint to send to.
s3::S3Error NoEndpointError() {
  return s3::S3Error::Local(s3::ErrorType::INVALID_PARAMETER_VALUE, "NoEndpoint",
                            "the bucket configuration names no endpoint");
}

// Sends one request with endpoint failover: the next endpoint in turn; a
// retryable failure on an active endpoint marks it down and goes on to the
// next one; the outcome on an inactive endpoint is final.
template <typename Call>
auto SendWithFailover(AwsS3Client& client, const char* function, const std::string& key,
                      Call&& call) -> decltype(call(std::declval<s3::S3Client&>())) {
  using Result = decltype(call(std::declval<s3::S3Client&>()));
  // Another round follows only after an active endpoint was marked down, so the loop ends at the
  // latest when FetchNextActive reports an inactive one. The call may therefore run several times
  // with the same request, and the body or sink in it has to cope with being started again.
  for (;;) {
    ClientManager* endpoint = nullptr;
    const bool active = client.FetchNextActive(&endpoint);
    if (endpoint == nullptr) return Result(NoEndpointError());
    Result outcome = call(*endpoint->s3_client);
    // The order matters: GetError is read only after a failure. An error that is not retryable is
    // returned at once and leaves the endpoint up, since another endpoint is not expected to
    // answer differently.
    if (outcome.IsSuccess() || !active || !outcome.GetError().ShouldRetry()) return outcome;
    NIMB_LOG_AS(LogTopic::s3, kLogInfo, function, "Retry index={} err={} key={}", endpoint->index,
                outcome.GetError().GetMessage(), key);
    client.SetDown(endpoint);
  }
}

// Works on its own copy, so the ETag in the result stays as received.
std::string Unquoted(std::string etag) {
  StringTk::Strip(etag);
  return etag;
}

bool EtagChecked(const std::string& expected) {
  return !expected.empty() && expected != kNoEtagCheck;
}

// A missing key gives an empty string, not an error, so objects stored without these entries can
// still be read.
std::string MetaValue(const AwsIO::Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// Ok when the answer is the range asked (see s3::RangeMismatch); otherwise logs
// why under `function` and fails.
Status AcceptRange(const char* function, const std::string& host, const s3::GetObjectResult& r,
                   const std::string& key, const std::string& range, uint64_t object_offset,
                   uint64_t length, uint64_t kept, uint64_t size_limit) {
  // RangeMismatch answers with the reason as text, and an empty text means that the answer fits.
  // `kept` is the number of bytes the sink took, which ties the check to the data and not only to
  // the headers.
  const std::string why = s3::RangeMismatch(r, object_offset, length, kept, size_limit);
  if (why.empty()) return Status::Ok;
  NIMB_LOG_AS(LogTopic::s3, kLogInfo, function,
              "Failed to get obj={}, s3_hostname={}, err={} range={}", key, host, why, range);
  return Status::S3Failed;
}

// Two error types count as "not found", so callers should use this test and not compare with one
// of them.
bool IsNotFound(const s3::S3Error& error) {
  return error.GetErrorType() == s3::ErrorType::NO_SUCH_KEY ||
         error.GetErrorType() == s3::ErrorType::RESOURCE_NOT_FOUND;
}

// Takes the metadata of an object fetched in one request and checks its
// ETag against the expected one; logs under `function`.
Status AcceptObject(const char* function, const std::string& host,
                    const s3::GetObjectResult& result, const std::string& key,
                    const std::string& range, const std::string& expected_etag,
                    AwsIO::Metadata& metadata) {
  // Filled before the ETag check, so the caller's map holds the new object's values even when
  // S3RemoteChanged is returned; GetObject leaves before it reads them in that case.
  metadata = result.metadata;
  const std::string now_etag = Unquoted(result.etag);
  // The expected value is compared as it is, so it has to be in the form Unquoted returns, as the
  // ETags from HeadObject and SinglePutObjectSync are. The body has already been delivered by now:
  // after a mismatch the file or buffer holds bytes of the changed object.
  if (EtagChecked(expected_etag) && expected_etag != now_etag) {
    NIMB_LOG_AS(LogTopic::s3, kLogErr, function,
                "Failed to get object={} because of remote changed. expect_etag={}, now_etag={}",
                key, expected_etag, now_etag);
    return Status::S3RemoteChanged;
  }
  NIMB_LOG_AS(LogTopic::s3, kLogDbg, function, "Succeeded to get obj={}, range={}, s3_hostname={}",
              key, range, host);
  return Status::Ok;
}

}  // namespace

// The library type has no influence: the result is an AwsIO in every case. The pool must not be
// null.
std::shared_ptr<S3IO> CreateS3IO(S3LibraryType, AwsS3ClientPool* pool) {
  Assert(pool != nullptr, "");
  return std::make_shared<AwsIO>(pool);
}

void AwsIO::InitForOsd(uint16_t id_1, uint16_t id_2, bool flag, S3BucketCfg& cfg,
                       AbortPredicate pred) {
  S3IO::InitForOsd(id_1, id_2, flag, cfg, std::move(pred));
  // The base call has to come first, because it puts the predicate into abort_pred, from where it
  // is taken here. ShouldAbortAwsTask is shared by the whole process, so a later call replaces the
  // predicate for the transfers of other AwsIO objects as well.
  ShouldAbortAwsTask = std::move(abort_pred);
  // A moved-from std::function is left in an unspecified state; the assignment makes it definitely
  // empty.
  abort_pred = nullptr;
  Assert(static_cast<bool>(ShouldAbortAwsTask), "ShouldAbortAwsTask not callable");
}

// Largest size that still goes in one request. A valid bucket configuration wins over the pool's
// value, even when its own value is 0; with neither, the result is 0.
uint64_t AwsIO::SingleThreshold() const {
  if (bucket_cfg.is_valid) return bucket_cfg.single_size;
  return pool != nullptr ? pool->buffer_size : 0;
}

// Same choice of source as in SingleThreshold. The value only feeds the small-file flag of the
// multi-part transfers, where sizes strictly below it count as small.
uint64_t AwsIO::SmallFileThreshold() const {
  if (bucket_cfg.is_valid) return bucket_cfg.sfile_size;
  return pool != nullptr ? pool->sfile_size : 0;
}

// A sleep function in the pool's client configuration takes the place of the real wait, so the
// time that passes here is up to whoever supplied it.
void AwsIO::Pause(std::chrono::milliseconds d) const {
  if (pool != nullptr && pool->client_base().sleep) {
    pool->client_base().sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Returns a descriptor that the caller has to close, or -1. Neither open truncates, so bytes
// already in the file outside the range being fetched are kept.
int AwsIO::OpenChunk(const char* function, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == EIO) {
    // The file is there and cannot be read: creating it cannot help.
    NIMB_LOG_AS(LogTopic::s3, kLogErr, function, "Failed to open chunk={}", path);
    return -1;
  }
  // Without O_EXCL, a file that someone else created since the first attempt is simply opened. It
  // is also the second chance for a file that may be written but not read, on which O_RDWR failed.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    NIMB_LOG_AS(LogTopic::s3, kLogErr, function, "Failed to create+open chunk={}", path);
    return -1;
  }
  NIMB_LOG_AS(LogTopic::s3, kLogDbg, function, "Created and opened chunk={}", path);
  return fd;
}

// ---- uploads ----

Status AwsIO::PutObject(Context& ctx) {
  // Values travel as decimal text. GetObject and HeadObject look up the same key names, so a name
  // changed here has to be changed there too, and objects stored earlier keep the old one.
  Metadata metadata;
  metadata["vardcompressed"] = "none";
  metadata["vardoriginalsize"] = fmt::format("{}", ctx.stat_size);
  metadata["vardstatmtimesec"] = fmt::format("{}", ctx.stat_mtime_sec);
  metadata["vardstatmtimensec"] = fmt::format("{}", ctx.stat_mtime_nsec);
  metadata["vardstatatimesec"] = fmt::format("{}", ctx.stat_atime_sec);
  metadata["vardstatatimensec"] = fmt::format("{}", ctx.stat_atime_nsec);
  metadata["varduid"] = fmt::format("{}", ctx.uid);
  metadata["vardgid"] = fmt::format("{}", ctx.gid);
  metadata["vardprojectid"] = fmt::format("{}", ctx.project_id);

  PooledClient client(pool, bucket_cfg);
  if (!client) return kNoClient;
  // The limit itself still counts as single: with a threshold of 100, a file of 100 bytes goes in
  // one request and one of 101 bytes in parts. Either way ctx.etag is passed along to receive the
  // new ETag.
  if (ctx.size <= SingleThreshold()) {
    return SinglePutObjectSync(client.get(), ctx.local_file, bucket_cfg.bucket, ctx.s3_key,
                               std::move(metadata), ctx.etag, static_cast<long>(ctx.size));
  }
  return MultiPutObjectSync(client.get(), ctx.local_file, bucket_cfg.bucket, ctx.s3_key,
                            std::move(metadata), ctx.size < SmallFileThreshold(), ctx.etag);
}

Status AwsIO::SinglePutObjectSync(std::shared_ptr<AwsS3Client> client,
                                  const std::string& local_file, const std::string& bucket,
                                  const std::string& key, Metadata metadata, std::string& etag,
                                  long size) {
  // Covers the file from offset 0 for `size` bytes. The request shares the body, so a second
  // endpoint is sent the same range of the file.
  auto body = std::make_shared<s3::FileBody>(local_file, 0, static_cast<uint64_t>(size));
  if (!body->ok()) {
    // Refused before anything is sent.
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to upload file. s3_hostname={}, file={}, err_msg={}",
             bucket_cfg.host, key, body->Error());
    // Cleared on failure, here and below, so that the caller cannot take an ETag from before the
    // call for that of this upload.
    etag.clear();
    return Status::LocalOpenFailed;
  }
  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.metadata = std::move(metadata);
  request.body = body;
  NIMB_LOG(LogTopic::s3, kLogDbg,
           "Begin to upload single file. file={}, hostname={}, bucket_name={}", key,
           bucket_cfg.host, bucket);
  auto outcome = SendWithFailover(*client, __func__, key,
                                  [&](s3::S3Client& c) { return c.PutObject(request); });
  if (!outcome.IsSuccess()) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to upload file. s3_hostname={}, file={}, err_msg={}",
             bucket_cfg.host, key, outcome.GetError().GetMessage());
    etag.clear();
    return IsNotFound(outcome.GetError()) ? Status::S3NotFound : Status::S3Failed;
  }
  etag = Unquoted(outcome.GetResult().etag);
  return Status::Ok;
}

// ---- downloads ----

uint64_t AwsIO::ToTheEndLimit(const Context& ctx) {
  // Without a size hint only the store's largest object size bounds a fetch to the end. With a
  // hint of 100, offset 30 leaves 70 bytes, and offset 100 or more leaves 0; the comparison keeps
  // the unsigned subtraction from wrapping round.
  if (ctx.size_hint <= 0) return s3::TransferManager::kMaxObjectSize;
  const uint64_t hint = static_cast<uint64_t>(ctx.size_hint);
  return hint > ctx.object_offset ? hint - ctx.object_offset : 0;
}

// Decides between one request and several, and builds the description used in the logs.
AwsIO::GetPlan AwsIO::PlanGet(const char* function, const Context& ctx) const {
  const bool whole = ctx.local_offset == 0 && ctx.length == 0;
  // A length of 0 means "the whole object" and is allowed only together with local offset 0; any
  // other request has to name its length.
  if (!whole && ctx.length == 0) Assert(false, "");
  const uint64_t t_single = SingleThreshold();
  // For a whole object the hint stands in for the length. With a threshold of 100, a hint of 100
  // is fetched in one request and 101 in several; a hint of 0 or less means the size is unknown,
  // which also takes the multi-part way. A range is judged by its length alone.
  const bool single = whole
                          ? (ctx.size_hint >= 1 && static_cast<int64_t>(t_single) >= ctx.size_hint)
                          : t_single >= ctx.length;
  std::string info =
      fmt::format("(localf={} s3key={} bid={} sizehint={} off={} len={} single={}", ctx.local_file,
                  ctx.s3_key, bucket_cfg.id, ctx.size_hint, ctx.local_offset, ctx.length, single);
  NIMB_LOG_AS(LogTopic::s3, kLogDbg, function, "Start to get info={}", info);
  return {single, std::move(info)};
}

// Takes the function name from the caller, so the entry appears under the public operation and not
// under this helper.
void AwsIO::LogGetError(const char* function, const Context& ctx, Status status,
                        bool single) const {
  NIMB_LOG_AS(LogTopic::s3, kLogErr, function,
              "Aws s3 get err. err={}, file_path={}, s3_hostname={}, s3_bucket_name={}, key={}, "
              "size_hint={}, use_single={}",
              status.code, ctx.local_file, bucket_cfg.host, bucket_cfg.bucket, ctx.s3_key,
              ctx.size_hint, single);
}

Status AwsIO::GetObject(Context& ctx) {
  const auto [single, info] = PlanGet(__func__, ctx);

  PooledClient client(pool, bucket_cfg);
  if (!client) return kNoClient;
  Metadata metadata;
  bool beyond_end = false;
  // Matters when ctx.length is 0, where the request itself sets no end; it keeps an object larger
  // than the hint from growing the local file past it.
  const uint64_t limit = ToTheEndLimit(ctx);
  Status status = single ? SingleGetObjectSync(client.get(), ctx.local_file, bucket_cfg.bucket,
                                               ctx.s3_key, metadata, ctx.local_offset, ctx.length,
                                               ctx.object_offset, ctx.etag, limit, &beyond_end)
                         : MultiGetObjectSync(client.get(), ctx.local_file, bucket_cfg.bucket,
                                              ctx.s3_key, metadata, ctx.local_offset, ctx.length,
                                              ctx.object_offset, ctx.length < SmallFileThreshold(),
                                              ctx.skip_abort_check, ctx.etag, limit);
  // Leaves before the metadata is used, so a failed get does not change the owner values in ctx.
  if (status != Status::Ok) {
    LogGetError(__func__, ctx, status, single);
    return status;
  }
  // A range past the object's end brought no object and no metadata: the
  // caller's owner values stay as they were.
  if (!beyond_end) {
    ctx.stat_mtime_sec = StringTk::StrToInt64(MetaValue(metadata, "vardstatmtimesec").c_str());
    ctx.stat_mtime_nsec = StringTk::StrToInt64(MetaValue(metadata, "vardstatmtimensec").c_str());
    ctx.stat_atime_sec = StringTk::StrToInt64(MetaValue(metadata, "vardstatatimesec").c_str());
    ctx.stat_atime_nsec = StringTk::StrToInt64(MetaValue(metadata, "vardstatatimensec").c_str());
    ctx.uid = StringTk::StrToUInt(MetaValue(metadata, "varduid").c_str());
    ctx.gid = StringTk::StrToUInt(MetaValue(metadata, "vardgid").c_str());
    ctx.project_id = StringTk::StrToUInt64(MetaValue(metadata, "vardprojectid").c_str());
  }

  // The transfer has closed its own descriptor, so the file is opened again for the fsync, which
  // covers the file's data whichever descriptor wrote it. O_CREAT is left out on purpose: after a
  // successful transfer the file has to exist.
  int fd = ::open(ctx.local_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the logging call may change errno before it is evaluated.
    const int err = errno;
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to open info={} err={}", info, std::strerror(err));
    return (err == EIO || err == EROFS) ? Status::LocalIoError : Status::LocalOpenFailed;
  }
  // Success is reported only after the data was flushed to the device; a write-back that fails
  // late therefore still turns into LocalIoError.
  if (::fsync(fd) != 0) {
    const int err = errno;
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to fsync info={} err={}", info, std::strerror(err));
    ::close(fd);
    return Status::LocalIoError;
  }
  if (s3::CloseFile(fd) != 0) {
    const int err = errno;
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to close info={} err={}", info, std::strerror(err));
    return Status::LocalIoError;
  }
  return Status::Ok;
}

Status AwsIO::SingleGetObjectSync(std::shared_ptr<AwsS3Client> client,
                                  const std::string& local_file, const std::string& bucket,
                                  const std::string& key, Metadata& metadata, uint64_t local_offset,
                                  uint64_t length, uint64_t object_offset,
                                  std::string expected_etag, uint64_t size_limit,
                                  bool* beyond_end) {
  // Set on each call, so a true from an earlier use of the variable cannot survive. The pointer
  // may be null when the caller does not need to know.
  if (beyond_end != nullptr) *beyond_end = false;
  int fd = OpenChunk(__func__, local_file);
  if (fd < 0) return Status::LocalIoError;
  const std::string range = s3::RangeHeader(object_offset, length);
  // Body bytes are placed from local_offset on, independent of object_offset: a range from the
  // middle of the object can go to the start of the file.
  auto file = std::make_shared<s3::FileSink>(fd, local_offset);
  // Nothing lands outside [local_offset, local_offset + length), or, to the
  // object's end, outside the size limit. Only the head of a whole object
  // sent for a range from 0 is of use: the rest is dropped.
  auto sink = std::make_shared<s3::BoundedSink>(file, length > 0 ? length : size_limit,
                                                length > 0 && object_offset == 0);
  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.range = range;
  request.sink = sink;
  auto outcome = SendWithFailover(*client, __func__, key,
                                  [&](s3::S3Client& c) { return c.GetObject(request); });
  // The bytes went out with pwrite; only the close can still report a
  // failed write-back.
  const int write_errno = file->error_number();
  // Closed before the outcome is looked at, so none of the returns below has to care for the
  // descriptor.
  const bool closed = s3::CloseFile(fd) == 0;
  // errno has to be kept right after the close, because the logging further down could overwrite
  // it.
  const int close_errno = closed ? 0 : errno;
  if (!outcome.IsSuccess()) {
    const s3::S3Error& error = outcome.GetError();
    NIMB_LOG(LogTopic::s3, kLogInfo, "Failed to get obj={}, s3_hostname={}, err={} range={}", key,
             bucket_cfg.host, error.GetMessage(), range);
    // The store has nothing at this offset, for instance a range from 200 of an object with 100
    // bytes. That counts as success without data: the file exists, nothing was written to it, and
    // beyond_end tells the caller that there is no metadata either.
    if (error.GetExceptionName() == "InvalidRange") {
      // An earlier attempt wrote bytes of the range that the store now
      // calls unsatisfiable: its answers contradict each other, and the
      // file holds bytes of neither.
      if (sink->reached() > 0) return Status::S3Failed;
      if (beyond_end != nullptr) *beyond_end = true;
      return Status::Ok;
    }
    // A local write error comes before the store's error, since a sink that cannot write makes the
    // request fail and the request error is then only the consequence. A full disk gets a status
    // of its own.
    if (write_errno != 0)
      return write_errno == ENOSPC ? Status::LocalNoSpace : Status::LocalIoError;
    // More bytes than the range asked for, or the whole object for a range
    // from further on: the answer is not the range.
    if (sink->Overflowed() || error.GetExceptionName() == s3::kRangeIgnored)
      return Status::S3Failed;
    return Status::FromAwsS3Error(error);
  }
  // A successful answer can still be the wrong one, with another range or too few bytes, so it is
  // compared with what was asked and with the bytes the sink kept.
  if (Status st = AcceptRange(__func__, bucket_cfg.host, outcome.GetResult(), key, range,
                              object_offset, length, sink->written(), size_limit);
      st != Status::Ok) {
    return st;
  }
  // Some file systems report a failed delayed write only at close, so a complete download still
  // fails here.
  if (!closed) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to close chunk={} err={}", local_file,
             std::strerror(close_errno));
    return close_errno == ENOSPC ? Status::LocalNoSpace : Status::LocalIoError;
  }
  return AcceptObject(__func__, bucket_cfg.host, outcome.GetResult(), key, range, expected_etag,
                      metadata);
}

// On success the caller owns *out, which comes from malloc and has to be released with free. It
// can be set after a failure too, because a request that fails after the allocation leaves it in
// place. The owner values in ctx are not updated; the metadata stays local.
Status AwsIO::GetObjectToBuffer(Context& ctx, char** out) {
  const auto [single, info] = PlanGet(__func__, ctx);

  *out = nullptr;
  PooledClient client(pool, bucket_cfg);
  if (!client) return kNoClient;
  Metadata metadata;
  Status status =
      single ? SingleGetObjectSyncToBuffer(client.get(), bucket_cfg.bucket, ctx.s3_key, metadata,
                                           ctx.local_offset, ctx.length, ctx.object_offset,
                                           ctx.etag, out)
             : MultiGetObjectToBufferSync(client.get(), bucket_cfg.bucket, ctx.s3_key, metadata,
                                          ctx.local_offset, ctx.length, ctx.object_offset,
                                          ctx.length < SmallFileThreshold(), ctx.skip_abort_check,
                                          ctx.etag, out);
  if (status != Status::Ok) {
    LogGetError(__func__, ctx, status, single);
  }
  return status;
}

// The unnamed argument is the local offset. It has no effect here, since the body always starts at
// the beginning of the buffer.
Status AwsIO::SingleGetObjectSyncToBuffer(std::shared_ptr<AwsS3Client> client,
                                          const std::string& bucket, const std::string& key,
                                          Metadata& metadata, uint64_t, uint64_t length,
                                          uint64_t object_offset, std::string expected_etag,
                                          char** out) {
  *out = nullptr;
  // PlanGet lets a whole-object request with length 0 through, so it has to be refused here,
  // before malloc.
  if (length == 0) {
    // Without a length there is no buffer for the body.
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to get obj={}: no length for the buffer", key);
    return Status::S3Failed;
  }
  *out = static_cast<char*>(std::malloc(length));
  if (*out == nullptr) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to get obj={}: no memory for {} bytes", key, length);
    return Status::S3Failed;
  }
  const std::string range = s3::RangeHeader(object_offset, length);
  // The length is not 0 at this point, so the offset alone decides whether a whole object sent in
  // place of the range may be cut down to its head, as in the file version.
  auto sink = std::make_shared<s3::BoundedSink>(std::make_shared<s3::BufferSink>(*out, length),
                                                length, object_offset == 0);
  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.range = range;
  request.sink = sink;
  auto outcome = SendWithFailover(*client, __func__, key,
                                  [&](s3::S3Client& c) { return c.GetObject(request); });
  if (!outcome.IsSuccess()) {
    const s3::S3Error& error = outcome.GetError();
    NIMB_LOG(LogTopic::s3, kLogInfo, "Failed to get obj={}, s3_hostname={}, err={} range={}", key,
             bucket_cfg.host, error.GetMessage(), range);
    // As for a file: after bytes of an earlier attempt, no range at all is
    // a contradiction.
    if (error.GetExceptionName() == "InvalidRange") {
      return sink->reached() > 0 ? Status::S3Failed : Status::Ok;
    }
    // Coarser than the file version: apart from "not found", the kind of error is visible only in
    // the log.
    return IsNotFound(error) ? Status::S3NotFound : Status::S3Failed;
  }
  // The length is passed a second time as the size limit, because the buffer holds no more than
  // that.
  if (Status st = AcceptRange(__func__, bucket_cfg.host, outcome.GetResult(), key, range,
                              object_offset, length, sink->written(), length);
      st != Status::Ok) {
    return st;
  }
  return AcceptObject(__func__, bucket_cfg.host, outcome.GetResult(), key, range, expected_etag,
                      metadata);
}

// ---- attributes, deletion, listing ----

Status AwsIO::HeadObject(Context& ctx, bool quiet) {
  PooledClient client(pool, bucket_cfg);
  if (!client) return kNoClient;
  s3::HeadObjectRequest request;
  request.bucket = bucket_cfg.bucket;
  request.key = ctx.s3_key;
  auto outcome = SendWithFailover(*client.get(), __func__, ctx.s3_key,
                                  [&](s3::S3Client& c) { return c.HeadObject(request); });
  if (!outcome.IsSuccess()) {
    const s3::S3Error& error = outcome.GetError();
    // `quiet` changes only the log level, for callers that expect the object to be missing; the
    // returned status is the same.
    NIMB_LOG(LogTopic::general, quiet ? kLogDbg : kLogWarn,
             "Failed to head object={} err={} msg={}", ctx.s3_key,
             static_cast<int>(error.GetErrorType()), error.GetMessage());
    return Status::FromAwsS3Error(error);
  }
  const s3::HeadObjectResult& r = outcome.GetResult();
  // Two sizes are reported: original_size is the one recorded in the metadata at upload, while
  // size is the content length the store gives now. All fields of ctx stay untouched when the
  // request fails.
  ctx.original_size = StringTk::StrToUInt64(MetaValue(r.metadata, "vardoriginalsize").c_str());
  ctx.project_id = StringTk::StrToUInt64(MetaValue(r.metadata, "vardprojectid").c_str());
  ctx.size = r.content_length;
  ctx.etag = Unquoted(r.etag);
  ctx.last_modified_ms = r.last_modified_ms;
  ctx.uid = StringTk::StrToUInt(MetaValue(r.metadata, "varduid").c_str());
  ctx.gid = StringTk::StrToUInt(MetaValue(r.metadata, "vardgid").c_str());
  return Status::Ok;
}

Status AwsIO::DelObject(Context& ctx) {
  PooledClient client(pool, bucket_cfg);
  if (!client) return kNoClient;
  s3::DeleteObjectRequest request;
  request.bucket = bucket_cfg.bucket;
  request.key = ctx.s3_key;
  auto outcome = SendWithFailover(*client.get(), __func__, ctx.s3_key,
                                  [&](s3::S3Client& c) { return c.DeleteObject(request); });
  if (!outcome.IsSuccess()) {
    const s3::S3Error& error = outcome.GetError();
    NIMB_LOG(LogTopic::s3, kLogErr,
             "Failed to delete. key={} from s3_hostname={}, exception={}, err_msg={}", ctx.s3_key,
             bucket_cfg.host, error.GetExceptionName(), error.GetMessage());
    return Status::FromAwsS3Error(error);
  }
  NIMB_LOG(LogTopic::s3, kLogDbg, "Deleted key. key={} from s3_hostname={}", ctx.s3_key,
           bucket_cfg.host);
  return Status::Ok;
}

// Fetches one page, from ctx.marker on. The bucket comes from ctx.bcfg and not from the object's
// own bucket_cfg, so one AwsIO can list other buckets.
Status AwsIO::ListObjects(ListObjectsContext& ctx) {
  Assert(pool != nullptr, "");
  const std::string text = ctx.ToStr();
  // A page the walk cannot take is refused, with why, before any request.
  ListingWalk* walk = ListingWalk::ForPage(ctx, text);
  if (walk == nullptr) return Status::S3Failed;
  PooledClient client(pool, ctx.bcfg);
  if (!client) return kNoClient;
  s3::ListObjectsRequest request;
  request.bucket = ctx.bcfg.bucket;
  request.max_keys = static_cast<int>(ctx.batch);
  request.prefix = ctx.prefix;
  request.marker = ctx.marker;
  auto outcome = SendWithFailover(*client.get(), __func__, text,
                                  [&](s3::S3Client& c) { return c.ListObjects(request); });
  if (!outcome.IsSuccess()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to list objects req={} err={}", text,
             outcome.GetError().GetMessage());
    return Status::S3Failed;
  }
  // The walk evaluates the page and stores it in ctx, and its verdict is the result: a request
  // that succeeded can still end in a failure here.
  return walk->Take(ctx, outcome.GetResult(), text);
}

// ---- multipart and joint uploads ----

Status AwsIO::CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                      std::string& upload_id) {
  PooledClient client(pool, cfg);
  if (!client) return kNoClient;
  s3::CreateMultipartUploadRequest request;
  request.bucket = cfg.bucket;
  request.key = key;
  request.content_type = "text/plain";
  auto outcome = SendWithFailover(*client.get(), __func__, key, [&](s3::S3Client& c) {
    return c.CreateMultipartUpload(request);
  });
  // A success without an id is treated as a failure, because the parts and the completing call
  // would have nothing to refer to. upload_id is written only on success.
  if (!outcome.IsSuccess() || outcome.GetResult().upload_id.empty()) return Status::S3Failed;
  upload_id = outcome.GetResult().upload_id;
  return Status::Ok;
}

Status AwsIO::CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                      const std::string& upload_id,
                                      std::list<JointPutCompletedPart>& parts,
                                      std::string& new_etag) {
  PooledClient client(pool, cfg);
  // S3 wants the parts of a completing request in ascending order, while parts collected from
  // several senders arrive in any order. The caller's own list is reordered.
  parts.sort(JointPutCompletedPart::Compare);
  if (!client) return kNoClient;
  s3::CompleteMultipartUploadRequest request;
  request.bucket = cfg.bucket;
  request.key = key;
  request.upload_id = upload_id;
  // The part ETags are sent back exactly as the store returned them; they do not go through
  // Unquoted.
  for (const JointPutCompletedPart& p : parts) request.parts.push_back({p.part_number, p.etag});
  auto outcome = SendWithFailover(*client.get(), __func__, key, [&](s3::S3Client& c) {
    return c.CompleteMultipartUpload(request);
  });
  if (!outcome.IsSuccess()) {
    NIMB_LOG(LogTopic::general, kLogWarn,
             "Failed to complete multipart upload upload_id={} key={} err={}", upload_id, key,
             outcome.GetError().GetMessage());
    return Status::S3Failed;
  }
  new_etag = Unquoted(outcome.GetResult().etag);
  NIMB_LOG(LogTopic::general, kLogDbg, "Completed upload key={} new_etag={}", key, new_etag);
  return Status::Ok;
}

namespace {

// One part of a joint upload from `data`, with its Content-MD5.
s3::UploadPartOutcome SendPart(const char* function, AwsS3Client& client,
                               const JointPutContext& ctx, int32_t part_no, const char* data,
                               size_t n) {
  // The data has to stay valid until the return, and it can be sent more than once when an
  // endpoint fails.
  s3::UploadPartRequest request;
  request.bucket = ctx.bucket_cfg.bucket;
  request.key = ctx.key;
  request.upload_id = ctx.upload_id;
  request.part_number = part_no;
  // Lets the store compare the body with the digest and refuse a part that was damaged on the way.
  request.content_md5 = s3::Hashing::Md5Base64(data, n);
  request.body = std::make_shared<s3::BufferBody>(data, n);
  return SendWithFailover(client, function, ctx.key,
                          [&](s3::S3Client& c) { return c.UploadPart(request); });
}

// The part buffers come from malloc, so unique_ptr must release them with free and not with its
// default delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// Sends the bytes from start_offset up to, but not including, end_offset of the local file as
// parts of an existing upload. An empty range succeeds and adds no part.
Status AwsIO::PutJointObject(JointPutContext& ctx) {
  PooledClient client(pool, ctx.bucket_cfg);
  if (!client) return kNoClient;
  if (ctx.start_offset >= ctx.end_offset) return Status::Ok;
  // With a part size of 0 the offset would never advance and the loop below would not end.
  if (ctx.part_size == 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
             ctx.local_file, ctx.bucket_cfg.id, ctx.key, ctx.part_no_base + 1,
             "part size of 0 bytes");
    return Status::S3Failed;
  }
  int fd = ::open(ctx.local_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
             ctx.local_file, ctx.bucket_cfg.id, ctx.key, ctx.part_no_base + 1,
             std::strerror(errno));
    return Status::LocalOpenFailed;
  }
  Status status = Status::Ok;
  uint64_t offset = ctx.start_offset;
  // The offset runs through the local file without gaps while the part number jumps by the stride.
  // With base 0, stride 4, part size 100 and the range 0 to 250, parts 1, 5 and 9 are sent with
  // 100, 100 and 50 bytes. Senders with bases 1, 2 and 3 fill the numbers in between without a
  // clash.
  int32_t part_no = ctx.part_no_base + 1;
  while (offset < ctx.end_offset) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(ctx.part_size, ctx.end_offset - offset));
    // One part is held in memory at a time, and the buffer is freed at the end of each pass, also
    // when the loop is left by break.
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(n)));
    if (!buffer) {
      status = Status::S3Failed;
      break;
    }
    size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated from where it stopped. An
    // interrupted call is tried again; the end of the file or another error leaves got below n.
    while (got < n) {
      ssize_t r = ::pread(fd, buffer.get() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < n) {
      // A file shorter than the range, or a failed read: nothing is sent.
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
               ctx.local_file, ctx.bucket_cfg.id, ctx.key, part_no,
               fmt::format("read {} of {} bytes at offset {}", got, n, offset));
      status = Status::LocalIoError;
      break;
    }
    auto outcome = SendPart(__func__, *client.get(), ctx, part_no, buffer.get(), n);
    if (!outcome.IsSuccess()) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
               ctx.local_file, ctx.bucket_cfg.id, ctx.key, part_no,
               outcome.GetError().GetMessage());
      status = Status::S3Failed;
      break;
    }
    // Recorded only once the store has accepted the part. After a later failure the list still
    // names the parts that went through, and the upload itself stays open.
    ctx.parts.push_back({part_no, outcome.GetResult().etag});
    offset += n;
    part_no += ctx.part_no_stride;
  }
  ::close(fd);
  // Failures inside the loop leave it by break and not by return, so that the close above is
  // reached on those paths too.
  return status;
}

// Sends the whole buffer as a single part numbered part_no_base + 1; the offsets, part size and
// stride in ctx play no role. The buffer stays the caller's.
Status AwsIO::PutJointObjectFromBuffer(JointPutContext& ctx, char* data, long length) {
  PooledClient client(pool, ctx.bucket_cfg);
  if (!client) return kNoClient;
  const int32_t part_no = ctx.part_no_base + 1;
  // A negative length would become a huge size_t further down. Null is accepted together with
  // length 0 and is replaced by an empty string below, so that the body and the digest get a valid
  // pointer.
  if (length < 0 || (data == nullptr && length > 0)) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
             ctx.local_file, ctx.bucket_cfg.id, ctx.key, part_no, "no data");
    return Status::S3Failed;
  }
  auto outcome = SendPart(__func__, *client.get(), ctx, part_no, data == nullptr ? "" : data,
                          static_cast<size_t>(length));
  if (!outcome.IsSuccess()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}",
             ctx.local_file, ctx.bucket_cfg.id, ctx.key, part_no, outcome.GetError().GetMessage());
    return Status::S3Failed;
  }
  ctx.parts.push_back({part_no, outcome.GetResult().etag});
  return Status::Ok;
}

BucketTestResult AwsIO::TestBucket(const S3BucketCfg& cfg, bool require_all) {
  // The qualified name reaches the free function, as the plain one would find this member first.
  // Only the pool's client settings are used, or default ones without a pool; no pooled client is
  // borrowed, so the tested configuration does not have to be the one this object works with.
  return tiering::TestBucket(cfg, require_all,
                             pool != nullptr ? pool->client_base() : s3::ClientConfiguration());
}

}  // namespace tiering
