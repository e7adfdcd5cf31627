// DFS: the file-system client facade of the bucket link. It turns paths
// into requests to the metadata services: it locates a path's entry (the
// owner lookup of MetaTools, retried while the services cannot be reached),
// tests whether a path is a file, keeps a cache of located directories with
// least-recently-used eviction in batches, hands out per-path locks and
// derives an object key from a path. It also changes the namespace: it
// creates directories (once per path, cached) and files with their stripe
// pattern and object-store record, removes empty directories upwards,
// unlinks files and has their local data dropped; and it lists it: it tests
// a directory for emptiness and walks a directory tree page by page,
// handing every file to a callback and the paths to the caller's queues.
//
// Imported entries belong to user and group 0: directories get the mode
// 0o40755, files 0o100644.
//
// One DFS is shared by the link operations and every worker of their runs;
// all operations may be called from any number of threads at once. The DFS
// owns its cache and locks, not the cluster state that `cluster_map` points
// to. Lock order: a per-path lock before `cache_lock` or the lock
// factory's lock.
#pragma once

#include <atomic>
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
#include "foundation/many_write_many_read_queue.h"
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

  // The position and parameters of a directory walk. ScanDir moves it on:
  // after a return it describes the last directory listed.
  struct ScanDirArgs {
    std::string path;        // the directory being listed
    uint32_t owner_mds = 0;  // its owner (a mirror group when `entry` is mirrored)
    // With a directory queue: queue the directories that hold files and no
    // subdirectory, instead of every subdirectory found.
    bool queue_leaf_dirs = false;
    bool located = false;  // `owner_mds` and `entry` are filled for `path`
    int64_t offset = 0;    // where the listing goes on; 0 starts the directory
    EntryInfo entry;
    uint32_t list_option = 0;  // its low byte is sent with the listing
    uint64_t hot_size = 0;     // sent with the listing
    // Its low 32 bits are sent with the listing; all bits set also means
    // that the walk never tests the fill level of the file queue.
    uint64_t cold = 0;
    uint64_t reserved = 0;  // not read
    // The walk waits while the file queue is full, as with `cold` all ones,
    // and sends `cold` unchanged: no page of files is dropped.
    bool wait_when_full = false;
  };

  // What a directory walk delivers; the caller owns every pointee.
  struct ScanDirOut {
    uint64_t count = 0;                                    // files counted
    uint64_t* extra_count = nullptr;                       // raised with `count` when set
    ManyWriteManyReadQueue<std::string>* files = nullptr;  // one batch per page
    ManyWriteManyReadQueue<std::string>* dirs = nullptr;
    void* reserved = nullptr;  // not read
    // The two values the listing gives for each file the callback takes.
    std::list<uint64_t>* entry_values_1 = nullptr;
    std::list<uint64_t>* entry_values_2 = nullptr;
  };

  // The callback answer for a file whose state is not clear: counted, not
  // queued.
  static constexpr NimbErr kScanStatusNotClear = static_cast<NimbErr>(1);
  // The receive time-out of one listing page of a walk.
  static constexpr int32_t kScanListTimeoutMs = 600000;
  // How long a walk goes on locating a directory that cannot be reached.
  static constexpr uint32_t kScanLocateRetryMs = 60000;

  // Failed attempts after which Locate gives up on unreachable services.
  static constexpr int kLocateAttempts = 15;
  // Longest pause between two attempts, in seconds.
  static constexpr uint32_t kLocateMaxPauseSecs = 5;

  // `cache_capacity` >= 1, 1 <= `evict_batch` <= `cache_capacity`,
  // `list_page_size` >= 1; other values throw InvalidConfigException (the
  // builder passes them as constants, so a wrong one is the builder's bug).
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

  // The modes of the directories and files that the facade creates.
  static constexpr int32_t kDirMode = 040755;
  static constexpr int32_t kFileMode = 0100644;

  // Creates the directory `path` (named by its last component) in `parent`,
  // which `parent_mds` owns; `extra_id` (when not 0) and `link_id` (when
  // not 0) go with the request, and so does a MKDIR file event for `path`.
  // When the service answered, `out` receives the entry it reports (with
  // AlreadyExist, the entry that holds the name), else it stays as it was.
  NimbErr CreateDir(uint32_t parent_mds, const EntryInfo* parent, std::string path, EntryInfo& out,
                    uint32_t extra_id, uint32_t link_id);
  // Creates the file `name` in `dir` with `dir`'s stripe pattern and the
  // object-store record `key`, `link_id`, `size` and `etag`; `async_load`,
  // `preload` and a non-empty `path` are options for the service.
  // AlreadyExist when the name exists.
  NimbErr CreateFile(DirInfo& dir, std::string name, std::string key, uint32_t link_id,
                     int64_t size, std::string etag, bool async_load, bool preload,
                     std::string path);
  // The cached record of the directory `path`, created in `parent` (owned
  // by `parent_mds`) when it does not exist and `parent` is given with an
  // owner. With `use_cache` a cached record is returned at once. The
  // creation of one path is serialised by the path's lock, so that threads
  // creating files in one directory create and look it up once. A name
  // taken by a file gives AlreadyExist; a project over its inode quota
  // gives QuotaExceeded. The record is empty unless the result is OK.
  std::pair<NimbErr, std::shared_ptr<DirInfo>> CreateAndCacheDir(
      const EntryInfo* parent, uint32_t parent_mds, std::string path, bool use_cache,
      uint64_t project_id, uint32_t extra_id, uint32_t link_id);
  // Removes the empty directories from `path` upwards, never `stop_dir`
  // nor a top-level one, nor anything when `path` is not below `stop_dir`.
  // A directory that is already gone counts as removed; the first one that
  // still holds entries ends it (NotEmpty).
  NimbErr UnlinkDir(std::string stop_dir, std::string path);
  // Whether `path` names an entry below the directory `dir`, both taken in
  // their normalised form (Path): "/l/a" and "/l//a/" are below "/l/",
  // "/lx/a" and "/l" are not.
  static bool IsBelow(std::string const& dir, std::string const& path);
  // Unlinks the file `path`, with an UNLINK file event when `with_event`; a
  // missing file counts as unlinked.
  NimbErr UnlinkFile(std::string path, bool with_event);
  // Has the service drop the local data of the file `path`; a missing file
  // counts as done.
  NimbErr DropFileData(std::string path);
  // OK when no one uses the file `path`; DontExist when it is missing.
  NimbErr CheckFileUnused(std::string path);

  // Whether the directory `dir` lists no entry. A failed listing counts as
  // not empty.
  bool CheckPathIsEmpty(DirInfo& dir);

  // Walks the directory `args.path` and, depth first in the order listed,
  // every directory below it. Each page of entries is asked with
  // `list_page_size` entries; each file (entry types 2 to 7) goes to
  // `on_file`, whose answer OK queues and counts it, kScanStatusNotClear
  // counts it and Ignore passes it over. The files a page queued go to
  // `out.files` as one batch; subdirectories go to `out.dirs` (see
  // ScanDirArgs::queue_leaf_dirs). Unless `args.cold` has all bits set, a
  // full file queue ends the walk of the current directory with OK. Returns
  // Interrupted when `keep_running` is false at an entry, a lookup or
  // listing error of `args.path`, else OK; failures below `args.path` are
  // only logged.
  NimbErr ScanDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& keep_running,
                  std::function<NimbErr(std::string&)> on_file);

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
  // Sleeps between lookup attempts (Locate's, and ScanDir's after a lookup
  // that could not reach the services), in seconds; tests replace it.
  std::function<void(uint32_t)> pause;
  // Milliseconds of the coarse monotonic clock; tests replace it.
  std::function<uint64_t()> now_ms;

 private:
  bool Stopping() const;
  // Splits `path` at its last "/" into a directory, which it locates into
  // `dir`, and the `name` in it. A path without "/" names an entry of the
  // root.
  NimbErr LocateParent(std::string const& path, DirInfo& dir, std::string& name);
  // Sends the bucket-link file operation `op` for the file `name` to the
  // owner of its directory `dir`; the service's result.
  NimbErr SendFileOp(DirInfo& dir, std::string name, uint32_t op);
};
