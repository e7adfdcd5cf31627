// The resync records of S3Store and the check that starts, aborts, upgrades
// and resets the resyncs of the tierings.

#include "foundation/logger.h"
#include "foundation/time_abs.h"
#include "tiering/s3_store.h"

namespace {

using SharedLock = ReaderLock<SharedMutex>;
using ExclusiveLock = WriterLock<SharedMutex>;

// Start and end stamps are whole seconds, so a run that starts and ends within one second has
// equal stamps.
uint64_t NowSeconds() { return static_cast<uint64_t>(TimeAbs().seconds()); }

// Statuses whose setting stamps the end time.
bool IsEnd(TieringResyncStatus status) {
  // Only UpdateTieringResyncState asks this; SetResyncStateLocked stamps the end for whatever
  // status is not kRunning, kIdle included.
  return status == TieringResyncStatus::kEndedHeld || status == TieringResyncStatus::kAborted ||
         status == TieringResyncStatus::kEnded;
}

// A local bucket in one of these states cannot serve a resync.
bool IsBadLocalBucket(S3BucketState state) { return state == 2 || state == 4; }

// Every member but the tiering id back to zero.
void Reset(S3TieringResyncInfo& info) {
  // The id has to be saved first, because the assignment below overwrites the whole record, epoch
  // included.
  const uint32_t id = info.tiering_id;
  info = S3TieringResyncInfo();
  info.tiering_id = id;
}

}  // namespace

// Tells whether a new resync may start. A tiering without a record is free, while kRunning and
// kEndedHeld fall to the default and block a start.
bool S3Store::IsFree(S3TieringResyncInfo const* info) {
  if (info == nullptr) return true;
  switch (info->status) {
    case TieringResyncStatus::kIdle:
    case TieringResyncStatus::kAborted:
    case TieringResyncStatus::kEnded:
      return true;
    default:
      return false;
  }
}

// Takes no lock itself: the caller must hold resync_lock for as long as it uses the pointer, which
// points into the map.
S3TieringResyncInfo const* S3Store::FindResync(uint32_t id) const {
  auto it = resync_infos.find(id);
  return it == resync_infos.end() ? nullptr : &it->second;
}

// Hands out a copy made under the lock; without a record, `out` keeps what the caller had in it.
bool S3Store::GetTieringResyncInfo(uint32_t id, S3TieringResyncInfo& out) const {
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  if (info == nullptr) return false;
  out = *info;
  return true;
}

void S3Store::GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>& out) const {
  out.clear();
  SharedLock lock(resync_lock);
  // Only the flag is tested, so an ended full resync is listed beside the running ones.
  for (auto const& entry : resync_infos)
    if (entry.second.full) out.push_back(entry.second);
}

void S3Store::SetTieringResyncState(uint32_t id, TieringResyncStatus status, bool full) {
  ExclusiveLock lock(resync_lock);
  SetResyncStateLocked(id, status, full);
}

// The caller must hold resync_lock exclusively. CheckOneTieringLocked calls this directly because
// its own caller already has the lock.
void S3Store::SetResyncStateLocked(uint32_t id, TieringResyncStatus status, bool full) {
  const bool running = status == TieringResyncStatus::kRunning;
  auto it = resync_infos.find(id);
  if (it == resync_infos.end()) {
    S3TieringResyncInfo info;
    info.tiering_id = id;
    info.status = status;
    if (running) {
      info.full = full;
      info.start_time = NowSeconds();
      // Runs count from 1, which leaves 0 for a record that has not run and for
      // GetTieringResyncEpoch without a record. In the other branch `full` is ignored.
      info.epoch = 1;
    } else {
      info.end_time = NowSeconds();
    }
    resync_infos.emplace(id, info);
    return;
  }
  S3TieringResyncInfo& info = it->second;
  // Repeating the current status is a no-op: a second kRunning neither raises the epoch nor clears
  // the counters, and its `full` is dropped.
  if (info.status == status) return;
  info.status = status;
  if (running) {
    info.full = full;
    info.start_time = NowSeconds();
    // The new epoch shuts out workers of the previous run: after a restart from 2 to 3,
    // TieringResyncIncrease refuses a count for 2. The counters are cleared under the same lock
    // hold, so no old count lands in between.
    ++info.epoch;
    info.end_time = 0;
    info.total = info.failed = info.done = 0;
  } else {
    // Start time, `full`, epoch and counters stay, so the ended run can still be read.
    info.end_time = NowSeconds();
  }
}

// Unlike SetTieringResyncState, this never creates a record, and going back to kRunning continues
// the same run: epoch, counters and both stamps stay, so its workers keep counting.
void S3Store::UpdateTieringResyncState(uint32_t id, TieringResyncStatus status) {
  ExclusiveLock lock(resync_lock);
  auto it = resync_infos.find(id);
  if (it == resync_infos.end() || it->second.status == status) return;
  it->second.status = status;
  if (IsEnd(status)) it->second.end_time = NowSeconds();
}

void S3Store::ResetTieringResyncState(uint32_t id) {
  ExclusiveLock lock(resync_lock);
  auto it = resync_infos.find(id);
  if (it != resync_infos.end()) Reset(it->second);
}

