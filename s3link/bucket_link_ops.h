// s3link::BucketLinkOps: the link-level interface of a node. It creates,
// lists, reads, changes and deletes bucket links in the cluster (each change
// a BucketLinkOpMsg to the master management service), sets the linked
// directory's entry and tiering setting on the metadata services, holds the
// flags of the run in progress, and turns a per-file operation into one
// chunk operation per storage target, sent by a pool of workers.
//
// The link operations run on the caller's thread. `keep_running` and
// `run_result` are shared with the threads of a run; any number of stage
// threads may call OperateFileChunks at once while the worker pool runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "cluster/cluster_map.h"
#include "foundation/nimb_err.h"
#include "fsclient/dfs.h"
#include "net/rpc_timeout_cfg.h"
#include "s3link/bucket_link.h"
#include "s3link/importing_failing_objects.h"

class Node;
class PThread;
class S3Store;
class AwsS3ClientPool;
namespace tiering {
class S3IO;
}

namespace s3link {

class WorkerControl;
struct BucketLinkFileOp;

// What an export run covers: the whole link, or (`single_file`) the one
// file `path`, without the upload when `skip_upload` is set; the link's
// ownership, state and history are checked and moved only with
// `update_state`.
struct BucketLinkExportHint {
  bool single_file = false;
  bool skip_upload = false;
  bool update_state = true;
  std::string path;
};

class BucketLinkOps {
 public:
  BucketLinkOps(std::shared_ptr<DFS> dfs, Node* local_node, S3Store* s3_store,
                AwsS3ClientPool* client_pool, ClusterMap cluster_map);
  ~BucketLinkOps();
  BucketLinkOps(BucketLinkOps const&) = delete;
  BucketLinkOps& operator=(BucketLinkOps const&) = delete;

  // Run flags.
  void Reset();
  void SetStopRunning();
  void SetRuntimeErr(NimbErr err);
  bool KeepRunning() const;

  // Link operations. CreateLink sets `id` to the new link's id (0 unless
  // the result is OK).
  NimbErr CreateLink(BucketLink& link, uint32_t& id);
  NimbErr DeleteLink(BucketLink& link, bool option);
  NimbErr ListLinks(std::map<uint32_t, BucketLink>& links);
  NimbErr StatLink(BucketLink& link);
  NimbErr CleanLink(BucketLink& link);
  NimbErr UpdateLink(BucketLink& link, BucketLinkOp op, bool force);
  NimbErr UpdateStateToFailed(BucketLink& link);
  NimbErr SubscribeLink(BucketLink& link, bool option);
  NimbErr UnSubscribeLink(BucketLink& link);
  NimbErr HistoryLink(BucketLink& link, std::deque<LinkHistory>& history, bool option);
  NimbErr SetStripSize(BucketLink& link);
  // The administrator's operations on one link (admin_link.cpp).
  NimbErr AdminLink(BucketLink& link, BucketLinkAdminOp& op);

  // Chunk operations: one chunk message per stripe target, sent by the
  // workers of `worker_control`, answers folded into `op` and `info`.
  void OperateFileChunks(BucketLink const& link, DFS::FileInfo& info, BucketLinkFileOp& op,
                         bool option);
  // Replaces `worker_control` with a new pool of `n` workers, not started.
  NimbErr CreateWorkerList(uint32_t n);

  // The most threads per stage that a link may ask for.
  static constexpr uint32_t kMaxRunThreads = 1024;
  // The threads per stage of a run of `link` in `n`: its `threads`, or the
  // number of online CPUs when that is 0. A count above kMaxRunThreads is
  // logged and refused with InvalidArgument.
  NimbErr RunThreads(BucketLink const& link, uint32_t& n) const;
  // Starts one thread of a run, through `start_thread` when it is set. A
  // thread that cannot be started is logged and gives InternalError.
  NimbErr StartRunThread(PThread& thread);
  // Replaces PThread::Start for the threads of a run; tests make it throw.
  std::function<void(PThread&)> start_thread;
  // Stops the `what` run of link `link_id`, some of whose threads could not
  // be started (`err`): logs it, clears the keep-running flag so that the
  // started stages leave at their next test, and raises each of
  // `queues_stopped` so that no producer waits on a queue nobody reads.
  void StopPartlyStartedRun(char const* what, NimbErr err, uint32_t link_id,
                            std::initializer_list<std::atomic<bool>*> queues_stopped);

  std::atomic<bool> keep_running{true};
  std::atomic<uint32_t> run_result{0};  // a NimbErr
  std::shared_ptr<DFS> dfs;
  Node* local_node = nullptr;  // not owned
  S3Store* s3_store = nullptr;
  AwsS3ClientPool* client_pool = nullptr;
  std::shared_ptr<tiering::S3IO> s3io;  // the object I/O of the current run
  std::shared_ptr<WorkerControl> worker_control;
  ClusterMap cluster_map;

