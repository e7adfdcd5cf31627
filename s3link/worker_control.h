// s3link::WorkerControl: the pool of worker threads that send a run's chunk
// requests to the storage services: one work queue and its workers
// ("s3link1", "s3link2", ...), each serving only the queue's direct works
// with 1 MiB buffers. A run creates the pool (BucketLinkOps::CreateWorkerList),
// starts it when its stages start and stops it after they end; the link
// operations hold it through a std::shared_ptr. The pool owns its queue and
// its workers.
//
// FillWorkerList, StartWorkers and StopWorkers are called by the run's
// controlling thread only; works may be added to `queue` from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "foundation/nimb_err.h"

class MultiWorkQueue;
class PThread;
class Worker;

namespace s3link {

class WorkerControl {
 public:
  static constexpr uint64_t kWorkerBufLen = 1048576;

  // A pool with a new queue (null when it could not be made) and no workers.
  WorkerControl();
  // Stops workers that still run, then releases them and the queue.
  ~WorkerControl();
  WorkerControl(WorkerControl const&) = delete;
  WorkerControl& operator=(WorkerControl const&) = delete;

  // Adds `n` workers of `queue`, not started, named "s3link" followed by
  // their 1-based index.
  void FillWorkerList(uint32_t n);
  // Starts every worker in list order, each through `start` when given;
  // stops at the first start that fails and returns its error (StopWorkers
  // then stops the workers that did start).
  NimbErr StartWorkers(std::function<NimbErr(PThread&)> const& start = nullptr);
  // Asks every worker to stop, wakes each with one DummyWork and joins
  // those that were started.
  void StopWorkers();

  std::unique_ptr<MultiWorkQueue> queue;
  std::list<std::shared_ptr<Worker>> workers;
};

}  // namespace s3link
