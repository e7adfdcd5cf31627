/*
 * Runs uploads and downloads as executor tasks, cut into parts of at most buffer_size bytes. A
 * transfer starts with one task that prepares it and queues its parts; Pump feeds the parts of all
 * transfers to the executor within a shared limit, and each part that ends pumps again. Two counts
 * hold this together: the handle's tasks_ tells the last task of an attempt to conclude it, and
 * the manager's own makes the destructor wait. Requests to the store are sent with no lock held,
 * and where both mutexes are needed the manager's is taken first.
 */
#include "tiering/s3/transfer_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "tiering/s3/hashing.h"
#include "tiering/s3/range_check.h"

namespace s3 {

namespace {

using PartState = TransferHandle::PartState;

// For total 25 and part_size 10 this gives offsets 0, 10 and 20 with lengths 10, 10 and 5,
// numbered from 1. A total of 0 gives no parts. part_size must not be 0, or the loop would not
// advance; Create refuses such a configuration.
std::vector<TransferHandle::Part> PlanParts(uint64_t total, uint64_t part_size) {
  std::vector<TransferHandle::Part> parts;
  for (uint64_t offset = 0; offset < total; offset += part_size) {
    TransferHandle::Part p;
    p.number = static_cast<int>(parts.size()) + 1;
    p.offset = offset;
    p.length = std::min(part_size, total - offset);
    parts.push_back(p);
  }
  return parts;
}

bool FileSize(const std::string& path, uint64_t* size, S3Error* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = S3Error::Local(ErrorType::UNKNOWN, "LocalReadFailed",
                            fmt::format("cannot stat {}: {}", path, std::strerror(errno)));
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::shared_ptr<TransferManager> TransferManager::Create(
    const TransferManagerConfiguration& config) {
  if (!config.s3_client || !config.transfer_executor || config.buffer_size == 0) return nullptr;
  return std::shared_ptr<TransferManager>(new TransferManager(config));
}

// The heap limit becomes a number of parts running at once, rounded down but at least 1: a limit
// of 50 with buffers of 8 gives 6, and a limit of 4 gives 1 rather than a manager that never
// starts a part.
TransferManager::TransferManager(const TransferManagerConfiguration& config)
    : config_(config),
      max_parts_(static_cast<size_t>(
          std::max<uint64_t>(1, config.transfer_buffer_max_heap_size / config.buffer_size))) {}

// Tasks hold a plain pointer to the manager, so destruction waits for the last of them. It must
// therefore not happen on one of those tasks, which stays counted until its work returns.
TransferManager::~TransferManager() {
  MutexLock lock(mutex_);
  while (tasks_ != 0) idle_.Wait(lock);
}

bool TransferManager::Submit(std::function<void()> task) {
  {
    // Counted before the executor sees the task, so that the destructor cannot find a count of 0
    // while the task is on its way.
    MutexLock lock(mutex_);
    ++tasks_;
  }
  auto done = [this] {
    MutexLock lock(mutex_);
    if (--tasks_ == 0) idle_.NotifyAll();
  };
  if (config_.transfer_executor->Submit([task = std::move(task), done] {
        task();
        done();
      })) {
    return true;
  }
  done();
  return false;
}

std::shared_ptr<TransferHandle> TransferManager::UploadFile(
    const std::string& file, const std::string& bucket, const std::string& key,
    const std::string& content_type, const Metadata& metadata,
    std::shared_ptr<const AsyncCallerContext> context) {
  auto handle = std::make_shared<TransferHandle>(TransferDirection::kUpload, bucket, key);
  {
    MutexLock lock(handle->mutex_);
    handle->file_path_ = file;
    handle->content_type_ = content_type;
    handle->user_metadata_ = metadata;
    handle->metadata_ = metadata;
    handle->context_ = std::move(context);
    handle->restart_ = true;
  }
  StartAttempt(handle);
  return handle;
}

// A length of 0 means up to the end of the object; the size then comes from a HEAD in
// PrepareDownload, and size_limit is tested there alone.
std::shared_ptr<TransferHandle> TransferManager::DownloadFile(
    const std::string& bucket, const std::string& key, uint64_t offset, uint64_t length,
    DownloadTargetFactory factory, std::shared_ptr<const AsyncCallerContext> context,
    uint64_t size_limit) {
  auto handle = std::make_shared<TransferHandle>(TransferDirection::kDownload, bucket, key);
  {
    MutexLock lock(handle->mutex_);
    handle->size_limit_ = size_limit;
    handle->offset_ = offset;
    handle->total_ = length;
    handle->whole_object_ = length == 0;
    handle->size_known_ = length != 0;
    handle->target_factory_ = std::move(factory);
    handle->context_ = std::move(context);
    handle->restart_ = true;
  }
  StartAttempt(handle);
  return handle;
}

// Goes on from what the last attempt left: finished parts and the upload id are kept, unless the
// file path differs or the upload was aborted. A handle still running or already completed is
// returned unchanged, and so is a null handle or a download.
std::shared_ptr<TransferHandle> TransferManager::RetryUpload(
    const std::string& file, const std::shared_ptr<TransferHandle>& handle) {
  if (!handle || handle->GetTransferDirection() != TransferDirection::kUpload) return handle;
  {
    MutexLock lock(handle->mutex_);
    if (!handle->FinishedLocked() || handle->status_ == TransferStatus::COMPLETED) return handle;
    if (handle->file_path_ != file || handle->status_ == TransferStatus::ABORTED) {
      handle->restart_ = true;
    }
    handle->file_path_ = file;
    // Sets NOT_STARTED under the same lock as the test above, so a second retry arriving now sees
    // an unfinished transfer and returns.
    ResetAttempt(*handle);
  }
  StartAttempt(handle);
  return handle;
}

std::shared_ptr<TransferHandle> TransferManager::RetryDownload(
    const std::shared_ptr<TransferHandle>& handle) {
  if (!handle || handle->GetTransferDirection() != TransferDirection::kDownload) return handle;
  {
    MutexLock lock(handle->mutex_);
    if (!handle->FinishedLocked() || handle->status_ == TransferStatus::COMPLETED) return handle;
    ResetAttempt(*handle);
  }
  StartAttempt(handle);
  return handle;
}

// Called with the handle's mutex held. parts_, upload_id_ and restart_ are left alone because they
// decide how much of the earlier work the next attempt can reuse.
void TransferManager::ResetAttempt(TransferHandle& h) {
  h.status_ = TransferStatus::NOT_STARTED;
  h.last_error_ = S3Error();
  h.has_error_ = false;
  h.cancel_ = false;
  h.failed_ = false;
}

// A transfer still under way is only marked, upload or download alike, and its last task does the
// rest. For a finished one the request is sent here, on the caller's thread, provided an upload id
// is left and the upload did not complete.
void TransferManager::AbortMultipartUpload(const std::shared_ptr<TransferHandle>& handle) {
  if (!handle) return;
  std::string upload_id;
  {
    MutexLock lock(handle->mutex_);
    if (!handle->FinishedLocked()) {
      // The last task of the attempt sees the mark and ends it.
      handle->cancel_ = true;
      return;
    }
    if (handle->direction_ != TransferDirection::kUpload ||
        handle->status_ == TransferStatus::COMPLETED || handle->upload_id_.empty()) {
      return;
    }
    upload_id = handle->upload_id_;
    // Counted as a task so that waiters wait for the request.
    ++handle->tasks_;
  }
  bool aborted = AbortOnStore(handle, upload_id);
  {
    MutexLock lock(handle->mutex_);
    if (aborted) handle->status_ = TransferStatus::ABORTED;
    --handle->tasks_;
  }
  handle->finished_.NotifyAll();
}

// Must be called without the handle's mutex, which it takes after the request. A refusal is
// recorded as the last error but does not set failed_.
bool TransferManager::AbortOnStore(const std::shared_ptr<TransferHandle>& handle,
                                   const std::string& upload_id) {
  AbortMultipartUploadRequest request;
  request.bucket = handle->GetBucketName();
  request.key = handle->GetKey();
  request.upload_id = upload_id;
  AbortMultipartUploadOutcome outcome = config_.s3_client->AbortMultipartUpload(request);
  MutexLock lock(handle->mutex_);
  if (!outcome.IsSuccess()) {
    handle->last_error_ = outcome.GetError();
    handle->has_error_ = true;
    return false;
  }
  // The upload is gone on the store: a retry starts a new one.
  if (handle->upload_id_ == upload_id) handle->upload_id_.clear();
  handle->restart_ = true;
  return true;
}

// The start task is counted on the handle before it is submitted and until its parts are counted
// too, so the handle cannot reach 0 tasks in between. If the executor refuses, the attempt is
// concluded on the calling thread before this returns.
void TransferManager::StartAttempt(const std::shared_ptr<TransferHandle>& handle) {
  {
    MutexLock lock(handle->mutex_);
    ++handle->tasks_;
  }
  if (!Submit([this, handle] {
        Guarded(handle, [&] { RunStart(handle); });
        TaskDone(handle);
      })) {
    Fail(handle, S3Error::Local(ErrorType::INTERNAL_FAILURE, "ExecutorStopped",
                                "the transfer executor no longer takes tasks"));
    TaskDone(handle);
  }
}

// An exception must not leave a task: it would skip TaskDone and the counts after it, and waiters
// would sleep for ever. Here it becomes an error of the transfer; this covers the progress
// callback too.
void TransferManager::Guarded(const std::shared_ptr<TransferHandle>& handle,
                              const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Fail(handle, S3Error::Local(ErrorType::INTERNAL_FAILURE, "TransferTaskFailed", e.what()));
  } catch (...) {
    Fail(handle, S3Error::Local(ErrorType::INTERNAL_FAILURE, "TransferTaskFailed",
                                "a transfer task failed"));
  }
}

void TransferManager::Fail(const std::shared_ptr<TransferHandle>& handle, const S3Error& error) {
  MutexLock lock(handle->mutex_);
  handle->failed_ = true;
  handle->last_error_ = error;
  handle->has_error_ = true;
}

void TransferManager::RunStart(const std::shared_ptr<TransferHandle>& handle) {
  {
    MutexLock lock(handle->mutex_);
    if (handle->cancel_) return;
    handle->status_ = TransferStatus::IN_PROGRESS;
  }
  bool ready = handle->GetTransferDirection() == TransferDirection::kUpload
                   ? PrepareUpload(handle)
                   : PrepareDownload(handle);
  if (ready) QueueParts(handle);
}

bool TransferManager::PrepareUpload(const std::shared_ptr<TransferHandle>& handle) {
  std::string path;
  std::string stale_upload;
  {
    MutexLock lock(handle->mutex_);
    path = handle->file_path_;
  }
  uint64_t size = 0;
  S3Error error;
  if (!FileSize(path, &size, &error)) {
    Fail(handle, error);
    return false;
  }
  CreateMultipartUploadRequest create;
  {
    MutexLock lock(handle->mutex_);
    if (size != handle->total_) handle->restart_ = true;
    if (handle->restart_) {
      stale_upload = handle->upload_id_;
      handle->upload_id_.clear();
      handle->total_ = size;
      // A file of exactly buffer_size bytes still goes out as one PutObject; one byte more makes
      // two parts and a multipart upload.
      handle->multipart_ = size > config_.buffer_size;
      handle->parts_ = PlanParts(size, config_.buffer_size);
      // A zero-byte file is one empty PutObject.
      if (handle->parts_.empty()) {
        handle->parts_.emplace_back();
        handle->parts_.back().number = 1;
      }
      handle->restart_ = false;
      handle->metadata_ = handle->user_metadata_;
    }
    // A single request needs no upload id, and a resumed upload goes on with the one it has. After
    // a failed create the plan is kept but the id is empty, so a retry asks for a new upload here.
    if (!handle->multipart_ || !handle->upload_id_.empty()) return true;
    create.bucket = handle->bucket_;
    create.key = handle->key_;
    create.content_type = handle->content_type_;
    create.metadata = handle->user_metadata_;
  }
  // An upload started for an older plan of the file is of no further use.
  if (!stale_upload.empty()) AbortOnStore(handle, stale_upload);
  CreateMultipartUploadOutcome outcome = config_.s3_client->CreateMultipartUpload(create);
  if (!outcome.IsSuccess()) {
    Fail(handle, outcome.GetError());
    return false;
  }
  MutexLock lock(handle->mutex_);
  handle->upload_id_ = outcome.GetResult().upload_id;
  return true;
}

bool TransferManager::PrepareDownload(const std::shared_ptr<TransferHandle>& handle) {
  DownloadTargetFactory factory;
  {
    MutexLock lock(handle->mutex_);
    factory = handle->target_factory_;
  }
  // Each attempt gets a new target. Parts done in an earlier attempt are not fetched again when it
  // is resumed, so the factory has to give a target that still holds their bytes.
  std::shared_ptr<DownloadTarget> target = factory ? factory() : nullptr;
  if (!target || !target->ok()) {
    Fail(handle, S3Error::Local(ErrorType::UNKNOWN, "LocalWriteFailed",
                                target ? target->Error() : "no download target"));
    return false;
  }
  bool need_head;
  HeadObjectRequest head;
  {
    MutexLock lock(handle->mutex_);
    handle->target_ = target;
    if (handle->restart_) handle->size_known_ = !handle->whole_object_;
    need_head = !handle->size_known_;
    head.bucket = handle->bucket_;
    head.key = handle->key_;
  }
  if (need_head) {
    HeadObjectOutcome outcome = config_.s3_client->HeadObject(head);
    if (!outcome.IsSuccess()) {
      Fail(handle, outcome.GetError());
      return false;
    }
    const HeadObjectResult& r = outcome.GetResult();
    MutexLock lock(handle->mutex_);
    // Tested first because the subtraction below is unsigned and would wrap. An offset equal to
    // the size passes: total_ becomes 0, no parts are planned and there is nothing to fetch.
    if (handle->offset_ > r.content_length) {
      handle->failed_ = true;
      handle->last_error_ =
          S3Error::FromCode("InvalidRange",
                            fmt::format("offset {} lies beyond the object's {} bytes",
                                        handle->offset_, r.content_length),
                            416);
      handle->has_error_ = true;
      return false;
    }
    if (r.content_length - handle->offset_ > handle->size_limit_) {
      // Planned from this size, the parts could not be held.
      handle->failed_ = true;
      handle->last_error_ = S3Error::Local(
          ErrorType::UNKNOWN, "ObjectTooLarge",
          fmt::format("the store announces {} bytes from offset {}, more than the {} expected",
                      r.content_length, handle->offset_, handle->size_limit_));
      handle->has_error_ = true;
      return false;
    }
    handle->total_ = r.content_length - handle->offset_;
    handle->size_known_ = true;
    handle->restart_ = true;
    handle->metadata_ = r.metadata;
    handle->metadata_["ETag"] = r.etag;
    // Ties the parts to the version the HEAD saw: FetchDownloadPart fails a part whose ETag
    // differs.
    handle->etag_ = r.etag;
  }
  MutexLock lock(handle->mutex_);
  if (handle->restart_) {
    handle->parts_ = PlanParts(handle->total_, config_.buffer_size);
    handle->multipart_ = handle->parts_.size() > 1;
    // Without a HEAD, the first part to finish supplies the ETag and the metadata, so those of an
    // earlier attempt must go.
    if (!need_head) {
      handle->etag_.clear();
      handle->metadata_.clear();
    }
    handle->restart_ = false;
  }
  return true;
}

void TransferManager::QueueParts(const std::shared_ptr<TransferHandle>& handle) {
  {
    MutexLock manager_lock(mutex_);
    MutexLock lock(handle->mutex_);
    for (size_t i = 0; i < handle->parts_.size(); ++i) {
      TransferHandle::Part& p = handle->parts_[i];
      // Parts an earlier attempt finished are skipped. If all are done nothing is queued, and the
      // start task's own TaskDone concludes the transfer.
      if (p.state == PartState::kDone) continue;
      p.state = PartState::kPending;
      ++handle->tasks_;
      pending_.push_back({handle, i});
    }
  }
  Pump();
}

// Starts waiting parts, in the order they were queued and across transfers, until max_parts_ are
// running or none is left. It is called after parts are queued and again by each part that ends,
// so a freed slot is filled again.
void TransferManager::Pump() {
  std::vector<PartJob> failed;
  for (;;) {
    PartJob job;
    {
      MutexLock lock(mutex_);
      if (running_ >= max_parts_ || pending_.empty()) break;
      job = std::move(pending_.front());
      pending_.pop_front();
      ++running_;
    }
    if (!Submit([this, job] {
          Guarded(job.handle, [&] { RunPart(job); });
          {
            MutexLock lock(mutex_);
            --running_;
          }
          // Comes after the slot is freed and before TaskDone, which may send a closing request;
          // other parts need not wait for that.
          Pump();
          TaskDone(job.handle);
        })) {
      MutexLock lock(mutex_);
      --running_;
      failed.push_back(std::move(job));
    }
  }
  // Left until after the loop because TaskDone can send requests to the store, which must not
  // happen under mutex_.
  for (const PartJob& job : failed) {
    Fail(job.handle, S3Error::Local(ErrorType::INTERNAL_FAILURE, "ExecutorStopped",
                                    "the transfer executor no longer takes tasks"));
    TaskDone(job.handle);
  }
}

// A new buffer is made only when none is free. buffers_ owns them all until the manager goes;
// free_buffers_ just lists the idle ones. Each has buffer_size bytes, which no planned part
// exceeds.
char* TransferManager::TakeBuffer() {
  MutexLock lock(mutex_);
  if (free_buffers_.empty()) {
    buffers_.push_back(std::make_unique<char[]>(config_.buffer_size));
    return buffers_.back().get();
  }
  char* b = free_buffers_.back();
  free_buffers_.pop_back();
  return b;
}

void TransferManager::ReturnBuffer(char* buffer) {
  MutexLock lock(mutex_);
  free_buffers_.push_back(buffer);
}

void TransferManager::RunPart(const PartJob& job) {
  const std::shared_ptr<TransferHandle>& handle = job.handle;
  {
    MutexLock lock(handle->mutex_);
    TransferHandle::Part& p = handle->parts_[job.index];
    // After a failure or an abort, parts not yet started wait for a retry.
    if (handle->cancel_ || handle->failed_) {
      p.state = PartState::kPending;
      return;
    }
    p.state = PartState::kRunning;
  }
  bool done;
  if (handle->GetTransferDirection() == TransferDirection::kUpload) {
    // At most max_parts_ parts run at once, so at most that many buffers
    // ever exist.
    char* buffer = config_.compute_content_md5 ? TakeBuffer() : nullptr;
    done = SendUploadPart(handle, job.index, buffer);
    if (buffer) ReturnBuffer(buffer);
  } else {
    done = FetchDownloadPart(handle, job.index);
  }
  const TransferProgressCallback& progress =
      handle->GetTransferDirection() == TransferDirection::kUpload
          ? config_.upload_progress_callback
          : config_.download_progress_callback;
  // Called without the handle's mutex, so the callback may use the getters. The part's task still
  // counts, so it must not wait for the transfer to finish.
  if (done && progress) progress(this, handle);
}

// Copies what it needs under the lock, sends without it, then records the result under it again.
// With a buffer the part is read into memory and hashed first; without one a FileBody supplies it.
bool TransferManager::SendUploadPart(const std::shared_ptr<TransferHandle>& handle, size_t index,
                                     char* buffer) {
  std::string path;
  TransferHandle::Part part;
  bool multipart;
  PutObjectRequest put;
  UploadPartRequest upload;
  {
    MutexLock lock(handle->mutex_);
    path = handle->file_path_;
    part = handle->parts_[index];
    multipart = handle->multipart_;
    put.bucket = upload.bucket = handle->bucket_;
    put.key = upload.key = handle->key_;
    put.metadata = handle->user_metadata_;
    put.content_type = handle->content_type_;
    upload.upload_id = handle->upload_id_;
    upload.part_number = part.number;
  }
  std::shared_ptr<RequestBody> body;
  S3Error error;
  // Cleared by a refusal from the store as well as by a failed read: further down it tells whether
  // the part succeeded.
  bool readable = true;
  if (buffer) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on where it stopped. An
    // interrupted call is repeated; end of file or an error ends it, and the short count fails the
    // part.
    while (fd >= 0 && got < part.length) {
      ssize_t n = ::pread(fd, buffer + got, part.length - got, part.offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got != part.length) {
      readable = false;
      error = S3Error::Local(
          ErrorType::UNKNOWN, "LocalReadFailed",
          fmt::format("cannot read {} bytes at {} of {}", part.length, part.offset, path));
    } else {
      std::string md5 = Hashing::Md5Base64(buffer, part.length);
      put.content_md5 = upload.content_md5 = md5;
      body = std::make_shared<BufferBody>(buffer, part.length);
    }
  } else {
    auto file = std::make_shared<FileBody>(path, part.offset, part.length);
    if (!file->ok()) {
      readable = false;
      error = S3Error::Local(ErrorType::UNKNOWN, "LocalReadFailed", file->Error());
    }
    body = file;
  }
  std::string etag;
  if (readable) {
    if (multipart) {
      upload.body = body;
      UploadPartOutcome outcome = config_.s3_client->UploadPart(upload);
      if (outcome.IsSuccess()) {
        etag = outcome.GetResult().etag;
      } else {
        error = outcome.GetError();
        readable = false;
      }
    } else {
      put.body = body;
      PutObjectOutcome outcome = config_.s3_client->PutObject(put);
      if (outcome.IsSuccess()) {
        etag = outcome.GetResult().etag;
      } else {
        error = outcome.GetError();
        readable = false;
      }
    }
  }
  MutexLock lock(handle->mutex_);
  TransferHandle::Part& p = handle->parts_[index];
  if (!readable) {
    p.state = PartState::kFailed;
    handle->failed_ = true;
    handle->last_error_ = error;
    handle->has_error_ = true;
    return false;
  }
  p.state = PartState::kDone;
  p.etag = etag;
  p.bytes = p.length;
  if (!multipart) handle->metadata_["ETag"] = etag;
  return true;
}

bool TransferManager::FetchDownloadPart(const std::shared_ptr<TransferHandle>& handle,
                                        size_t index) {
  GetObjectRequest request;
  TransferHandle::Part part;
  std::shared_ptr<DownloadTarget> target;
  {
    MutexLock lock(handle->mutex_);
    part = handle->parts_[index];
    target = handle->target_;
    request.bucket = handle->bucket_;
    request.key = handle->key_;
    // The store is asked in object offsets, the target is written in transfer offsets: with
    // offset_ 100, a part at 16 is fetched from 116 and written at 16.
    request.range = RangeHeader(handle->offset_ + part.offset, part.length);
  }
  // A store that ignored the range would otherwise write past the part into
  // its neighbours.
  auto sink = std::make_shared<BoundedSink>(target->Part(part.offset, part.length), part.length);
  request.sink = sink;
  GetObjectOutcome outcome = config_.s3_client->GetObject(request);
  MutexLock lock(handle->mutex_);
  TransferHandle::Part& p = handle->parts_[index];
  // Fail would lock the handle's mutex a second time, so the same fields are set here.
  auto fail = [&](const S3Error& error) {
    p.state = PartState::kFailed;
    handle->failed_ = true;
    handle->last_error_ = error;
    handle->has_error_ = true;
    return false;
  };
  if (!outcome.IsSuccess()) return fail(outcome.GetError());
  const GetObjectResult& r = outcome.GetResult();
  // Only the part asked for counts as done; another one fails the download
  // as it fails a single GET. A part always has its length, so is never a
  // range to the end.
  if (std::string why = RangeMismatch(r, handle->offset_ + part.offset, part.length,
                                      sink->written(), part.length);
      !why.empty()) {
    return fail(S3Error(ErrorType::UNKNOWN, kRangeMismatch, std::move(why), false, 0));
  }
  if (handle->etag_.empty()) {
    handle->etag_ = r.etag;
    handle->metadata_ = r.metadata;
    handle->metadata_["ETag"] = r.etag;
  } else if (r.etag != handle->etag_) {
    // Parts of two versions of the object must not be mixed: the next
    // attempt fetches every part again.
    handle->restart_ = true;
    return fail(S3Error(ErrorType::UNKNOWN, "ObjectChanged",
                        fmt::format("the object changed during the download (ETag {} became {})",
                                    handle->etag_, r.etag),
                        true, 0));
  }
  p.state = PartState::kDone;
  p.etag = r.etag;
  p.bytes = sink->written();
  return true;
}

// The task that brings the count to 0 concludes the attempt. Until Conclude has the lock the
// status is still an unfinished one, so an abort arriving in between is marked and seen there.
void TransferManager::TaskDone(const std::shared_ptr<TransferHandle>& handle) {
  {
    MutexLock lock(handle->mutex_);
    if (--handle->tasks_ > 0) return;
  }
  Conclude(handle);
}

void TransferManager::Conclude(const std::shared_ptr<TransferHandle>& handle) {
  MutexLock lock(handle->mutex_);
  const bool upload = handle->direction_ == TransferDirection::kUpload;
  bool all_done =
      std::all_of(handle->parts_.begin(), handle->parts_.end(),
                  [](const TransferHandle::Part& p) { return p.state == PartState::kDone; });
  // Tasks run while the conclusion sends its request: waiters keep waiting.
  ++handle->tasks_;
  TransferStatus status;
  // A cancel wins over a failure and over parts that are all done. The status becomes ABORTED only
  // if the store dropped a multipart upload, otherwise CANCELED.
  if (handle->cancel_) {
    status = TransferStatus::CANCELED;
    std::string upload_id = handle->upload_id_;
    if (upload && handle->multipart_ && !upload_id.empty()) {
      lock.Unlock();
      bool aborted = AbortOnStore(handle, upload_id);
      lock.Lock();
      if (aborted) status = TransferStatus::ABORTED;
    }
  } else if (handle->failed_ || !all_done) {
    status = TransferStatus::FAILED;
    if (!handle->has_error_) {
      handle->last_error_ = S3Error::Local(ErrorType::INTERNAL_FAILURE, "TransferIncomplete",
                                           "parts of the transfer did not run");
      handle->has_error_ = true;
    }
  } else if (upload && handle->multipart_) {
    CompleteMultipartUploadRequest complete;
    complete.bucket = handle->bucket_;
    complete.key = handle->key_;
    complete.upload_id = handle->upload_id_;
    // PlanParts numbers the parts in order, so the list is ascending as S3 requires.
    for (const TransferHandle::Part& p : handle->parts_)
      complete.parts.push_back({p.number, p.etag});
    lock.Unlock();
    CompleteMultipartUploadOutcome outcome = config_.s3_client->CompleteMultipartUpload(complete);
    lock.Lock();
    if (outcome.IsSuccess()) {
      status = TransferStatus::COMPLETED;
      handle->metadata_["ETag"] = outcome.GetResult().etag;
    } else {
      // The parts stay done and the upload id stays set, so a retry with a file of the same size
      // sends this one request again and no parts.
      status = TransferStatus::FAILED;
      handle->last_error_ = outcome.GetError();
      handle->has_error_ = true;
    }
  } else if (!upload && handle->target_ && !handle->target_->Close()) {
    status = TransferStatus::FAILED;
    handle->last_error_ =
        S3Error::Local(ErrorType::UNKNOWN, "LocalWriteFailed", handle->target_->Error());
    handle->has_error_ = true;
  } else {
    status = TransferStatus::COMPLETED;
  }
  if (!upload) handle->target_.reset();
  // Status and count change under one lock, so a waiter that sees the count at 0 also sees the
  // final status.
  handle->status_ = status;
  --handle->tasks_;
  lock.Unlock();
  handle->finished_.NotifyAll();
}

}  // namespace s3