// Changes the flag in whatever status the record is, without a new epoch or cleared counters.
bool S3Store::SetTieringResyncType(uint32_t id, bool full) {
  ExclusiveLock lock(resync_lock);
  auto it = resync_infos.find(id);
  if (it == resync_infos.end()) return false;
  it->second.full = full;
  return true;
}

bool S3Store::TieringResyncIncrease(uint32_t id, uint32_t epoch, bool count_total,
                                    bool count_failed, bool count_done) {
  ExclusiveLock lock(resync_lock);
  auto it = resync_infos.find(id);
  // The epoch comparison and the additions share one exclusive hold, so a restart cannot slip
  // between them. The status plays no part.
  if (it == resync_infos.end() || it->second.epoch != epoch) return false;
  S3TieringResyncInfo& info = it->second;
  info.total += count_total ? 1 : 0;
  info.failed += count_failed ? 1 : 0;
  info.done += count_done ? 1 : 0;
  return true;
}

bool S3Store::IsTieringResyncFinished(uint32_t id, bool& failed) const {
  failed = false;
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  if (info == nullptr) return true;
  // Failure is tested first: with total 5, done 2 and failed 1 the run is finished and failed at
  // once. Without failures, 0 of 0 also counts as finished.
  if (info->failed > 0) {
    failed = true;
    return true;
  }
  return info->done == info->total;
}

bool S3Store::IsTieringResyncFree(uint32_t id) const {
  SharedLock lock(resync_lock);
  return IsFree(FindResync(id));
}

bool S3Store::IsTieringResyncRunning(uint32_t id) const {
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  return info != nullptr && info->status == TieringResyncStatus::kRunning;
}

bool S3Store::IsTieringResyncNotRunning(uint32_t id) const {
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  // True only for an existing record in kIdle, so this is not the negation of
  // IsTieringResyncRunning: a missing, held, aborted or ended record gives false in both.
  return info != nullptr && info->status == TieringResyncStatus::kIdle;
}

bool S3Store::IsTieringResyncAsFull(uint32_t id) const {
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  return info != nullptr && info->full;
}

uint32_t S3Store::GetTieringResyncEpoch(uint32_t id) const {
  SharedLock lock(resync_lock);
  S3TieringResyncInfo const* info = FindResync(id);
  return info == nullptr ? 0 : info->epoch;
}

// Locks are taken in the order tiering_lock, then resync_lock. The second is released after each
// tiering, so waiting workers can get in between two of them.
bool S3Store::CheckS3TieringNeedResync() {
  bool changed = false;
  SharedLock tierings_held(tiering_lock);
  for (auto const& entry : tiering_cfgs) {
    // Without a second bucket the record is left alone, even a running one.
    if (entry.second.second_bucket_id == 0) continue;
    // The record is read and changed under one hold of the lock, so that no
    // worker's state change falls between the decision and its effect.
    ExclusiveLock resyncs_held(resync_lock);
    if (CheckOneTieringLocked(entry.second)) changed = true;
  }
  return changed;
}

bool S3Store::CheckOneTieringLocked(S3TieringCfg const& cfg) {
  const uint32_t id = cfg.tiering_id;
  auto it = resync_infos.find(id);
  S3TieringResyncInfo* info = it == resync_infos.end() ? nullptr : &it->second;
  // A null record is free and returns within this block, so `info` can be dereferenced below it.
  if (IsFree(info)) {
    if (cfg.consistency == kS3BucketNeedsFullResync) {
      SetResyncStateLocked(id, TieringResyncStatus::kRunning, true);
      return true;
    }
    if (cfg.consistency == kS3BucketNeedsIncResync) {
      SetResyncStateLocked(id, TieringResyncStatus::kRunning, false);
      return true;
    }
    return false;
  }
  if (info->status != TieringResyncStatus::kRunning) {
    // An ended resync that still holds the tiering: released once the local
    // bucket is clean.
    if (cfg.consistency == kS3BucketClean) {
      NIMB_LOG_AS(LogTopic::general, kLogInfo, "CheckS3TieringNeedResync",
                  "Reset tiering resync, tieringID={}, because of local bucket clean.", id);
      Reset(*info);
    }
    return false;
  }
  // Tested before the consistency, so a bad bucket stops a run whatever is asked for. The record
  // is then free, and a later check starts it again if the consistency still asks.
  if (IsBadLocalBucket(cfg.state)) {
    NIMB_LOG_AS(LogTopic::general, kLogInfo, "CheckS3TieringNeedResync",
                "abort this recover tiering, tieringID={}, because of bad local bucket.", id);
    SetResyncStateLocked(id, TieringResyncStatus::kAborted, true);
    return true;
  }
  if (cfg.consistency == kS3BucketNeedsIncResync) {
    if (info->full)
      NIMB_LOG_AS(LogTopic::general, kLogDbg, "CheckS3TieringNeedResync",
                  "Ignore this tieringID={} inc-resync, because full-resync is in progress.", id);
    return false;
  }
  if (cfg.consistency == kS3BucketNeedsFullResync && !info->full) {
    // A full resync is asked for while an incremental one runs: the running
    // record stays as it is (same status, so the state call changes
    // nothing), and the check reports it as a change.
    SetResyncStateLocked(id, TieringResyncStatus::kRunning, true);
    return true;
  }
  return false;
}
