// The import run of a bucket link: the checks that this node may run the
// link, the state and history updates around the run, the object I/O of the
// import bucket, the run's controller, and the final figures, including the
// filter time from which the next run imports.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "foundation/time.h"
#include "net/node.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/importing_control.h"
#include "s3link/worker_control.h"
#include "tiering/s3_io.h"
#include "tiering/s3_store.h"

namespace s3link {

namespace {

constexpr BucketLinkOp kUpdateState{BucketLinkOp::UpdateLink, BucketLinkOp::State};
constexpr BucketLinkOp kUpdateHistory{BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate};
constexpr BucketLinkOp kUpdateConfig{BucketLinkOp::UpdateLink, BucketLinkOp::Config};

// Objects modified this long before the end of a run are listed again by
// the next one, so that none written while the run listed is missed.
constexpr uint64_t kFilterMarginMs = 60000;

// `t` less `by`, floored at 0.
uint64_t Back(uint64_t t, uint64_t by) { return t < by ? 0 : t - by; }

// The latest filter time a run that started at `clock_ms` leaves: this
// node's clock less the margin.
uint64_t LatestFilterTime(int64_t clock_ms) {
  return Back(static_cast<uint64_t>(std::max<int64_t>(clock_ms, 0)), kFilterMarginMs);
}

// The filter time of the next run: the newest modification time seen, less
// the run's duration and the margin, floored at 0, and never past the
// latest. An object dated ahead of the clock (a store whose clock ran
// ahead) would otherwise move it past every object written afterwards with
// the true time.
uint64_t NextFilterTime(uint64_t current, uint64_t elapsed_ms, int64_t run_start_ms) {
  return std::min(Back(current, elapsed_ms + kFilterMarginMs), LatestFilterTime(run_start_ms));
}

// Clears `import_all` in the kept record of `link` and in `link`. The
// configuration update carries every setting, and an administrator may
// have changed any of them in the kept record since the run read its copy:
// they are taken from the kept record as it is now. A record that cannot
// be read is left as it is, still asking for every object.
NimbErr ClearImportAll(BucketLinkOps& ops, BucketLink& link) {
  BucketLink kept;
  kept.id = link.id;
  const NimbErr err = ops.StatLink(kept);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn,
             "Failed to read the link record, import_all stays set err={} link={}", err, link.id);
    return err;
  }
  link.Update(kept, kUpdateConfig);
  link.import_cfg.import_all = false;
  return ops.UpdateLink(link, kUpdateConfig, false);
}

}  // namespace

