/*
 * Runs a worker thread's whole life, from checking its type to looping over fetched works until a
 * stop is requested. Run() does the setup in order (type check, buffers, work-info record) and
 * then enters RunLoop(). Each round of the loop passes the previous work's key and statistics into
 * the next fetch, so `key` and `stats_` are state carried between rounds. The queue therefore
 * learns of a finished work only when its worker comes back for another.
 */
#include "workqueue/worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time.h"
#include "workqueue/multi_work_queue.h"

namespace {

constexpr uint32_t kSlowWorkUs = 2000000;  // 2 s

}  // namespace

char* AllocPageAligned(uint64_t len) {
  if (len == 0) return nullptr;
  // sysconf() returns -1 on failure, hence the 4096 fallback; posix_memalign() accepts only a
  // power-of-two alignment.
  const long page = sysconf(_SC_PAGESIZE);
  void* p = nullptr;
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, len) != 0) return nullptr;
  return static_cast<char*>(p);
}

Worker::Worker(std::string name, MultiWorkQueue* queue, QueueWorkType type)
    : PThread(std::move(name)),
      queue_(queue),
      type_(type),
      personal_(std::make_unique<PersonalWorkQueue>()) {}

Worker::~Worker() = default;

void Worker::Run() {
  GuardedRun([this] {
    // Checked before anything touches the queue: a type of 2 throws "Invalid worktype=2" and the
    // worker is never counted there.
    if (static_cast<unsigned int>(type_) > 1) {
      throw ModuleInitException("Invalid worktype=" +
                                std::to_string(static_cast<unsigned int>(type_)));
    }
    InitBuffers();
    work_info_ = std::make_shared<WorkInfo>(queue_->queue_id(), GetName());
    if (AbstractApp* app = GetCurrentApp(); app != nullptr) app->AddWorkInfo(work_info_);
    RunLoop();
  });
}

void Worker::InitBuffers() {
  bufin_.reset(AllocPageAligned(bufin_len));
  // A length of 0 also yields null, so testing the length keeps an intentionally absent buffer out
  // of the log.
  if (bufin_len != 0 && bufin_ == nullptr) {
    NIMB_LOG(LogTopic::workqueues, kLogWarn, "Failed to posix_memalign bufin_len={}", bufin_len);
  }
  bufout_.reset(AllocPageAligned(bufout_len));
  if (bufout_len != 0 && bufout_ == nullptr) {
    NIMB_LOG(LogTopic::workqueues, kLogWarn, "Failed to posix_memalign bufout_len={}", bufout_len);
  }
}

void Worker::RunLoop() {
  NIMB_LOG(LogTopic::workqueues, kLogDbg, "Ready thread={} worktype={}",
           static_cast<long>(syscall(SYS_gettid)), static_cast<unsigned int>(type_));
  AbstractApp* app = GetCurrentApp();
  ICommonConfig* cfg = app != nullptr ? app->common_config() : nullptr;
  // Counts this worker as busy on the empty key, which matches the empty `key` below; the first
  // fetch moves that mark to the fetched work's key.
  queue_->IncNumWorkers();
  std::string key;
  // A stop requested before the start must end here, since the do-while would fetch once before
  // testing for it.
  if (GetSelfTerminate()) return;
  // A worker without a buffer hands the work length 0 with the null pointer.
  const unsigned int in_len = bufin_ != nullptr ? static_cast<unsigned int>(bufin_len) : 0;
  const unsigned int out_len = bufout_ != nullptr ? static_cast<unsigned int>(bufout_len) : 0;
  do {
    std::unique_ptr<Work> work(type_ == QueueWorkType::Direct
                                   ? queue_->FetchDirectWork(stats_, key, personal_.get())
                                   : queue_->FetchWork(stats_, key, personal_.get()));
    work->SetWorkInfo(work_info_);
    // Taken before Process(), so the waiting time excludes the run time.
    const uint32_t queued = work->create_time.ElapsedMicro();
    work->queued_us = queued;
    if (cfg != nullptr) {
      work->queue_threshold_ms = cfg->queue_threshold_ms.Val();
      work->calc_threshold_ms = cfg->calc_threshold_ms.Val();
    }
    // Copied because the work is deleted at the end of this round, while the next fetch still
    // needs its key.
    key = work->GetCidr();
    work->Process(bufin_.get(), in_len, bufout_.get(), out_len);
    // The stats of this work alone: one entry for its key. The entry of the
    // previous work is reused when the key is the same (the usual case), so
    // that no map node is made and freed per work.
    if (stats_.size() != 1 || stats_.begin()->first != key) {
      stats_.clear();
      stats_.try_emplace(key);
    }
    // A reused entry still holds the previous work's numbers: after 100 bytes read, a work reading
    // 50 would otherwise report 150.
    stats_.begin()->second = HighResolutionStats{};
    stats_.begin()->second.work_requests = 1;
    MergeCidrStats(stats_, work->stats);
    work_info_->SetStarted(false);
    if (work->timing) LogSlowWork(queued);
  } while (!GetSelfTerminate());
}

void Worker::LogSlowWork(uint32_t queued_us) {
  if (Logger::logger_ == nullptr) return;
  LogWorkTimes(queued_us, work_info_->ElapsedMicro());
}

void Worker::LogWorkTimes(uint32_t queued_us, uint32_t compute_us) {
  const uint32_t total = queued_us + compute_us;
  // The comparison is strict: 1000000 + 1000000 stays at CTX, 1500000 + 600000 goes to INFO.
  const int level = total > kSlowWorkUs ? kLogInfo : kLogCtx;
  NIMB_LOG(LogTopic::general, level, "Work queued={} compute={} total={}", Time::Print(queued_us),
           Time::Print(compute_us), Time::Print(total));
}
