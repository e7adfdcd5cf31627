// s3link::Reporter: the companion thread of an import or export run that
// sends the run's progress to the cluster every `interval` seconds
// (UpdateLink.ImportProgress or UpdateLink.ExportProgress with the run's
// record) and one last report after the run's stages have ended. A cluster
// answer of InUse stops the run.
//
// The run controller owns the reporter, the record and the link operations,
// starts the thread after the stages, sets `finished` once they have been
// joined and then joins the reporter, which returns after at most one more
// interval, its last report carrying the final counters. SelfTerminate()
// ends the thread at once.
#pragma once

#include <atomic>

#include "foundation/pthread.h"
#include "s3link/bucket_link.h"

namespace s3link {

class BucketLinkOps;

class Reporter : public PThread {
 public:
  Reporter(BucketLinkOps* ops, BucketLink* link, BucketLinkOp op, int interval);
  ~Reporter() override = default;

  void Run() override;

  BucketLinkOps* ops;  // not owned
  BucketLink* link;    // not owned: the run's record
  BucketLinkOp op;     // the progress update sent
  int interval;        // seconds between reports
  std::atomic<bool> finished{false};

 private:
  void RunLoop();
};

}  // namespace s3link
