// S3Store: a node's local copy of the cluster's object-store configuration:
// the bucket configurations with a health state per bucket, the tiering
// configurations (a path tiered to a local and optionally a second bucket)
// with their execute-now marks, the bucket-link configurations with theirs,
// and one resync record per tiering. The management service owns the
// configurations; the node replaces its copy from the management answer
// (SyncS3InfoFromList) or changes single entries. Every result is a copy:
// nothing returned refers into the store.
//
// Four groups, each under its own reader-writer lock: buckets, tierings,
// resync records and links. Reads take their group's lock shared, changes
// exclusive. Where two are held at once they are taken in the order
// bucket_lock, tiering_lock, resync_lock; link_lock is never held with
// another. The store starts no thread; any thread may call any operation.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/records/s3_link_cfg.h"
#include "tiering/records/s3_tiering_cfg.h"
#include "tiering/s3_tiering_resync_info.h"

class S3Store {
 public:
  // A tiering is added only while fewer than this many are stored.
  static constexpr size_t kMaxTierings = 2048;

  S3Store() = default;
  S3Store(S3Store const&) = delete;
  S3Store& operator=(S3Store const&) = delete;

  // Lists and maps given by the caller are appended to (an entry of a map is
  // overwritten), never cleared first, unless an operation says otherwise.

  // Buckets.
  // Stores `cfg` under `id` as given; raises the next bucket id to at least
  // id + 1. Always true.
  bool AddS3BucketCfg(uint32_t id, S3BucketCfg const& cfg);
  // False (with an ERR line) when absent. The bucket's state entry stays.
  bool DeleteS3BucketCfg(uint32_t id);
  // A copy, or (with a WARN line) the default record when absent.
  S3BucketCfg GetS3BucketCfg(uint32_t id) const;
  // Whether a configuration is stored; false for id 0.
  bool checkS3BucketCfg(uint32_t id) const;
  // Whether the local bucket's configuration, and the second one's when the
  // info names one, are stored.
  bool CheckBucketCfgs(S3BucketInfo info) const;
  bool ListS3BucketCfg(std::list<S3BucketCfg>& out) const;
  void GetS3BucketCfgAsList(std::list<uint32_t>& ids, std::list<S3BucketCfg>& cfgs) const;
  void UpdateS3BucketState(uint32_t id, S3BucketState state);
  void ListS3BucketState(std::map<uint32_t, S3BucketState>& out) const;
  uint32_t NextBucketId() const;

  // Tierings.
  // Stores the values of `cfg` under `id`: a new entry has its flag 1, an
  // overwritten one keeps its flag; the execute-now mark is false. Raises the
  // next tiering id to at least id + 1. Always true.
  bool AddS3TieringCfg(uint32_t id, S3TieringCfg const& cfg);
  // False (with an ERR line) when absent. Its resync record stays.
  bool DeleteS3TieringCfg(uint32_t id);
  // Copies every value but the flag into `out`; false, `out` untouched, when
  // absent.
  bool GetS3TieringCfg(uint32_t id, S3TieringCfg& out) const;
  bool ListS3TieringCfg(std::list<S3TieringCfg>& out) const;
  void GetS3TieringCfgAsList(std::list<uint32_t>& ids, std::list<S3TieringCfg>& cfgs) const;
  bool checkTieringId(uint32_t id) const;
  // True while fewer than kMaxTierings are stored.
  bool checkTieringSize() const;
  // False when a stored tiering has exactly this path.
  bool checkTieringPath(std::string const& path) const;
  // For each listed configuration whose tiering is stored, takes over its
  // state, except that a stored state 1 or 2 stays and a listed state 1 or 2
  // is not taken. Nothing else changes.
  void UpdateS3TieringCfgList(std::list<S3TieringCfg>& cfgs);
  // `info` becomes the default, then the tiering's bucket part when present;
  // whether present.
  bool GetBucketInfo(uint32_t id, S3BucketInfo& info) const;
  // Stores the consistency when present and different (then `changed`).
  bool SetBucketDefaultConsistency(uint32_t id, S3BucketConsistency consistency, bool& changed);
  bool SetExecNowByTieringID(uint32_t id);
  // The mark's old value, cleared; false when absent.
  bool GetAndResetExecNowByTieringID(uint32_t id);
  uint32_t NextTieringId() const;

  // Links.
  bool GetS3LinkCfg(uint32_t id, S3LinkCfg& out) const;
  bool SetExecNowByS3LinkID(uint32_t id);
  bool GetAndResetExecNowByS3LinkId(uint32_t id);

