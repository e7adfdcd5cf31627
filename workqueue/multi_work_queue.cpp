/*
 * Passes works from producers to blocking workers while keeping the counts per key in step with
 * the lists. Adding a work raises its key's pending count; fetching it from a shared list turns
 * that into a busy count. The busy count lasts until the same worker fetches again, since each
 * fetch first settles the work before it. A worker must therefore pass the key of its last work as
 * prev_key, or the counts that CanAddWork reads drift.
 */
#include "workqueue/multi_work_queue.h"

#include <fmt/format.h>

#include <list>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/exception.h"
#include "foundation/logger.h"
#include "foundation/time.h"
#include "msgs/op_code_kv.h"

namespace {

constexpr const char* kNothingFetched = "Wont reach here: FetchWork got nothing";
constexpr unsigned int kDefaultAddArg = 4294967295u;

}  // namespace

// containers_ copies raw pointers and last_pending_ takes an iterator, so direct_, indirect_ and
// pending_ must stay declared before them in the class.
MultiWorkQueue::MultiWorkQueue(unsigned short queue_id, unsigned short log_threshold_ms)
    : queue_id_(queue_id),
      log_threshold_ms_(log_threshold_ms),
      direct_(std::make_unique<ListWorkContainer>()),
      indirect_(std::make_unique<ListWorkContainer>()),
      containers_{direct_.get(), indirect_.get()},
      last_pending_(pending_.end()) {}

MultiWorkQueue::~MultiWorkQueue() = default;

uint64_t& MultiWorkQueue::PendingUnlocked(const std::string& key) {
  // Entries are never erased, so the last one used stays valid; works
  // mostly come in runs of one key.
  if (last_pending_ == pending_.end() || last_pending_->first != key) {
    last_pending_ = pending_.try_emplace(key).first;
  }
  return last_pending_->second;
}

void MultiWorkQueue::AddPendingUnlocked(Work* work) {
  ++PendingUnlocked(work->GetCidr());
  ++total_pending_;
}

// A count already at zero is left alone, which keeps the unsigned values from wrapping and
// total_pending_ equal to the sum.
void MultiWorkQueue::SubPendingUnlocked(const std::string& key) {
  uint64_t& n = PendingUnlocked(key);
  if (n > 0) {
    --n;
    --total_pending_;
  }
}

void MultiWorkQueue::TakeUnlocked(Work* work, const std::string& prev_key,
                                  HighResolutionStats& prev) {
  const std::string& key = work->GetCidr();
  // When the key repeats, the entry found by the merge is reused, saving a second map lookup under
  // the mutex.
  ++(key == prev_key ? prev : stats_[key]).busy_workers;
  SubPendingUnlocked(key);
}

void MultiWorkQueue::AddDirectWork(Work* work, unsigned int arg) {
  bool wake_all = false;
  bool wake_direct = false;
  {
    MutexLock lock(mutex_);
    direct_->AddWork(work, arg);
    // Counted before the mutex is released: afterwards a worker may already have taken and deleted
    // the work, so GetCidr() could not be called.
    AddPendingUnlocked(work);
    // A fetcher that is not waiting yet checks the containers under the
    // mutex before it waits, so only waiting ones need a signal.
    wake_all = all_waiters_ != 0;
    wake_direct = direct_waiters_ != 0;
  }
  // Signalling after the unlock spares the woken thread from blocking on the mutex at once. Both
  // kinds of worker may be woken for one work; the one that comes late finds nothing and waits
  // again.
  if (wake_all) all_cond_.NotifyOne();
  if (wake_direct) direct_cond_.NotifyOne();
}

void MultiWorkQueue::AddIndirectWork(Work* work, unsigned int arg) {
  bool wake_all = false;
  {
    MutexLock lock(mutex_);
    indirect_->AddWork(work, arg);
    AddPendingUnlocked(work);
    wake_all = all_waiters_ != 0;
  }
  if (wake_all) all_cond_.NotifyOne();
}

