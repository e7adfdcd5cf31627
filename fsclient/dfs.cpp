/*
 * Resolves paths to metadata entries and keeps located directories in a bounded
 * least-recently-used cache. Locate is the base: IsFile and FillFileInfo resolve their path
 * through it, and FillFileInfo then asks the owner it found for the file's details. The cache is a
 * map plus a list of views into the map's keys. Both change together under cache_lock, so that no
 * list element outlives the key it views.
 */
#include "fsclient/dfs.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/rpc.h"
#include "cluster/stripe_pattern.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/nimb_assert.h"
#include "foundation/path.h"
#include "foundation/time.h"
#include "fsclient/meta_tools.h"
#include "msgs/get_entry_info_msg.h"
#include "net/node.h"

namespace {

// Sleeps `secs` seconds, resuming after a signal for the time that is left.
void SleepSecs(uint32_t secs) {
  timespec left{static_cast<time_t>(secs), 0};
  // nanosleep writes the unslept time back into `left`, so the next round waits only for the rest.
  // A failure other than EINTR ends the wait early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The coarse monotonic clock in milliseconds.
uint64_t CoarseNowMs() {
  const timespec t = Time::ClockNow(CLOCK_MONOTONIC_COARSE);
  // 12 s and 345678901 ns give 12000 + 345 = 12345; the part below a millisecond is cut off.
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// A cached record: its pattern goes with it.
std::shared_ptr<DFS::DirInfo> MakeCachedRecord(DFS::DirInfo const& dir) {
  // DirInfo does not free its pattern itself, so the deleter does. It runs when the last holder
  // lets go: a record evicted from the cache stays usable, pattern included, for callers that
  // still hold it.
  return std::shared_ptr<DFS::DirInfo>(new DFS::DirInfo(dir), [](DFS::DirInfo* d) {
    delete d->pattern;
    d->pattern = nullptr;
    delete d;
  });
}

// The capacity, once the three sizes are found usable: a cache needs room
// for one record and an eviction that frees at least one and at most all;
// a listing needs at least one entry per page.
uint64_t CheckedCacheSettings(uint64_t cache_capacity, uint64_t evict_batch,
                              uint32_t list_page_size) {
  if (cache_capacity == 0 || evict_batch == 0 || evict_batch > cache_capacity ||
      list_page_size == 0) {
    throw InvalidConfigException(
        fmt::format("DFS needs cache_capacity >= 1, 1 <= evict_batch <= cache_capacity and "
                    "list_page_size >= 1; got cache_capacity={} evict_batch={} list_page_size={}",
                    cache_capacity, evict_batch, list_page_size));
  }
  return cache_capacity;
}

}  // namespace

// The check runs in the first initialiser and reads the parameters, not the members of the same
// names, so it does not matter that evict_batch and list_page_size are initialised later.
DFS::DFS(ClusterMap map, uint64_t cache_capacity, uint64_t evict_batch, uint32_t list_page_size)
    : cache_capacity(CheckedCacheSettings(cache_capacity, evict_batch, list_page_size)),
      evict_batch(evict_batch),
      cluster_map(map),
      list_page_size(list_page_size),
      pause(SleepSecs),
      now_ms(CoarseNowMs) {}

bool DFS::Stopping() const {
  return cluster_map.app == nullptr || cluster_map.app->GetSelfTerminate();
}

NimbErr DFS::Locate(std::string path, DirInfo& dir) {
  if (Stopping()) return NimbErr::RpcSendFailed;
  Path normal(path);
  // Only RpcSendFailed goes round again. With services that stay unreachable the pauses are 1, 2,
  // 3, 4 and then eleven times 5 seconds, 65 in all, before the call gives up.
  for (int failed = 0;;) {
    std::shared_ptr<Node> node;
    const NimbErr err = MetaTools::RefOwnerMDS(cluster_map.mds_groups, cluster_map.mds_nodes,
                                               &normal, false, node, &dir.entry);
    // Set after a failed lookup too, so the owner matches whatever `dir.entry` holds then.
    dir.owner_mds = dir.entry.owner_node_id;
    if (err != NimbErr::OK && err != NimbErr::DontExist) {
      ++failed;
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to find dir={} err={} retry={}", path, err, failed);
    }
    if (err != NimbErr::RpcSendFailed) return err;
    pause(std::min(static_cast<uint32_t>(failed), kLocateMaxPauseSecs));
    // Tested after the pause, so that a stop requested during the sleep prevents another attempt.
    if (Stopping() || failed >= kLocateAttempts) return NimbErr::RpcSendFailed;
  }
}

// `is_file` is written only on success, so test the result first. An existing directory gives OK
// with false.
NimbErr DFS::IsFile(std::string path, bool& is_file) {
  DirInfo dir;
  const NimbErr err = Locate(path, dir);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to locate fpath={} err={}", path, err);
    return err;
  }
  is_file = dir.entry.entry_type == EntryInfo::kTypeRegularFile;
  return NimbErr::OK;
}

// The header only declares StripePattern; the delete has to stand where the type is complete, or
// the pattern's destructor would not run.
DFS::FileInfo::~FileInfo() { delete pattern; }

std::string DFS::FileInfo::ToStr() const {
  return fmt::format(
      "(s3i={} eid={} peid={} pattern={} size={} hot_size={} project_id={} owner_mds_id={})",
      s3_info.ToStr(), entry.entry_id, peid,
      pattern == nullptr ? std::string() : pattern->TypeToStr(), size, hot_size, project_id,
      owner_mds_id);
}

NimbErr DFS::FillFileInfo(std::string path, uint32_t bucket_id, FileInfo& info) {
  DirInfo d;
  NimbErr err = Locate(path, d);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to locate path bucket_id={} fpath={}, err={}",
             bucket_id, path, err);
    return err;
  }
  GetEntryInfoMsg req;
  req.entry_info = &d.entry;
  req.msgFeatureFlags = 0xaa;
  RPC<GetEntryInfoRespMsg> rpc(cluster_map, GetEntryInfoRespMsg::kType);
  err = rpc.SendWithRetry(req, false, d.owner_mds, d.entry.IsMirrored());
  // An OK answer always carries its pattern (the decoder insists on it).
  if (err == NimbErr::OK && (rpc.resp == nullptr || rpc.resp->pattern == nullptr)) {
    err = NimbErr::InternalError;
  }
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn,
             "Failed to send to mds mds_id={} bucket_id={} fpath={} ei={} err={}", d.owner_mds,
             bucket_id, path, d.entry.str(), err);
    return err;
  }
  // Refers into the response held by `rpc`. Both requests have succeeded here, and `info` is first
  // written below this point.
  GetEntryInfoRespMsg const& a = *rpc.resp;
  info.s3_info.bucket_id = bucket_id;
  info.s3_info.ons3 = a.DataOnS3() ? 1 : 0;
  info.s3_info.link = a.link_id;
  info.s3_info.key = a.s3_key;
  info.s3_info.etag = a.etag;
  info.s3_info.strip = a.pattern->chunk_size;
  // `info` may have been filled before, so its old pattern goes first. The clone gives `info` a
  // pattern of its own to delete, independent of the response.
  delete info.pattern;
  info.pattern = a.pattern->clone();
  info.entry = d.entry;
  info.aux_1 = a.aux_1;
  info.aux_2 = a.aux_2;
  info.aux_3 = a.aux_3;
  info.peid = a.parent_entry_id;
  info.size = a.size;
  info.project_id = a.project_id;
  info.owner_mds_id = d.owner_mds;
  return NimbErr::OK;
}

