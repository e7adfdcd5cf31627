#include "s3link/reporter.h"

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "s3link/bucket_link_ops.h"

namespace s3link {

Reporter::Reporter(BucketLinkOps* ops, BucketLink* link, BucketLinkOp op, int interval)
    : PThread("s3link_report"), ops(ops), link(link), op(op), interval(interval) {}

void Reporter::Run() {
  GuardedRun([this] {
    // The record's counters move under its lock: the texts come from copies.
    NIMB_LOG(LogTopic::s3, kLogInfo, "Start reporter interval={} link={}", interval,
             BucketLink(*link).ToStr());
    RunLoop();
    NIMB_LOG(LogTopic::s3, kLogInfo, "Stopped reporter interval={} link={}", interval,
             BucketLink(*link).ToStr());
  });
}

void Reporter::RunLoop() {
  for (;;) {
    if (WaitForSelfTerminateOrder(interval * 1000)) return;
    AbstractApp* app = ops->cluster_map.app;
    if (app == nullptr || app->GetSelfTerminate()) return;
    // Read before the record is copied into the report: when the stages
    // had ended by then, this report carries the final counters and is the
    // last; when they end later, one more report follows.
    const bool last = finished.load();
    // Only InUse matters: any other failure waits for the next report.
    if (ops->UpdateLink(*link, op, false) == NimbErr::InUse) {
      ops->SetStopRunning();
      return;
    }
    if (last) return;
  }
}

}  // namespace s3link
