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
#include <map>
#include <memory>

#include "cluster/cluster_map.h"
#include "foundation/nimb_err.h"
#include "fsclient/dfs.h"
#include "s3link/bucket_link.h"

class Node;
class S3Store;
class AwsS3ClientPool;
namespace tiering {
class S3IO;
}

namespace s3link {

class WorkerControl;
struct BucketLinkFileOp;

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

  std::atomic<bool> keep_running{true};
  std::atomic<uint32_t> run_result{0};  // a NimbErr
  std::shared_ptr<DFS> dfs;
  Node* local_node = nullptr;  // not owned
  S3Store* s3_store = nullptr;
  AwsS3ClientPool* client_pool = nullptr;
  std::shared_ptr<tiering::S3IO> s3io;  // the object I/O of the current run
  std::shared_ptr<WorkerControl> worker_control;
  ClusterMap cluster_map;
};

}  // namespace s3link
