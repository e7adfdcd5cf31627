// s3link::BucketLinkChunkOpWork: one chunk's part of a per-file operation, run
// by a worker of the run's pool (WorkerControl): it sends its chunk request
// to the storage service of the chunk's target (an OSD, or the current master
// of a mirror or standby group), writes the answer into the caller's answer
// slot and counts itself done in the caller's completion record.
// ChunkOpCompletion is that record, one per OperateFileChunks call, on the
// caller's stack: the caller waits on it until every work it sent is done.
//
// The work owns its request and a copy of the cluster map; the completion
// record and the answer slot belong to the caller, which keeps them until
// every work has signalled. Each work writes only its own slot, before it
// signals, so the caller reads the slots without a lock once `done` has
// reached the number it sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/cluster_map.h"
#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/work.h"
#include "net/rpc_timeout_cfg.h"
#include "s3link/msgs/bucket_link_chunk_op_msg.h"
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"

namespace s3link {

struct ChunkOpCompletion {
  // Blocks until `n` works have signalled. There is no time limit: every
  // work signals once, whatever its exchange gave.
  void WaitFor(uint32_t n) NIMB_EXCLUDES(mutex);
  // Counts one finished work and wakes the waiters.
  void Signal() NIMB_EXCLUDES(mutex);

  Mutex mutex;
  CondVar cond;
  uint32_t done NIMB_GUARDED_BY(mutex) = 0;
};

class BucketLinkChunkOpWork : public Work {
 public:
  // The chunk request routes to its `osd` as a mirror-group id when the
  // request says `mirrored`, else as a standby-group id when `standby`,
  // else as an OSD id, through the storage side of `cluster_map`.
  BucketLinkChunkOpWork(ChunkOpCompletion& completion, std::unique_ptr<BucketLinkChunkOpMsg> msg,
                        bool standby, BucketLinkChunkOpRespMsg* answer_slot, ClusterMap cluster_map,
                        RpcTimeoutCfg timeout);

  // Sends the request and waits for the chunk's answer (2188); a failed
  // exchange leaves its error in the slot's `err`. Signals the completion
  // record in every case. The worker's buffers are not used.
  void Process(char* in, unsigned int in_len, char* out, unsigned int out_len) override;

 private:
  ChunkOpCompletion& completion_;
  std::unique_ptr<BucketLinkChunkOpMsg> msg_;
  bool standby_;
  BucketLinkChunkOpRespMsg* answer_slot_;
  ClusterMap cluster_map_;
  RpcTimeoutCfg timeout_;
};

}  // namespace s3link
