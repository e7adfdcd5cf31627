/*
 * Keeps the bucket, tiering and link configurations in maps keyed by id and copies entries in or
 * out under the group's lock. Single-entry calls edit the live maps, whereas ResetData and
 * SyncS3InfoFromList swap whole maps, so a reader meets either the old or the new contents of a
 * group. A sync handles buckets, tierings, buckets again and then links, because the tierings
 * supply states for the new buckets and can veto their installation. Execute-now marks are
 * one-shot requests: one call sets a mark, another takes it.
 */
#include "tiering/s3_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/logger.h"

namespace {

using SharedLock = ReaderLock<SharedMutex>;
using ExclusiveLock = WriterLock<SharedMutex>;

// Raises `next` to id + 1, saturating at the largest id.
void RaiseNextId(uint32_t& next, uint32_t id) {
  // Without this test the largest id would wrap to 0. With next at 5, id 9 raises it to 10 and id
  // 2 leaves it at 5.
  const uint32_t above =
      id == std::numeric_limits<uint32_t>::max() ? id : static_cast<uint32_t>(id + 1);
  next = std::max(next, above);
}

// A tiering's local-bucket state that list updates neither overwrite nor
// take.
bool IsKeptTieringState(S3BucketState state) { return state == 1 || state == 2; }

// Appends every id and, at the same position, a copy of its value.
template <typename V>
void AppendAsLists(std::map<uint32_t, V> const& map, std::list<uint32_t>& ids,
                   std::list<V>& values) {
  // Positions match between the two lists only if both had the same length on entry, since the
  // pairs are appended to whatever is there.
  for (auto const& [id, value] : map) {
    ids.push_back(id);
    values.push_back(value);
  }
}

// Sets the mark of the entry under `id` (a sequentially consistent store).
template <typename Cfg>
bool SetExecNow(std::map<uint32_t, Cfg>& map, uint32_t id) {
  auto it = map.find(id);
  if (it == map.end()) return false;
  it->second.exec_now.store(true);
  return true;
}

// Takes the mark of the entry under `id`: its old value, now cleared.
template <typename Cfg>
bool TakeExecNow(std::map<uint32_t, Cfg>& map, uint32_t id) {
  auto it = map.find(id);
  if (it == map.end()) return false;
  // Reading and clearing are one atomic step, so a mark set once is reported to one taker; the
  // next gets false until it is set again.
  return it->second.exec_now.exchange(false);
}

}  // namespace

// Buckets.

bool S3Store::AddS3BucketCfg(uint32_t id, S3BucketCfg const& cfg) {
  ExclusiveLock lock(bucket_lock);
  bucket_cfgs[id] = cfg;
  RaiseNextId(next_bucket_id, id);
  return true;
}

bool S3Store::DeleteS3BucketCfg(uint32_t id) {
  ExclusiveLock lock(bucket_lock);
  if (bucket_cfgs.erase(id) == 0) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to delete bucket cfg. bucket_id={}", id);
    return false;
  }
  return true;
}

S3BucketCfg S3Store::GetS3BucketCfg(uint32_t id) const {
  {
    // The inner scope ends the lock before the warning is logged.
    SharedLock lock(bucket_lock);
    auto it = bucket_cfgs.find(id);
    if (it != bucket_cfgs.end()) return it->second;
  }
  NIMB_LOG(LogTopic::s3, kLogWarn, "Absent bucket cfg for id={}", id);
  return S3BucketCfg();
}

bool S3Store::checkS3BucketCfg(uint32_t id) const {
  // Id 0 means no bucket, so it is refused even if an entry was stored under that key.
  if (id == 0) return false;
  SharedLock lock(bucket_lock);
  return bucket_cfgs.contains(id);
}

