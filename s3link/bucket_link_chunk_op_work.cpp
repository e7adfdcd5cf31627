/*
 * Carries one chunk request from a pool worker to its storage target and reports to the caller
 * blocked in WaitFor. Process picks the routing, makes the exchange and fills the answer slot; the
 * signal comes last, from a guard's destructor. That order matters: the count, changed and read
 * under one mutex, is what makes the slot's contents visible to the waiting thread.
 */
#include "s3link/bucket_link_chunk_op_work.h"

#include <utility>

#include "cluster/pool_store.h"
#include "cluster/routed_msg_lib_executor.h"
#include "foundation/logger.h"
#include "net/req_resp_args.h"

namespace s3link {

void ChunkOpCompletion::WaitFor(uint32_t n) {
  MutexLock lock(mutex);
  while (done < n) cond.Wait(lock);
}

void ChunkOpCompletion::Signal() {
  // The wake-up goes out with the mutex held, so the waiter cannot see the last count, return and
  // end the record on its stack before NotifyAll is through.
  MutexLock lock(mutex);
  ++done;
  cond.NotifyAll();
}

BucketLinkChunkOpWork::BucketLinkChunkOpWork(ChunkOpCompletion& completion,
                                             std::unique_ptr<BucketLinkChunkOpMsg> msg,
                                             bool standby, BucketLinkChunkOpRespMsg* answer_slot,
                                             ClusterMap cluster_map, RpcTimeoutCfg timeout)
    : completion_(completion),
      msg_(std::move(msg)),
      standby_(standby),
      answer_slot_(answer_slot),
      cluster_map_(cluster_map),
      timeout_(timeout) {}

void BucketLinkChunkOpWork::Process(char*, unsigned int, char*, unsigned int) {
  // The caller waits until every work has signalled: signal on every way
  // out, an escaping exception included.
  struct SignalOnExit {
    ChunkOpCompletion& completion;
    ~SignalOnExit() { completion.Signal(); }
  } signal{completion_};

  NIMB_LOG(LogTopic::s3, kLogDbg, "Run link chunk op work msg={}", msg_->ToStr());
  ReqRespOsd target;
  target.osd_id = msg_->osd;
  target.osd_mapper = cluster_map_.osd_map;
  target.node_store = cluster_map_.oss_nodes;
  // At most one group mapper is set; with both flags given, mirrored wins.
  if (msg_->mirrored) {
    target.mirror_mapper = cluster_map_.oss_groups;
  } else if (standby_ && cluster_map_.pools != nullptr) {
    target.standby_mapper = cluster_map_.pools->standby_mapper;
  }
  ReqRespArgs args(nullptr, msg_.get(), BucketLinkChunkOpRespMsg::kType, timeout_);
  NimbErr r = MsgLib::executor_->SendReqToOsd(&target, &args);
  auto* resp = r == NimbErr::OK ? args.reply.As<BucketLinkChunkOpRespMsg>() : nullptr;
  // A reply that is not of the expected type becomes an error here, because past the next check
  // resp is used without a null test.
  if (r == NimbErr::OK && resp == nullptr) r = NimbErr::InternalError;
  if (r != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to rpc msg={} err={}", msg_->ToStr(), r);
    answer_slot_->err = static_cast<uint32_t>(r);
    return;
  }
  // Only logged: the service's own error and message are copied below like a good answer.
  if (resp->err != 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to linkio msg={} err={}", msg_->ToStr(),
             resp->RpcResult());
  }
  answer_slot_->answer = resp->answer;
  answer_slot_->err = resp->err;
  answer_slot_->msg = resp->msg;
  answer_slot_->parts = resp->parts;
  answer_slot_->hot_size = resp->hot_size;
  // The received answer and its buffer go with `args`.
}

}  // namespace s3link