  // Whole store.
  // Swaps both maps with the caller's (who receives the old contents) and
  // sets both next ids, under the bucket and then the tiering lock. States,
  // resync records and links stay.
  void ResetData(std::map<uint32_t, S3BucketCfg>& buckets,
                 std::map<uint32_t, S3TieringCfg>& tierings, uint32_t next_bucket_id,
                 uint32_t next_tiering_id);
  // Replaces the configurations with the management service's lists (each id
  // list parallel to its configuration list):
  // - buckets: empty lists clear them; lists of unequal length keep them;
  //   else the pairs replace them (a repeated id: the later pair wins);
  // - tierings: empty lists clear them; lists of unequal length keep them
  //   and drop the new buckets as well; else the pairs replace them, with
  //   the flag 1 and the pending execute-now marks of kept ids carried over,
  //   and the state of a tiering with both buckets set copied to its local
  //   bucket's new configuration;
  // - links: always replaced, keyed by link_id (a repeated id: the first
  //   wins), their execute-now marks not carried over.
  // Bucket states, next ids and resync records stay. Each group changes
  // under its own lock alone; the new maps are built outside any lock.
  void SyncS3InfoFromList(std::list<uint32_t>& bucket_ids, std::list<S3BucketCfg>& bucket_cfgs,
                          std::list<uint32_t>& tiering_ids, std::list<S3TieringCfg>& tiering_cfgs,
                          std::list<S3LinkCfg>& link_cfgs);

  // Resync records, one per tiering, created only by SetTieringResyncState
  // and never removed.
  bool GetTieringResyncInfo(uint32_t id, S3TieringResyncInfo& out) const;
  // Clears `out`, then appends every record marked full, in id order.
  void GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>& out) const;
  // Another status than the record's: running starts a new resync (new
  // epoch, `full` from the argument, start time now, counters cleared); any
  // other status stamps the end time. A missing record is created.
  void SetTieringResyncState(uint32_t id, TieringResyncStatus status, bool full);
  // Another status than the record's is stored (the end time stamped for
  // 1, 3 and 4), without a new epoch; a missing record stays missing.
  void UpdateTieringResyncState(uint32_t id, TieringResyncStatus status);
  // Every member but the tiering id back to zero.
  void ResetTieringResyncState(uint32_t id);
  bool SetTieringResyncType(uint32_t id, bool full);
  // Counts work items of the resync of `epoch`; a worker of an older epoch
  // counts nothing and gets false.
  bool TieringResyncIncrease(uint32_t id, uint32_t epoch, bool count_total, bool count_failed,
                             bool count_done);
  // Finished (true) when absent, when an item failed (`failed` set) or when
  // every counted item is done.
  bool IsTieringResyncFinished(uint32_t id, bool& failed) const;
  bool IsTieringResyncFree(uint32_t id) const;
  bool IsTieringResyncRunning(uint32_t id) const;
  bool IsTieringResyncNotRunning(uint32_t id) const;
  bool IsTieringResyncAsFull(uint32_t id) const;
  uint32_t GetTieringResyncEpoch(uint32_t id) const;
  // Walks the tierings with a second bucket and starts, aborts, upgrades or
  // resets their resyncs by their consistency and local bucket state; true
  // when it started, aborted or upgraded one.
  bool CheckS3TieringNeedResync();

 private:
  // Whether a record allows a new resync (absent, idle, aborted or ended).
  static bool IsFree(S3TieringResyncInfo const* info);
  // The record of `id` or null; under resync_lock.
  S3TieringResyncInfo const* FindResync(uint32_t id) const NIMB_REQUIRES_SHARED(resync_lock);
  void SetResyncStateLocked(uint32_t id, TieringResyncStatus status, bool full)
      NIMB_REQUIRES(resync_lock);
  // Decides one tiering of the check under the exclusive resync_lock; true
  // when it changed the record in a way that counts.
  bool CheckOneTieringLocked(S3TieringCfg const& cfg) NIMB_REQUIRES(resync_lock);

  mutable SharedMutex bucket_lock;
  std::map<uint32_t, S3BucketCfg> bucket_cfgs NIMB_GUARDED_BY(bucket_lock);
  std::map<uint32_t, S3BucketState> bucket_states NIMB_GUARDED_BY(bucket_lock);
  uint32_t next_bucket_id NIMB_GUARDED_BY(bucket_lock) = 1;

  mutable SharedMutex tiering_lock;
  std::map<uint32_t, S3TieringCfg> tiering_cfgs NIMB_GUARDED_BY(tiering_lock);
  uint32_t next_tiering_id NIMB_GUARDED_BY(tiering_lock) = 1;

  mutable SharedMutex resync_lock;
  std::map<uint32_t, S3TieringResyncInfo> resync_infos NIMB_GUARDED_BY(resync_lock);

  mutable SharedMutex link_lock;
  std::map<uint32_t, S3LinkCfg> link_cfgs NIMB_GUARDED_BY(link_lock);
};