bool S3Store::CheckBucketCfgs(S3BucketInfo info) const {
  SharedLock lock(bucket_lock);
  // Both lookups run under one lock and so judge the same map contents. A second id of 0 passes,
  // but a local id of 0 is looked up like any other.
  if (!bucket_cfgs.contains(info.local_bucket_id)) return false;
  return info.second_bucket_id == 0 || bucket_cfgs.contains(info.second_bucket_id);
}

bool S3Store::ListS3BucketCfg(std::list<S3BucketCfg>& out) const {
  SharedLock lock(bucket_lock);
  for (auto const& entry : bucket_cfgs) out.push_back(entry.second);
  return true;
}

void S3Store::GetS3BucketCfgAsList(std::list<uint32_t>& ids, std::list<S3BucketCfg>& cfgs) const {
  SharedLock lock(bucket_lock);
  AppendAsLists(bucket_cfgs, ids, cfgs);
}

void S3Store::UpdateS3BucketState(uint32_t id, S3BucketState state) {
  ExclusiveLock lock(bucket_lock);
  // Creates the entry when needed, whether or not a configuration with this id is stored.
  bucket_states[id] = state;
}

void S3Store::ListS3BucketState(std::map<uint32_t, S3BucketState>& out) const {
  SharedLock lock(bucket_lock);
  for (auto const& [id, state] : bucket_states) out[id] = state;
}

uint32_t S3Store::NextBucketId() const {
  SharedLock lock(bucket_lock);
  return next_bucket_id;
}

// Tierings.

bool S3Store::AddS3TieringCfg(uint32_t id, S3TieringCfg const& cfg) {
  ExclusiveLock lock(tiering_lock);
  S3TieringCfg& entry = tiering_cfgs[id];  // a new entry has the flag 1
  entry.CopyAllButFlag(cfg);
  // Overwriting a tiering drops an execute-now request still pending on it.
  entry.exec_now.store(false);
  RaiseNextId(next_tiering_id, id);
  return true;
}

bool S3Store::DeleteS3TieringCfg(uint32_t id) {
  ExclusiveLock lock(tiering_lock);
  if (tiering_cfgs.erase(id) == 0) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to delete tiering cfg. tiering_id={}", id);
    return false;
  }
  return true;
}

bool S3Store::GetS3TieringCfg(uint32_t id, S3TieringCfg& out) const {
  SharedLock lock(tiering_lock);
  auto it = tiering_cfgs.find(id);
  if (it == tiering_cfgs.end()) return false;
  out.CopyAllButFlag(it->second);
  // The copy never shows a pending mark; the stored one stays for GetAndResetExecNowByTieringID to
  // take.
  out.exec_now.store(false);
  return true;
}

bool S3Store::ListS3TieringCfg(std::list<S3TieringCfg>& out) const {
  SharedLock lock(tiering_lock);
  for (auto const& entry : tiering_cfgs) out.push_back(entry.second);
  return true;
}

void S3Store::GetS3TieringCfgAsList(std::list<uint32_t>& ids, std::list<S3TieringCfg>& cfgs) const {
  SharedLock lock(tiering_lock);
  AppendAsLists(tiering_cfgs, ids, cfgs);
}

bool S3Store::checkTieringId(uint32_t id) const {
  if (id == 0) return false;
  SharedLock lock(tiering_lock);
  return tiering_cfgs.contains(id);
}

bool S3Store::checkTieringSize() const {
  SharedLock lock(tiering_lock);
  // With 2047 stored the answer is true, with 2048 false. AddS3TieringCfg does not test the limit
  // itself, so the caller asks here first.
  return tiering_cfgs.size() < kMaxTierings;
}

bool S3Store::checkTieringPath(std::string const& path) const {
  SharedLock lock(tiering_lock);
  return std::none_of(tiering_cfgs.begin(), tiering_cfgs.end(),
                      [&](auto const& entry) { return entry.second.path == path; });
}

