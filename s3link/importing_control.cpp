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

bool AppStopping(BucketLinkOps const* ops) {
  AbstractApp* app = ops->cluster_map.app;
  return app == nullptr || app->GetSelfTerminate();
}

bool StageMayGoOn(BucketLinkOps const* ops) { return !AppStopping(ops) && ops->KeepRunning(); }

std::string LinkText(BucketLink const& link) { return BucketLink(link).ToStr(); }

void Pause(BucketLinkOps const* ops, uint32_t secs) {
  if (ops->import_pause) {
    ops->import_pause(secs);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

Control::Control(BucketLinkOps* ops, BucketLink* link, std::shared_ptr<tiering::S3IO> s3io,
                 int threads)
    : ops(ops), link(link) {
  // Each run starts with no cached directory.
  ops->dfs->ClearDirCache();
  counter = std::make_unique<ObjectsCounter>(ops, s3io, link);
  lister = std::make_unique<ObjectsLister>(ops, s3io, link, &objects);
  reporter = std::make_unique<Reporter>(
      ops, link, BucketLinkOp{BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress},
      ops->import_report_interval);
  resyncer = std::make_unique<StateResyncer>(ops, link, ops->import_report_interval);
  {
    BucketLink::WriteGuard guard(*link);
    link->import_created = 0;
    link->import_preloaded = 0;
  }
  for (int i = 0; i < threads; ++i) {
    creators.push_back(
        std::make_unique<FileCreator>(i, ops, s3io, ops->dfs, link, &objects, &paths));
    preloaders.push_back(std::make_unique<FilePreloader>(i, ops, link, ops->dfs, &paths));
  }
}

Control::~Control() = default;

NimbErr Control::Start() {
  ops->worker_control->StartWorkers();
  counter->Start();
  lister->Start();
  reporter->Start();
  resyncer->Start();
  for (auto& creator : creators) {
    paths.nr_writers.fetch_add(1);
    creator->Start();
  }
  for (auto& preloader : preloaders) preloader->Start();
  return NimbErr::OK;
}

NimbErr Control::Join() {
  counter->Join();
  lister->Join();
  for (auto& creator : creators) creator->Join();
  for (auto& preloader : preloaders) preloader->Join();
  reporter->finished.store(true);
  reporter->Join();
  resyncer->finished.store(true);
  // The resyncer only watches the link: it need not wait out its interval.
  resyncer->SelfTerminate();
  resyncer->Join();
  NIMB_LOG(LogTopic::s3, kLogInfo, "Stop the dynamic work after import");
  ops->worker_control->StopWorkers();
  return NimbErr::OK;
}

}  // namespace s3link::importing
