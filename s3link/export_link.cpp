/*
 * Runs one export of a link on the calling thread, from the checks to the final state. ExportLink
 * resolves the bucket configuration and thread count, lets BeginExport save the Exporting state if
 * the hint asks for it, and then prepares the object I/O and worker list that exporting::Control
 * relies on. Control's Start and Join bracket the threaded part. Afterwards the outcome is judged
 * in a fixed order: a failed start, a stopped run, a recorded export error, then success.
 */
#include <chrono>
#include <memory>

#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "net/node.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/exporting_control.h"
#include "tiering/s3_io.h"
#include "tiering/s3_store.h"

namespace s3link {

namespace {

constexpr BucketLinkOp kUpdateState{BucketLinkOp::UpdateLink, BucketLinkOp::State};
constexpr BucketLinkOp kUpdateHistory{BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate};

// Checks that this node may run the link and moves it to Exporting with a
// new history record.
NimbErr BeginExport(BucketLinkOps& ops, BucketLink& link, bool force) {
  // 0 stands for "no local node", and such a caller is refused for an agent-owned link.
  const uint32_t me = ops.local_node != nullptr ? ops.local_node->num_id : 0;
  if (link.owned_by_agent) {
    if (me == 0) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Export failed as link is owned by agent link={}",
               link.ToStr());
      return NimbErr::InternalError;
    }
    // Agent 0 means that no agent is set, so any node passes: with agent 4, node 5 is refused and
    // node 4 goes on.
    if (link.agent != 0 && link.agent != me) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Export failed as link is owned by agent={} me={} link={}",
               link.agent, me, link.ToStr());
      return NimbErr::InternalError;
    }
  }
  if (link.state.code == BucketLinkState::Exporting) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Export an exporting link={}", link.ToStr());
  }
  if (!link.state.ChangeTo(BucketLinkState::Exporting, false, force)) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Its invalid to export in state={} link={}",
             link.state.ToStr(), link.ToStr());
    return NimbErr::NotSupported;
  }
  link.history.Init();
  link.history.state.code = BucketLinkState::Exporting;
  link.history.agent = link.agent;
  // The state goes first; if it cannot be saved, the history record is not sent.
  NimbErr err = ops.UpdateLink(link, kUpdateState, force);
  if (err != NimbErr::OK) return err;
  return ops.UpdateLink(link, kUpdateHistory, false);
}

}  // namespace

NimbErr BucketLinkOps::ExportLink(BucketLink& link, BucketLinkExportHint const& hint, bool force) {
  S3BucketCfg cfg;
  if (s3_store != nullptr) cfg = s3_store->GetS3BucketCfg(link.export_cfg.bucket_id);
  // Without a store `cfg` keeps its default, so id 0 covers both a missing store and a missing
  // configuration.
  if (cfg.id == 0) return NimbErr::InternalError;
  uint32_t n = 0;
  NimbErr err = RunThreads(link, n);
  if (err != NimbErr::OK) return err;

  if (hint.update_state) {
    err = BeginExport(*this, link, force);
    if (err != NimbErr::OK) return err;
  }

  s3io = tiering::CreateS3IO(cfg.type, client_pool);
  s3io->bucket_cfg = cfg;

  // Control::Start starts the workers through worker_control, so their list has to exist before
  // it.
  err = CreateWorkerList(n);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to create export worker list");
    return err;
  }

  auto control = std::make_shared<exporting::Control>(this, &link, hint, static_cast<int>(n));
  control->Start();
  control->Join();
  // Both results live in the control and are copied out before it is released.
  const NimbErr file_result = control->FileResult();
  const NimbErr start_err = control->start_err;
  control.reset();

  // A run whose threads could not all start was stopped by its controller.
  if (start_err != NimbErr::OK) {
    if (!hint.update_state) return start_err;
    err = UpdateStateToFailed(link);
    return err != NimbErr::OK ? err : start_err;
  }
  if (!KeepRunning()) {
    err = UpdateStateToFailed(link);
    return err != NimbErr::OK ? err : NimbErr::Interrupted;
  }
  // SetExportErr keeps the first error of the run here as a number; 0 means none.
  if (link.export_err != 0) {
    err = UpdateStateToFailed(link);
    return err != NimbErr::OK ? err : static_cast<NimbErr>(link.export_err);
  }
  if (!hint.update_state) {
    // The caller of a single-file export learns what happened to its file.
    return hint.single_file ? file_result : NimbErr::OK;
  }
  link.state.ChangeTo(BucketLinkState::Exported, false, false);
  link.history.state.code = BucketLinkState::Exported;
  link.history.end_time = StringTk::ToStr(std::chrono::system_clock::now());
  err = UpdateLink(link, kUpdateState, false);
  if (err != NimbErr::OK) return err;
  return UpdateLink(link, kUpdateHistory, false);
}

}  // namespace s3link