void S3Store::UpdateS3TieringCfgList(std::list<S3TieringCfg>& cfgs) {
  ExclusiveLock lock(tiering_lock);
  for (S3TieringCfg const& listed : cfgs) {
    auto it = tiering_cfgs.find(listed.tiering_id);
    if (it == tiering_cfgs.end()) continue;
    S3BucketState& stored = it->second.state;
    // Stored 0 and listed 3 gives 3; stored 1 and listed 0 stays 1; stored 0 and listed 2 stays 0.
    if (!IsKeptTieringState(stored) && !IsKeptTieringState(listed.state)) stored = listed.state;
  }
}

bool S3Store::GetBucketInfo(uint32_t id, S3BucketInfo& info) const {
  info = S3BucketInfo();
  SharedLock lock(tiering_lock);
  auto it = tiering_cfgs.find(id);
  if (it == tiering_cfgs.end()) return false;
  S3TieringCfg const& t = it->second;
  info = S3BucketInfo{t.local_bucket_id, t.second_bucket_id, t.state, t.consistency};
  return true;
}

bool S3Store::SetBucketDefaultConsistency(uint32_t id, S3BucketConsistency consistency,
                                          bool& changed) {
  // Cleared before the lookup, so an absent tiering and an equal value both report no change; the
  // return value tells the two apart.
  changed = false;
  ExclusiveLock lock(tiering_lock);
  auto it = tiering_cfgs.find(id);
  if (it == tiering_cfgs.end()) return false;
  if (it->second.consistency != consistency) {
    it->second.consistency = consistency;
    changed = true;
  }
  return true;
}

bool S3Store::SetExecNowByTieringID(uint32_t id) {
  // The lock keeps the mark from being set on an entry while SyncS3InfoFromList moves marks to the
  // replacement map.
  ExclusiveLock lock(tiering_lock);
  return SetExecNow(tiering_cfgs, id);
}

bool S3Store::GetAndResetExecNowByTieringID(uint32_t id) {
  ExclusiveLock lock(tiering_lock);
  return TakeExecNow(tiering_cfgs, id);
}

uint32_t S3Store::NextTieringId() const {
  SharedLock lock(tiering_lock);
  return next_tiering_id;
}

// Links.

bool S3Store::GetS3LinkCfg(uint32_t id, S3LinkCfg& out) const {
  SharedLock lock(link_lock);
  auto it = link_cfgs.find(id);
  if (it == link_cfgs.end()) return false;
  out = it->second;  // the copy's mark is false
  return true;
}

bool S3Store::SetExecNowByS3LinkID(uint32_t id) {
  ExclusiveLock lock(link_lock);
  return SetExecNow(link_cfgs, id);
}

bool S3Store::GetAndResetExecNowByS3LinkId(uint32_t id) {
  ExclusiveLock lock(link_lock);
  return TakeExecNow(link_cfgs, id);
}

// Whole store.

void S3Store::ResetData(std::map<uint32_t, S3BucketCfg>& buckets,
                        std::map<uint32_t, S3TieringCfg>& tierings, uint32_t next_bucket_id,
                        uint32_t next_tiering_id) {
  // Both locks are held before the first swap, so a reader that has seen the new buckets cannot
  // afterwards find the old tierings.
  ExclusiveLock buckets_held(bucket_lock);
  ExclusiveLock tierings_held(tiering_lock);
  bucket_cfgs.swap(buckets);
  tiering_cfgs.swap(tierings);
  // The parameters hide the members, hence this->. The values are taken as given and may lower the
  // next ids, unlike in the add operations.
  this->next_bucket_id = next_bucket_id;
  this->next_tiering_id = next_tiering_id;
  // Released in reverse order: tierings_held, then buckets_held.
}