// With nothing pending, one busy worker still gives true and two give false. Both maps are
// searched with find, so asking about an unknown key creates no entry.
bool MultiWorkQueue::CanAddWork(std::string cidr, int msg_type) {
  const std::string key = cidr + "-" + OpCodeKV::toStr(msg_type);
  MutexLock lock(mutex_);
  if (auto it = pending_.find(key); it != pending_.end() && it->second != 0) {
    NIMB_LOG(LogTopic::s3, kLogCtx, "cidr={} nr_pending={}", key, it->second);
    return false;
  }
  uint32_t busy = 0;
  if (auto it = stats_.find(key); it != stats_.end()) busy = it->second.busy_workers;
  if (busy >= 2) {
    NIMB_LOG(LogTopic::s3, kLogCtx, "cidr={} nr_busy={}", key, busy);
    return false;
  }
  NIMB_LOG(LogTopic::s3, kLogCtx, "cidr={} nr_pending={} nr_busy={}", key, 0, busy);
  return true;
}

void MultiWorkQueue::IncNumWorkers() {
  MutexLock lock(mutex_);
  // The worker's first fetch passes an empty prev_key, and its merge takes this count off again.
  ++stats_[std::string()].busy_workers;
}

HighResolutionStats& MultiWorkQueue::MergeWorkerStatsUnlocked(
    HighResolutionCidrStatsMap& worker_stats, const std::string& prev_key) {
  // Entries are never erased, so `prev` stays valid through the merge.
  HighResolutionStats& prev = stats_[prev_key];
  // A worker's statistics usually hold its previous key alone: no lookup.
  if (worker_stats.size() == 1 && worker_stats.begin()->first == prev_key) {
    AddCidrCounters(prev, worker_stats.begin()->second);
  } else {
    MergeCidrStats(stats_, worker_stats);
  }
  if (prev.busy_workers > 0) --prev.busy_workers;
  return prev;
}

// Without a current application or configuration the answer is false, so resync delays are then
// kept.
bool MultiWorkQueue::IgnoreResyncDelay() {
  AbstractApp* app = PThread::GetCurrentApp();
  ICommonConfig* cfg = app != nullptr ? app->common_config() : nullptr;
  return cfg != nullptr && cfg->resync_oplog_delay_ignore_readonly_io.Val();
}

int MultiWorkQueue::PickContainerUnlocked() {
  // The turn goes to the list not used last: alternation_ 0 gives index 1, so the very first pick
  // tries the indirect list; after a take from there, 1 gives index 0.
  int i = 1 - static_cast<int>(alternation_ % 2);
  if (containers_[i]->IsEmpty()) i = 1 - i;
  return containers_[i]->IsEmpty() ? -1 : i;
}

// The caller has checked that the personal list is not empty. If its first work is a resync delay
// and the next shared work may skip it, the delay is deleted and the shared work served instead.
Work* MultiWorkQueue::ServePersonalUnlocked(PersonalWorkQueue* personal, FetchKind kind) {
  Work* work = personal->GetAndPopNextWork();
  if (work->IsDelayFromResyncOplog() && IgnoreResyncDelay()) {
    const int i = kind == FetchKind::kDirect ? 0 : PickContainerUnlocked();
    Work* first = i < 0 ? nullptr : containers_[i]->PeekWork();
    if (first != nullptr && first->CanSkipResyncOplogDelay()) {
      containers_[i]->GetAndPopNextWork();
      // A direct-only worker leaves the turn between the lists unchanged.
      if (kind == FetchKind::kAll) alternation_ = static_cast<uint32_t>(i);
      delete work;
      SubPendingUnlocked(first->GetCidr());
      work = first;
    }
  }
  // A personal work was not counted as pending by this queue, so just the busy count changes here.
  ++stats_[work->GetCidr()].busy_workers;
  return work;
}

