// DFS: the file-system client facade of the bucket link. It turns paths
// into requests to the metadata services: it locates a path's entry (the
// owner lookup of MetaTools, retried while the services cannot be reached),
// tests whether a path is a file, keeps a cache of located directories with
// least-recently-used eviction in batches, hands out per-path locks and
// derives an object key from a path.
//
// One DFS is shared by the link operations and every worker of their runs;
// all operations may be called from any number of threads at once. The DFS
// owns its cache and locks, not the cluster state that `cluster_map` points
// to. Lock order: a per-path lock before `cache_lock` or the lock
// factory's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cluster/cluster_map.h"
#include "foundation/nimb_err.h"
#include "fsclient/lock_factory.h"
#include "msgs/chunk_s3_info.h"
#include "msgs/entry_info.h"

class StripePattern;

class DFS {
 public:
  // A located directory. A record held by the cache owns `pattern` (it is
  // deleted with the record); a record outside the cache does not.
  struct DirInfo {
    // The owning metadata node, or its mirror group when `entry` is mirrored.
    uint32_t owner_mds = 0;
    EntryInfo entry;
    StripePattern* pattern = nullptr;  // set only by directory creation
    uint64_t project_id = 0;
  };

  // A file's facts for import and export. Owns `pattern`: the destructor
  // deletes it and a refill replaces it.
  struct FileInfo {
    FileInfo() = default;
    FileInfo(FileInfo const&) = delete;
    FileInfo& operator=(FileInfo const&) = delete;
    ~FileInfo();

    // "(s3i=.. eid=.. peid=.. pattern=.. size=.. hot_size=.. project_id=..
    // owner_mds_id=..)"
    std::string ToStr() const;

    EntryInfo entry;  // as located
    StripePattern* pattern = nullptr;
    uint32_t aux_1 = 0;  // carried from the metadata answer
    std::string peid;    // the parent entry id the metadata answer reports
    int64_t size = 0;
    ChunkS3Info s3_info;   // where the data lies in the object store
    int64_t hot_size = 0;  // bytes held locally; not touched by FillFileInfo
    uint64_t project_id = 0;
    uint32_t aux_2 = 0;  // carried from the metadata answer
    uint32_t owner_mds_id = 0;
    uint64_t aux_3 = 0;  // carried from the metadata answer
  };

  // Failed attempts after which Locate gives up on unreachable services.
  static constexpr int kLocateAttempts = 15;
  // Longest pause between two attempts, in seconds.
  static constexpr uint32_t kLocateMaxPauseSecs = 5;

  // `cache_capacity` >= 1, 1 <= `evict_batch` <= `cache_capacity`,
  // `list_page_size` >= 1.
  DFS(ClusterMap map, uint64_t cache_capacity, uint64_t evict_batch, uint32_t list_page_size);
  DFS(DFS const&) = delete;
  DFS& operator=(DFS const&) = delete;

  // Fills `dir.entry` with the entry of `path` and `dir.owner_mds` with its
  // owner. DontExist when the path does not exist; RpcSendFailed at once
  // when the application is missing or stopping, or after 15 failed
  // attempts to reach the services, pausing min(n, 5) s after the n-th.
  NimbErr Locate(std::string path, DirInfo& dir);
  // Locates `path`; on success `is_file` tells whether it is a regular file.
  NimbErr IsFile(std::string path, bool& is_file);

  // Locates `path` and fills `info` from its metadata (GetEntryInfoMsg,
  // with the typed send's retries); `bucket_id` becomes the bucket of
  // `info.s3_info`. `hot_size` and the other members of `s3_info` stay as
  // they were; a failure leaves `info` as it was.
  NimbErr FillFileInfo(std::string path, uint32_t bucket_id, FileInfo& info);

  // The cached record of `path` (now the most recently used), or null.
  std::shared_ptr<DirInfo> SearchDirInfo(std::string path);
  // Caches a copy of `dir` under `path`, taking over its pattern (`dir`'s
  // pointer is cleared), and returns the record now cached there. Without
  // `skip_lookup` a record already cached under `path` is replaced; with it
  // (the caller has just searched under the path's lock) one that another
  // thread cached meanwhile is kept and the new one released.
  std::shared_ptr<DirInfo> AddDirInfo(std::string path, DirInfo& dir, bool skip_lookup);
  // Drops every cached record.
  void ClearDirCache();
  // The number of cached records.
  size_t DirCacheSize() const;

  // The object key of the file `path` of the linked directory `dir`: `path`
  // after `dir` and the slash that follows it.
  static std::string GenS3KeyFromPath(std::string const& path, std::string const& dir);

  LockFactory lock_factory;
  mutable std::shared_mutex cache_lock;  // guards dir_cache and lru together
  // Path -> record and the path's element in `lru`, which views the key.
  std::map<std::string, std::pair<std::shared_ptr<DirInfo>, std::list<std::string_view>::iterator>>
      dir_cache;
  std::list<std::string_view> lru;  // front: most recently used
  const uint64_t cache_capacity;
  const uint64_t evict_batch;
  ClusterMap cluster_map;
  const uint32_t list_page_size;
  // Sleeps between Locate attempts, in seconds; tests replace it.
  std::function<void(uint32_t)> pause;

 private:
  bool Stopping() const;
};
