// MultiWorkQueue: the work queue that producers hand works to and Workers
// fetch them from. It keeps two shared lists, the direct list and the
// indirect list: direct-only workers take direct works; all-workers take from
// both lists in strict turn. Each worker's personal list is served before the
// shared lists. The queue counts pending works and busy workers per cidr key,
// adds up the per-key statistics the workers report, and offers an admission
// test that refuses a new work of a key while one is pending or two are being
// processed.
//
// One mutex guards both lists, the counts, the alternation index and the
// statistics; works run outside it. Fetches block without a time limit: an
// owner stops its workers by calling SelfTerminate() on each and then adding
// one DummyWork per worker as a direct work. The queue owns the works it
// holds and deletes them with its lists; the owner deletes the queue after
// its workers have ended.
//
// Its folder sits above the message classes because the admission test names
// the message type with the message catalogue; the fetches read a setting of
// the common configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/work.h"

class MultiWorkQueue : public TCPServerWorkQueue {
 public:
  // `log_threshold_ms`: a direct work queued longer than this is logged at
  // INFO when fetched, else at CTX.
  MultiWorkQueue(unsigned short queue_id, unsigned short log_threshold_ms);
  ~MultiWorkQueue() override;

  MultiWorkQueue(const MultiWorkQueue&) = delete;
  MultiWorkQueue& operator=(const MultiWorkQueue&) = delete;

  // Take ownership of the work. A direct work wakes one waiting all-worker
  // and one waiting direct-only worker; an indirect work only an all-worker.
  void AddDirectWork(Work* work, unsigned int arg) override;
  void AddIndirectWork(Work* work, unsigned int arg) override;

  // Admission of a work for the key cidr + "-" + the message type's name:
  // false while a work of the key is pending or two workers are busy on it.
  // Reserves nothing.
  bool CanAddWork(std::string cidr, int msg_type);

  // Counts a starting worker as busy under the empty key; every worker calls
  // it once before its first fetch.
  void IncNumWorkers();

  // The fetches of a direct-only and of an all-worker. `worker_stats` are the
  // statistics of the caller's previous work, `prev_key` its cidr key (empty
  // before the first fetch), `personal` the caller's own list. Both block
  // until a work is available and hand its ownership to the caller.
  // FetchWork throws Exception "Wont reach here: FetchWork got nothing" when
  // the counts say works are queued but no list holds one.
  Work* FetchDirectWork(HighResolutionCidrStatsMap& worker_stats, const std::string& prev_key,
                        PersonalWorkQueue* personal);
  Work* FetchWork(HighResolutionCidrStatsMap& worker_stats, const std::string& prev_key,
                  PersonalWorkQueue* personal);

  // Puts `container` (owned from now on) in place of the indirect list; the
  // previous one is destroyed with the works still in it. The pending counts
  // follow: the dropped works leave them and the works already in
  // `container` enter them. Takes no lock: call it only while no other
  // thread uses the queue.
  void ReplaceIndirectWorkList(AbstractWorkContainer* container) NIMB_NO_THREAD_SAFETY_ANALYSIS;

  // Texts of both lists and one line per key of the statistics, appended to
  // `keys_text`.
  void ConvertStatsToStr(std::string& indirect_text, std::string& direct_text,
                         std::string& keys_text);

  uint16_t queue_id() const { return queue_id_; }

 private:
  // Which fetch is serving the personal list.
  enum class FetchKind { kDirect, kAll };

  // Merges a fetching worker's statistics and ends its busy count on
  // `prev_key`; returns the queue's entry of `prev_key`.
  HighResolutionStats& MergeWorkerStatsUnlocked(HighResolutionCidrStatsMap& worker_stats,
                                                const std::string& prev_key) NIMB_REQUIRES(mutex_);
  // Counts `work`, just taken from a shared list, as busy and not pending;
  // `prev` is the entry of `prev_key`, which the fetch looked up already.
  void TakeUnlocked(Work* work, const std::string& prev_key, HighResolutionStats& prev)
      NIMB_REQUIRES(mutex_);
  // The pending count of `key` (created at 0 when missing).
  uint64_t& PendingUnlocked(const std::string& key) NIMB_REQUIRES(mutex_);
  void AddPendingUnlocked(Work* work) NIMB_REQUIRES(mutex_);
  void SubPendingUnlocked(const std::string& key) NIMB_REQUIRES(mutex_);
  // The container FetchWork would take from next, as its index in
  // containers_; the other one when that is empty. -1 when both are empty.
  int PickContainerUnlocked() NIMB_REQUIRES(mutex_);
  // Serves the first work of the personal list, counted as busy.
  Work* ServePersonalUnlocked(PersonalWorkQueue* personal, FetchKind kind) NIMB_REQUIRES(mutex_);
  // The setting that lets a skippable shared work replace a resync delay.
  static bool IgnoreResyncDelay();

  const uint16_t queue_id_;
  const uint16_t log_threshold_ms_;
  std::unique_ptr<AbstractWorkContainer> direct_ NIMB_PT_GUARDED_BY(mutex_);
  std::unique_ptr<AbstractWorkContainer> indirect_ NIMB_PT_GUARDED_BY(mutex_);
  Mutex mutex_;  // the queue mutex
  CondVar direct_cond_;
  CondVar all_cond_;
  // Fetchers waiting on each condition; a work added while none waits
  // signals nothing.
  uint32_t direct_waiters_ NIMB_GUARDED_BY(mutex_) = 0;
  uint32_t all_waiters_ NIMB_GUARDED_BY(mutex_) = 0;
  std::map<std::string, uint64_t> pending_ NIMB_GUARDED_BY(mutex_);
  uint64_t total_pending_ NIMB_GUARDED_BY(mutex_) = 0;  // the sum of pending_
  // the container FetchWork took from last
  uint32_t alternation_ NIMB_GUARDED_BY(mutex_) = 0;
  // [direct, indirect], not owned
  std::vector<AbstractWorkContainer*> containers_ NIMB_GUARDED_BY(mutex_);
  HighResolutionCidrStatsMap stats_ NIMB_GUARDED_BY(mutex_);
  // The entry of pending_ used last (pending_.end() before the first).
  std::map<std::string, uint64_t>::iterator last_pending_ NIMB_GUARDED_BY(mutex_);
};