Work* MultiWorkQueue::FetchDirectWork(HighResolutionCidrStatsMap& worker_stats,
                                      const std::string& prev_key, PersonalWorkQueue* personal) {
  MutexLock lock(mutex_);
  // Merged once, before the loop: repeating it after a wake-up would add the same statistics twice
  // and lower the busy count again.
  HighResolutionStats& prev = MergeWorkerStatsUnlocked(worker_stats, prev_key);
  for (;;) {
    if (!personal->IsEmpty()) return ServePersonalUnlocked(personal, FetchKind::kDirect);
    if (!direct_->IsEmpty()) {
      Work* work = direct_->GetAndPopNextWork();
      TakeUnlocked(work, prev_key, prev);
      // Copied under the mutex for the log line below, which is written after the unlock so that
      // logging does not hold up other threads.
      const uint64_t pending = total_pending_;
      lock.Unlock();
      if (work->timing) {
        const uint32_t queued = work->create_time.ElapsedMicro();
        // The threshold is in milliseconds and the queued time in microseconds: with 50, a wait of
        // 50000 still logs at kLogCtx and 50001 at kLogInfo.
        const int level =
            queued > static_cast<uint32_t>(log_threshold_ms_) * 1000u ? kLogInfo : kLogCtx;
        NIMB_LOG(LogTopic::workqueues, level, "Get dwork={} queued={} pending_works={}",
                 fmt::ptr(work), Time::Print(queued), pending);
      }
      return work;
    }
    // Raised before Wait gives up the mutex, so a producer that adds a work afterwards sees the
    // waiter and signals.
    ++direct_waiters_;
    direct_cond_.Wait(lock);
    --direct_waiters_;
  }
}

Work* MultiWorkQueue::FetchWork(HighResolutionCidrStatsMap& worker_stats,
                                const std::string& prev_key, PersonalWorkQueue* personal) {
  MutexLock lock(mutex_);
  HighResolutionStats& prev = MergeWorkerStatsUnlocked(worker_stats, prev_key);
  for (;;) {
    if (!personal->IsEmpty()) return ServePersonalUnlocked(personal, FetchKind::kAll);
    // The total covers both lists, so one comparison decides between taking and waiting.
    if (total_pending_ != 0) {
      const int i = PickContainerUnlocked();
      if (i < 0) throw Exception(kNothingFetched);
      alternation_ = static_cast<uint32_t>(i);
      Work* work = containers_[i]->GetAndPopNextWork();
      if (work == nullptr) throw Exception(kNothingFetched);
      TakeUnlocked(work, prev_key, prev);
      return work;
    }
    ++all_waiters_;
    all_cond_.Wait(lock);
    --all_waiters_;
  }
}

// Takes no lock (its callers run it while no other thread uses the queue),
// so the analysis is off for it.
void MultiWorkQueue::ReplaceIndirectWorkList(AbstractWorkContainer* container) {
  while (!indirect_->IsEmpty()) {
    Work* dropped = indirect_->GetAndPopNextWork();
    if (dropped == nullptr) continue;
    SubPendingUnlocked(dropped->GetCidr());
    delete dropped;
  }
  indirect_.reset();
  // Count the works the new list brings, keeping their order.
  std::list<Work*> brought;
  while (!container->IsEmpty()) brought.push_back(container->GetAndPopNextWork());
  // The container was emptied completely first, because AddWork puts works back into it and a
  // single loop would never see it empty. Null entries are dropped.
  for (Work* w : brought) {
    if (w == nullptr) continue;
    container->AddWork(w, kDefaultAddArg);
    AddPendingUnlocked(w);
  }
  indirect_.reset(container);
  // FetchWork picks through this raw pointer, which would otherwise still point to the destroyed
  // list.
  containers_[1] = container;
}

void MultiWorkQueue::ConvertStatsToStr(std::string& indirect_text, std::string& direct_text,
                                       std::string& keys_text) {
  // One lock covers lists and statistics, so the three texts show the same moment. The two list
  // texts are overwritten.
  MutexLock lock(mutex_);
  indirect_text = indirect_->StatsToStr();
  direct_text = direct_->StatsToStr();
  for (const auto& [key, s] : stats_) {
    keys_text += fmt::format(
        "* Cidr={} BusyWorkers={} WorkReqsPerSec={} BytesReadPerSec={} BytesWrittenPerSec={}\n",
        key, s.busy_workers, s.work_requests, s.bytes_read, s.bytes_written);
  }
}