void S3Store::SyncS3InfoFromList(std::list<uint32_t>& bucket_ids,
                                 std::list<S3BucketCfg>& bucket_cfgs_in,
                                 std::list<uint32_t>& tiering_ids,
                                 std::list<S3TieringCfg>& tiering_cfgs_in,
                                 std::list<S3LinkCfg>& link_cfgs_in) {
  // 1. Buckets: a new map when the lists pair up, installed in step 3.
  std::map<uint32_t, S3BucketCfg> new_buckets;
  if (bucket_ids.empty() && bucket_cfgs_in.empty()) {
    // Declared before the lock and therefore destroyed after it, so the old entries are freed with
    // the lock released.
    std::map<uint32_t, S3BucketCfg> old;
    ExclusiveLock lock(bucket_lock);
    bucket_cfgs.swap(old);
  } else if (bucket_ids.size() == bucket_cfgs_in.size()) {
    // Lists of unequal length skip this branch too; new_buckets then stays empty and step 3 leaves
    // the stored buckets alone.
    auto cfg = bucket_cfgs_in.begin();
    for (uint32_t id : bucket_ids) {
      NIMB_LOG(LogTopic::s3, kLogDbg, "bcfg={}", cfg->ToStr());
      new_buckets[id] = *cfg++;
    }
  }

  // 2. Tierings: unequal lists keep them and drop the new buckets too.
  bool install_buckets = true;
  if (tiering_ids.empty() && tiering_cfgs_in.empty()) {
    std::map<uint32_t, S3TieringCfg> old;
    ExclusiveLock lock(tiering_lock);
    tiering_cfgs.swap(old);
  } else if (tiering_ids.size() != tiering_cfgs_in.size()) {
    // Only the pending replacement is dropped: buckets already cleared in step 1 stay cleared.
    install_buckets = false;
  } else {
    std::map<uint32_t, S3TieringCfg> new_tierings;
    auto cfg = tiering_cfgs_in.begin();
    for (uint32_t id : tiering_ids) {
      S3TieringCfg& entry = new_tierings[id];  // flag 1, no mark
      entry.CopyAllButFlag(*cfg++);
      if (entry.second_bucket_id != 0 && entry.local_bucket_id != 0) {
        // Only the map being built is searched, so this has no effect when step 1 produced no new
        // buckets. If several tierings share a local bucket, the last one listed sets its state.
        auto local = new_buckets.find(entry.local_bucket_id);
        if (local != new_buckets.end()) local->second.state = entry.state;
      }
    }
    {
      ExclusiveLock lock(tiering_lock);
      // Marks move under the same lock as the swap, so one set while the new map was being built
      // is not lost. With marks on 3 and 5 and only 5 in the new list, 5 keeps its mark and 3's
      // goes with its tiering.
      for (auto& [id, stored] : tiering_cfgs) {
        auto fresh = new_tierings.find(id);
        if (fresh != new_tierings.end() && stored.exec_now.exchange(false))
          fresh->second.exec_now.store(true);
      }
      tiering_cfgs.swap(new_tierings);
    }
    // The old tierings go with new_tierings, outside the lock.
  }

  // 3. The new buckets.
  if (install_buckets && !new_buckets.empty()) {
    // Logged a second time because step 2 may have changed the states since the first lines.
    for (auto const& entry : new_buckets)
      NIMB_LOG(LogTopic::s3, kLogDbg, "bcfg={}", entry.second.ToStr());
    // The tierings are already live here, so for a moment readers can see new tierings beside old
    // buckets. The replaced buckets are freed when the function returns, after this lock is
    // released.
    ExclusiveLock lock(bucket_lock);
    bucket_cfgs.swap(new_buckets);
  }

  // 4. Links, always; the first configuration of a repeated id wins.
  std::map<uint32_t, S3LinkCfg> new_links;
  for (S3LinkCfg const& link : link_cfgs_in) new_links.try_emplace(link.link_id, link);
  // Declared after new_links, so the lock is released before the old links are destroyed. An empty
  // input list leaves no links stored.
  ExclusiveLock lock(link_lock);
  link_cfgs.swap(new_links);
}