NimbErr BucketLinkOps::ImportLink(BucketLink& link, bool force) {
  S3BucketCfg cfg;
  if (s3_store != nullptr) cfg = s3_store->GetS3BucketCfg(link.import_cfg.bucket_id);
  if (cfg.id == 0) return NimbErr::InternalError;
  uint32_t threads = 0;
  NimbErr err = RunThreads(link, threads);
  if (err != NimbErr::OK) return err;

  const uint32_t me = local_node != nullptr ? local_node->num_id : 0;
  if (link.owned_by_agent) {
    if (me == 0) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to import as link is owned by agent. link={}",
               link.ToStr());
      return NimbErr::PermissionDenied;
    }
    if (link.agent != 0 && link.agent != me) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Import failed as link is owned by agent={} me={} link={}",
               link.agent, me, link.ToStr());
      return NimbErr::InternalError;
    }
  }
  if (link.state.code == BucketLinkState::Importing) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Import an importing link={}", link.ToStr());
  }
  if (!link.state.ChangeTo(BucketLinkState::Importing, false, force)) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Its invalid to import in state={} link={}",
             link.state.ToStr(), link.ToStr());
    return NimbErr::NotSupported;
  }
  err = UpdateLink(link, kUpdateState, force);
  if (err != NimbErr::OK) return err;
  link.history.Init();
  {
    // The error of an earlier run is no part of this one.
    BucketLink::WriteGuard guard(link);
    link.import_err = 0;
  }
  link.history.state.code = BucketLinkState::Importing;
  link.history.agent = link.agent;
  err = UpdateLink(link, kUpdateHistory, false);
  if (err != NimbErr::OK) return err;

  err = CreateWorkerList(threads);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to create import worker list");
    return err;
  }

  const uint64_t old_filter_time = link.import_filter_time;
  NimbErr started = NimbErr::OK;
  // What the run listed but did not import (nothing without a run), with
  // what this node remembers of the link's objects that keep failing.
  const int64_t run_start_ms = importing::RunClockMs(this);
  auto missed =
      std::make_shared<importing::MissedObjects>(run_start_ms, failing_objects->Of(link.id));
  if (old_filter_time > LatestFilterTime(run_start_ms)) {
    // No run's end left this filter time (a record of an older rule, or of
    // a node whose clock ran ahead): objects written since with the true
    // time are older than it, and nothing tells which of them came in. This
    // run lists every object; a failed one leaves the kept time, so that
    // the next does the same.
    NIMB_LOG(LogTopic::s3, kLogWarn,
             "Filter time ahead of this node's clock, every object is listed filter_time={} "
             "clock={} link={}",
             old_filter_time, run_start_ms, link.id);
    BucketLink::WriteGuard guard(link);
    link.import_filter_time = 0;
  }
  Time timer;
  if (link.import_cfg.scope != ImportScope::None) {
    s3io = tiering::CreateS3IO(cfg.type, client_pool);
    s3io->bucket_cfg = cfg;
    NIMB_LOG(LogTopic::s3, kLogInfo, "Start importing with multi threads. threads={}", threads);
    auto control =
        std::make_shared<importing::Control>(this, &link, s3io, static_cast<int>(threads), missed);
    started = control->Start();
    control->Join();
    control.reset();
  }

  // A failed run keeps its filter time: what it did not import is listed
  // again by the next run.
  auto fail = [this, &link, old_filter_time](NimbErr otherwise) {
    link.import_filter_time = old_filter_time;
    const NimbErr r = UpdateStateToFailed(link);
    return r != NimbErr::OK ? r : otherwise;
  };
  // A run whose threads could not all start was stopped by its controller.
  if (started != NimbErr::OK) return fail(started);
  if (!KeepRunning()) return fail(NimbErr::Interrupted);
  if (importing::AppStopping(this)) return fail(NimbErr::Abort);
  if (link.import_err != 0) return fail(static_cast<NimbErr>(link.import_err));

  worker_control.reset();
  link.state.ChangeTo(BucketLinkState::Imported, false, false);
  LinkHistory& h = link.history;
  h.state.code = BucketLinkState::Imported;
  h.failed = h.total - h.skipped - h.succeeded;
  if (link.import_cfg.preload == PreloadMode::MetaData) h.data_failed = h.total - h.data_succeeded;
  h.end_time = StringTk::ToStr(std::chrono::system_clock::now());

  const uint32_t elapsed_ms = timer.ElapsedMS();
  // The next run lists again every object that this one did not import,
  // but those that failed for too long.
  missed->Settle();
  link.import_filter_time =
      missed->Cap(NextFilterTime(link.import_filter_time, elapsed_ms, run_start_ms));
  if (missed->Any()) {
    NIMB_LOG(
        LogTopic::s3, kLogWarn,
        "Objects not imported are listed again from filter_time={} count={} link={} first=[{}]",
        link.import_filter_time, missed->Count(), link.id, missed->FirstKeys());
  }
  if (missed->LeftOutCount() != 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn,
             "Objects that failed for over a day in {} runs or more are left out, set import_all "
             "to import them count={} link={} first=[{}]",
             importing::FailingObjects::kRunsLeftOut, missed->LeftOutCount(), link.id,
             missed->FirstLeftOut());
  }
  err = UpdateLink(link, kUpdateState, false);
  NIMB_LOG(LogTopic::s3, kLogInfo, "Import finished elapsed_time_ms={} link={}", elapsed_ms,
           link.ToStr());
  if (err != NimbErr::OK) return err;
  // The history update moves the kept filter time; until it has, the kept
  // record must still ask for every object, or what a run of every object
  // missed below the old filter time would never be listed again.
  err = UpdateLink(link, kUpdateHistory, false);
  if (err != NimbErr::OK) return err;
  // From now on the capped filter time brings back what this run missed.
  if (link.import_cfg.import_all) {
    err = ClearImportAll(*this, link);
    if (err != NimbErr::OK) return err;
  }
  return static_cast<NimbErr>(run_result.load());
}

}  // namespace s3link