  // ---- Per-file import and export (bucket_link_file_ops.cpp) ----
  // `path` is the file's full path, `info` its facts as DFS::FillFileInfo
  // filled them.

  // Whether a file's chunks are all exported, as CheckFileExported finds.
  struct FileExportedCheck {
    bool failed = false;    // a chunk could not be asked
    bool exported = false;  // every chunk answered that it is exported
  };

  // Loads the file's data from the bucket into its chunks.
  NimbErr ImportFile(BucketLink const& link, std::string const& path, DFS::FileInfo& info);
  // OK: the file belongs to the export; Ignore: it does not; InternalError
  // (1): its chunks are clean, so there is nothing to export; another error
  // when the chunks could not be asked or the scope is unknown.
  NimbErr IsInExportScope(BucketLink const& link, std::string const& path, DFS::FileInfo& info);
  NimbErr NeedDoUpload(BucketLink const& link, std::string const& path, DFS::FileInfo& info);
  // Uploads the file under its object key after checking the bucket's
  // object; on OK `new_etag` and `new_key` are what the file records next
  // (empty for what it keeps). A failed check of the bucket sets the link's
  // `export_err`.
  NimbErr ExportFile(BucketLink& link, std::string const& path, DFS::FileInfo& info,
                     std::string& new_etag, std::string& new_key);
  // OK when the object may be written: none exists, the ETag check is off,
  // or its ETag is the recorded one; InternalError (1) when the bucket could
  // not be asked; RemoteChanged otherwise.
  NimbErr CheckS3FileChanged(DFS::FileInfo& info, std::string const& key,
                             ExportConfig::ETagScope etag_scope);
  // The file as a multipart upload, one part per chunk, uploaded by the
  // chunks' storage services; at most kMaxUploadParts parts.
  NimbErr UploadObjectByMultipart(BucketLink const& link, DFS::FileInfo& info,
                                  std::string const& key, std::string& new_etag,
                                  std::string& new_key);
  // An empty file as one PUT of an empty body.
  NimbErr UploadZeroObjDirectly(BucketLink const& link, DFS::FileInfo& info, std::string const& key,
                                std::string& new_etag, std::string& new_key);
  // 0: the object under `key` replaces the file's own object; 1: same
  // bucket, another key; 2: another bucket.
  uint32_t GetExportType(BucketLink const& link, std::string const& key, DFS::FileInfo& info);
  FileExportedCheck CheckFileExported(BucketLink const& link, std::string const& path,
                                      DFS::FileInfo& info);
  // Marks the file's chunks as needing no upload (`flag` set) or not.
  NimbErr SetFileDontUpload(BucketLink const& link, std::string const& path, DFS::FileInfo& info,
                            bool flag);

  // ---- Export run (export_link.cpp, exporting_control.cpp) ----

  // Exports the link's files (or the hint's one file) to the export bucket
  // on the calling thread. A whole-link run moves the link to Exporting and
  // then to Exported, or to ExportFailed when it was stopped or a file's
  // bucket could not be checked. A single-file run changes no state and
  // returns the file's own failure.
  NimbErr ExportLink(BucketLink& link, BucketLinkExportHint const& hint, bool force);

  // The pause of the export run's stages between two attempts, in
  // milliseconds; tests replace it.
  std::function<void(uint32_t)> export_pause;
  // How often a link-key request to one metadata group is sent before the
  // run gives it up and fails.
  int link_kv_attempts = 16;
  // The pause between two such requests, in milliseconds.
  uint32_t link_kv_pause_ms = 1000;

  static constexpr uint64_t kMaxUploadParts = 10000;
  // Export types (GetExportType).
  static constexpr uint32_t kExportSameKey = 0;
  static constexpr uint32_t kExportOtherKey = 1;
  static constexpr uint32_t kExportOtherBucket = 2;

  // ---- Import run (import_link.cpp, importing_*.cpp) ----

  // Runs one whole import of `link` from its import bucket into its
  // directory on the calling thread and returns when it has ended. `force`
  // lets a link that is already Importing be imported again.
  NimbErr ImportLink(BucketLink& link, bool force);

  // Sleeps between the import run's retries, in seconds; tests replace it.
  std::function<void(uint32_t)> import_pause;
  // The clock of an import run's start, which also stamps the failures the
  // node remembers, in milliseconds since the Unix epoch; tests replace it
  // (empty: this node's clock).
  std::function<int64_t()> import_clock;
  // What this node remembers, per link and across its import runs, of the
  // objects that keep failing.
  std::shared_ptr<importing::FailingObjectsByLink> failing_objects =
      std::make_shared<importing::FailingObjectsByLink>();
  // Seconds between two progress reports and two state readings of an
  // import or export run; tests shorten it.
  int report_interval = 5;

  // The receive time-out of each chunk request; with all bits set a chunk
  // request waits for its answer without a limit.
  RpcTimeoutCfg chunk_op_timeout{static_cast<int32_t>(0xFFFFFFFFu), true, false};
};

}  // namespace s3link
