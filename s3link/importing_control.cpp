/*
 * Runs one bucket import as a pipeline of threads joined by two bounded queues. Listed objects
 * flow through `objects` to the creators, which hand paths through `paths` to the preloaders; the
 * counter, reporter and resyncer work alongside. The constructor only builds the stages, so
 * Start() must follow, and Join() must be called even when Start() fails. The small helpers at the
 * top give the stages one shared test for stopping, and a clock and pause that can be replaced.
 */
#include "s3link/importing_control.h"

#include <chrono>
#include <thread>
#include <utility>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "fsclient/dfs.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/importing_file_stages.h"
#include "s3link/importing_listing.h"
#include "s3link/reporter.h"
#include "s3link/state_resyncer.h"
#include "s3link/worker_control.h"

namespace s3link::importing {

// A missing application object counts as stopping, so callers need no null check of their own.
bool AppStopping(BucketLinkOps const* ops) {
  AbstractApp* app = ops->cluster_map.app;
  return app == nullptr || app->GetSelfTerminate();
}

bool StageMayGoOn(BucketLinkOps const* ops) { return !AppStopping(ops) && ops->KeepRunning(); }

std::string LinkText(BucketLink const& link) { return BucketLink(link).ToStr(); }

// Wall-clock time, so it can jump when the system clock is adjusted; the cast drops the fraction,
// turning 1999 microseconds into 1 ms.
int64_t ClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t RunClockMs(BucketLinkOps const* ops) {
  return ops->import_clock ? ops->import_clock() : ClockMs();
}

void Pause(BucketLinkOps const* ops, uint32_t secs) {
  if (ops->import_pause) {
    ops->import_pause(secs);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

Control::Control(BucketLinkOps* ops, BucketLink* link, std::shared_ptr<tiering::S3IO> s3io,
                 int threads, std::shared_ptr<MissedObjects> run_missed)
    : ops(ops), link(link), missed(std::move(run_missed)) {
  // Each run starts with no cached directory.
  ops->dfs->ClearDirCache();
  counter = std::make_unique<ObjectsCounter>(ops, s3io, link);
  lister = std::make_unique<ObjectsLister>(ops, s3io, link, &objects, missed);
  reporter = std::make_unique<Reporter>(
      ops, link, BucketLinkOp{BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress},
      ops->report_interval);
  resyncer = std::make_unique<StateResyncer>(ops, link, ops->report_interval);
  {
    // Both counters are reset together under the write lock, before any stage of this run is
    // started.
    BucketLink::WriteGuard guard(*link);
    link->import_created = 0;
    link->import_preloaded = 0;
  }
  // `threads` sizes each group separately: 4 gives 4 creators and 4 preloaders, 8 threads in
  // total.
  for (int i = 0; i < threads; ++i) {
    creators.push_back(
        std::make_unique<FileCreator>(i, ops, s3io, ops->dfs, link, &objects, &paths, missed));
    preloaders.push_back(std::make_unique<FilePreloader>(i, ops, link, ops->dfs, &paths, missed));
  }
}

Control::~Control() = default;

NimbErr Control::Start() {
  auto start = [this](PThread& thread) { return ops->StartRunThread(thread); };
  start_err = ops->worker_control->StartWorkers(start);
  for (PThread* stage :
       {static_cast<PThread*>(counter.get()), static_cast<PThread*>(lister.get()),
        static_cast<PThread*>(reporter.get()), static_cast<PThread*>(resyncer.get())}) {
    // The first failure is kept: once `start_err` is set, no later stage is started and no later
    // result overwrites it.
    if (start_err == NimbErr::OK) start_err = start(*stage);
  }
  for (auto& creator : creators) {
    if (start_err != NimbErr::OK) break;
    // The creator is counted as a writer before its thread starts, so it cannot finish writing
    // before it has been counted.
    paths.nr_writers.fetch_add(1);
    start_err = start(*creator);
    // A creator that never ran never ends its writing.
    if (start_err != NimbErr::OK) paths.FinishWrite();
  }
  for (auto& preloader : preloaders) {
    if (start_err == NimbErr::OK) start_err = start(*preloader);
  }
  if (start_err != NimbErr::OK) {
    ops->StopPartlyStartedRun("import", start_err, link->id, {&objects.stopped, &paths.stopped});
  }
  return start_err;
}

NimbErr Control::Join() {
  // A thread that was not started is only marked joined.
  counter->Join();
  lister->Join();
  for (auto& creator : creators) creator->Join();
  for (auto& preloader : preloaders) preloader->Join();
  // Left behind by creators or preloaders that stopped (a quota): listed,
  // not imported, or created and not preloaded.
  while (objects.size() > 0) {
    // Creators and preloaders are already joined, so nothing refills or competes for either queue
    // while it is drained.
    for (tiering::ObjectMeta const& left : objects.Fetch(kQueueCapacity)) {
      missed->Add(left.key, left.last_modified_ms, "NotTaken");
    }
  }
  while (paths.size() > 0) {
    for (PreloadItem const& left : paths.Fetch(kQueueCapacity)) {
      missed->Add(left.key, left.last_modified_ms, "NotPreloaded");
    }
  }
  reporter->finished.store(true);
  reporter->Join();
  resyncer->finished.store(true);
  resyncer->Join();
  NIMB_LOG(LogTopic::s3, kLogInfo, "Stop the dynamic work after import");
  ops->worker_control->StopWorkers();
  // Objects added to `missed` do not change this result, so callers must check that record as
  // well.
  return start_err;
}

}  // namespace s3link::importing
