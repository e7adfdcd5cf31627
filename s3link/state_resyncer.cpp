/*
 * Polls the cluster's link list on a thread of its own. Run logs around RunLoop, whose rounds wait
 * first and then look for a reason to end before they ask the cluster. The run is stopped through
 * the shared BucketLinkOps, while `finished` ends only this thread, at the end of the current
 * wait.
 */
#include "s3link/state_resyncer.h"

#include <map>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "s3link/bucket_link_ops.h"

namespace s3link {

StateResyncer::StateResyncer(BucketLinkOps* ops, BucketLink* link, int interval)
    : PThread("s3link_state_resyncer"), ops(ops), link(link), interval(interval) {}

void StateResyncer::Run() {
  GuardedRun([this] {
    // The record's counters move under its lock: the texts come from copies.
    NIMB_LOG(LogTopic::s3, kLogInfo, "Start resync link state interval={} link={}", interval,
             BucketLink(*link).ToStr());
    RunLoop();
    NIMB_LOG(LogTopic::s3, kLogInfo, "Stopped resync interval={} link={}", interval,
             BucketLink(*link).ToStr());
  });
}

void StateResyncer::RunLoop() {
  for (;;) {
    if (WaitForSelfTerminateOrder(interval * 1000)) return;
    AbstractApp* app = ops->cluster_map.app;
    if (app == nullptr || app->GetSelfTerminate() || finished.load()) return;
    std::map<uint32_t, BucketLink> links;
    if (ops->ListLinks(links) != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to list links");
      // Skips the lookup: the map of a failed listing could lack the link, which would read as a
      // link that is gone and stop the run.
      continue;
    }
    // Deleted links are never listed.
    auto it = links.find(link->id);
    if (it == links.end() || it->second.state.code == BucketLinkState::Deleting) {
      // The loop goes on, so this is repeated at each later reading that finds the same.
      ops->SetStopRunning();
    }
  }
}

}  // namespace s3link
