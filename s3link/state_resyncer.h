// s3link::StateResyncer: the companion thread of an import or export run
// that reads the cluster's links every `interval` seconds and stops the run
// (BucketLinkOps::SetStopRunning) when the run's link is no longer listed
// or is being deleted. It keeps running until `finished` is set or it is
// asked to terminate.
//
// The run controller owns the resyncer, the record and the link operations;
// it sets `finished` after the stages and the reporter have been joined and
// then joins the resyncer. SelfTerminate() ends the thread at once.
#pragma once

#include <atomic>

#include "foundation/pthread.h"
#include "s3link/bucket_link.h"

namespace s3link {

class BucketLinkOps;

class StateResyncer : public PThread {
 public:
  StateResyncer(BucketLinkOps* ops, BucketLink* link, int interval);
  ~StateResyncer() override = default;

  void Run() override;

  BucketLinkOps* ops;  // not owned
  BucketLink* link;    // not owned: the run's record
  int interval;        // seconds between two readings
  std::atomic<bool> finished{false};

 private:
  void RunLoop();
};

}  // namespace s3link
