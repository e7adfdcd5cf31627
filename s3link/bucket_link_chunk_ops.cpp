// The chunk operations of the link operations: a per-file operation becomes
// one chunk request per storage target, sent by the workers of the run's
// pool; the answers are folded into the file operation and the file's facts.
#include <memory>
#include <new>
#include <vector>

#include "cluster/stripe_pattern.h"
#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "s3link/bucket_link_chunk_op_work.h"
#include "s3link/bucket_link_file_op.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/worker_control.h"
#include "workqueue/multi_work_queue.h"

namespace s3link {

namespace {

constexpr unsigned int kAnyValue = 0xFFFFFFFFu;

// The header feature flags of a chunk request of `op`.
uint16_t ChunkFeatureFlags(FileOpCode op, uint64_t project_id, bool option) {
  // The project flag goes only with preloads and uploads: a preload with project 9 gives 0x1 | 0x4
  // = 0x5, while a dirty check with a project gives 0.
  const uint16_t with_project = project_id != 0 ? BucketLinkChunkOpMsg::kFeatureProjectId : 0;
  switch (op) {
    case FileOpCode::Preload:
      return BucketLinkChunkOpMsg::kFeaturePreload | with_project;
    case FileOpCode::UploadPart:
      return BucketLinkChunkOpMsg::kFeatureUploadPart | with_project;
    case FileOpCode::SetDontUpload:
      return option ? BucketLinkChunkOpMsg::kFeatureDontUpload : 0;
    default:
      return 0;
  }
}

}  // namespace

// The pool is stored only once its workers are filled in; without a queue the call fails and the
// previous pool stays in place.
NimbErr BucketLinkOps::CreateWorkerList(uint32_t n) {
  auto pool = std::make_shared<WorkerControl>();
  if (pool->queue == nullptr) return NimbErr::InternalError;
  pool->FillWorkerList(n);
  worker_control = std::move(pool);
  return NimbErr::OK;
}

// Sends the chunk requests in parallel, waits for all of them, then folds the answers in chunk
// order, so the result does not depend on which target answers first.
void BucketLinkOps::OperateFileChunks(BucketLink const& link, DFS::FileInfo& info,
                                      BucketLinkFileOp& op, bool option) {
  // This copy keeps the pool alive until the call ends, even if CreateWorkerList puts another in
  // its place meanwhile.
  std::shared_ptr<WorkerControl> pool = worker_control;
  if (info.pattern == nullptr || pool == nullptr || pool->queue == nullptr) {
    Assert(false, "chunk operation without a stripe pattern or workers");
    op.err = NimbErr::InternalError;
    return;
  }
  StripePattern const& pattern = *info.pattern;
  const uint64_t chunk_size = pattern.chunk_size;
  std::vector<uint16_t> const osds = pattern.ImmutableStripeOsds();
  const uint32_t n = static_cast<uint32_t>(osds.size());
  const bool mirrored = pattern.type == static_cast<uint32_t>(StripePatternType::Mirror);
  const bool standby = pattern.type == static_cast<uint32_t>(StripePatternType::Standby);

  // The works hold pointers into these two, so once one is queued the function must not return
  // before WaitFor.
  ChunkOpCompletion completion;
  std::unique_ptr<BucketLinkChunkOpRespMsg[]> answers(new BucketLinkChunkOpRespMsg[n]);
  uint32_t sent = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // With size 2000 and chunks of 1000, offsets 0, 1000 and 2000 are asked and 3000 ends the
    // loop; an empty file still asks chunk 0.
    const uint64_t offset = i * chunk_size;
    // Only chunks that begin within the file (one that begins at its end
    // included); a preload asks every target.
    if (op.op != FileOpCode::Preload && static_cast<uint64_t>(info.size) < offset) break;
    // Must be set before s3_info is copied into the message; afterwards the caller's info keeps
    // the offset of the last chunk asked.
    info.s3_info.s3_offset = static_cast<int64_t>(offset);
    auto msg = std::make_unique<BucketLinkChunkOpMsg>();
    msg->op = static_cast<uint32_t>(op.op);
    msg->s3i = info.s3_info;
    msg->mirrored = mirrored;
    // The full number of targets, as in part_count, even when the loop ends early and fewer are
    // asked.
    msg->stripe_width = n;
    msg->fsize = static_cast<uint64_t>(info.size);
    msg->osd = osds[i];
    msg->eid = info.entry.entry_id;
    msg->aux_1 = info.aux_1;
    msg->peid = info.peid;
    msg->upload = op.upload_id;
    msg->put_bid = link.export_cfg.bucket_id;
    msg->partno = i;
    msg->part_count = static_cast<uint16_t>(n);
    msg->key = op.key;
    msg->project_id = info.project_id;
    msg->msgFeatureFlags = ChunkFeatureFlags(op.op, info.project_id, option);
    pool->queue->AddDirectWork(
        new BucketLinkChunkOpWork(completion, std::move(msg), standby, &answers[i], cluster_map,
                                  chunk_op_timeout),
        kAnyValue);
    ++sent;
  }
  // Waits for the number sent, not n: chunks past the end of the file have no work to signal for
  // them.
  completion.WaitFor(sent);

  // Cleared whatever the operation, so one other than a preload leaves 0.
  info.hot_size = 0;
  // Stays true only if no answer stopped the fold. Mirror groups with 20 and 10 hot bytes give 30,
  // doubled to 60; if the second fails, the 20 stays undoubled.
  bool folded_all = true;
  for (uint32_t i = 0; i < sent; ++i) {
    BucketLinkChunkOpRespMsg const& a = answers[i];
    if (a.err != 0) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to operate chunk op={} osd={} err={}",
               static_cast<uint32_t>(op.op), osds[i], a.RpcResult());
      op.err = a.RpcResult();
      folded_all = false;
      break;
    }
    // One dirty chunk settles the question; an error in a later chunk is then not looked at.
    if (op.op == FileOpCode::CheckDirty && a.answer == 1) {
      op.any_dirty = true;
      folded_all = false;
      break;
    }
    if (op.op == FileOpCode::Preload) {
      info.hot_size += static_cast<int64_t>(a.hot_size);
      NIMB_LOG(LogTopic::s3, kLogDbg, "Get chunk hot size after preload osd_id={} hot_size={}",
               osds[i], a.hot_size);
    }
    // The fold only ever clears all_exported, so the operation must come in with it true.
    if (op.op == FileOpCode::CheckExported && a.answer != 1) {
      op.all_exported = false;
      folded_all = false;
      break;
    }
    // Appended in chunk order to what op already holds. If the second of three uploads fails, the
    // first one's parts remain and the third's are dropped, although that request ran.
    op.parts.insert(op.parts.end(), a.parts.begin(), a.parts.end());
  }
  // The mirror copy holds as much again.
  if (folded_all && info.entry.IsMirrored()) info.hot_size *= 2;
}

}  // namespace s3link