std::shared_ptr<DFS::DirInfo> DFS::SearchDirInfo(std::string path) {
  {
    // A miss needs only the shared lock, so threads that miss do not block each other. A hit
    // reorders `lru` and needs the exclusive lock.
    std::shared_lock<std::shared_mutex> read(cache_lock);
    if (dir_cache.find(path) == dir_cache.end()) return nullptr;
  }
  std::unique_lock<std::shared_mutex> write(cache_lock);
  // Searched again, because the record may have been evicted or replaced between the two locks.
  auto it = dir_cache.find(path);
  if (it == dir_cache.end()) return nullptr;
  lru.erase(it->second.second);
  lru.push_front(std::string_view(it->first));
  it->second.second = lru.begin();
  return it->second.first;
}

std::shared_ptr<DFS::DirInfo> DFS::AddDirInfo(std::string path, DirInfo& dir, bool skip_lookup) {
  std::unique_lock<std::shared_mutex> write(cache_lock);
  if (!skip_lookup) {
    auto it = dir_cache.find(path);
    if (it != dir_cache.end()) {
      // The list element goes first: its iterator is stored in the map entry, and it views the key
      // that the map erase frees.
      lru.erase(it->second.second);
      dir_cache.erase(it);
    }
  }
  // With a capacity of 1000 and a batch of 100, a full cache drops to 900 records before the new
  // one makes it 901.
  if (dir_cache.size() >= cache_capacity) {
    for (uint64_t i = 0; i < evict_batch && !lru.empty(); ++i) {
      // Copy the view's text first: erasing the entry frees what it views.
      const std::string victim(lru.back());
      lru.pop_back();
      dir_cache.erase(victim);
    }
  }
  std::shared_ptr<DirInfo> record = MakeCachedRecord(dir);
  dir.pattern = nullptr;  // the record owns it now
  // The list position is a placeholder until the key is in the map: the view must refer to the
  // map's own key, which stays put until it is erased, and not to `path`.
  auto [it, inserted] = dir_cache.emplace(std::move(path), std::make_pair(record, lru.end()));
  if (inserted) {
    lru.push_front(std::string_view(it->first));
  } else {
    // Reached only with `skip_lookup`: the cached record stays and becomes the most recent, while
    // the new one is freed with its pattern on return.
    lru.erase(it->second.second);
    lru.push_front(std::string_view(it->first));
  }
  it->second.second = lru.begin();
  return it->second.first;
}

void DFS::ClearDirCache() {
  std::unique_lock<std::shared_mutex> write(cache_lock);
  // The views go before the keys they refer to. Records that callers still hold survive.
  lru.clear();
  dir_cache.clear();
}

size_t DFS::DirCacheSize() const {
  std::shared_lock<std::shared_mutex> read(cache_lock);
  return dir_cache.size();
}

std::string DFS::GenS3KeyFromPath(std::string const& path, std::string const& dir) {
  Assert(path.compare(0, dir.size(), dir) == 0, "");
  // For dir "/m/a" and path "/m/a/b/c", `from` is 5 and the key is "b/c". A path equal to `dir`
  // gives an empty key.
  const size_t from = dir.size() + 1;
  return from >= path.size() ? std::string() : path.substr(from);
}
