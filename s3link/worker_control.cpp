/*
 * Runs a set of threads over one shared queue: FillWorkerList makes them, StartWorkers starts
 * them, and StopWorkers ends and joins them. The workers hold a raw pointer to the queue, so the
 * destructor releases them before it.
 */
#include "s3link/worker_control.h"

#include <new>
#include <string>

#include "foundation/logger.h"
#include "foundation/work.h"
#include "workqueue/multi_work_queue.h"
#include "workqueue/worker.h"

namespace s3link {

namespace {

constexpr unsigned short kQueueId = 0;
constexpr unsigned short kQueuedTimeLogMs = 1000;
constexpr unsigned int kAnyValue = 0xFFFFFFFFu;

}  // namespace

WorkerControl::WorkerControl()
    : queue(new (std::nothrow) MultiWorkQueue(kQueueId, kQueuedTimeLogMs)) {}

WorkerControl::~WorkerControl() {
  // A started worker that was never joined still uses the queue: stop it
  // before the queue goes.
  for (auto const& w : workers) {
    if (w->GetID() != 0 && !w->IsJoined()) {
      StopWorkers();
      break;
    }
  }
  workers.clear();
  queue.reset();
}

void WorkerControl::FillWorkerList(uint32_t n) {
  // Numbering starts at 1 on each call, so a second call would repeat the names.
  for (uint32_t i = 1; i <= n; ++i) {
    auto worker =
        std::make_shared<Worker>("s3link" + std::to_string(i), queue.get(), QueueWorkType::Direct);
    worker->bufin_len = kWorkerBufLen;
    worker->bufout_len = kWorkerBufLen;
    workers.push_back(std::move(worker));
  }
}

NimbErr WorkerControl::StartWorkers(std::function<NimbErr(PThread&)> const& start) {
  NIMB_LOG(LogTopic::s3, kLogInfo, "Start dynamic workers. workers_size={}", workers.size());
  for (auto const& w : workers) {
    if (!start) {
      w->Start();
      continue;
    }
    const NimbErr err = start(*w);
    // Workers started before the failure keep running until StopWorkers or the destructor.
    if (err != NimbErr::OK) return err;
  }
  return NimbErr::OK;
}

void WorkerControl::StopWorkers() {
  NIMB_LOG(LogTopic::s3, kLogInfo, "Stop dynamic workers. workers_size={}", workers.size());
  // The stop request comes before the dummy works: a worker woken without it could go back to
  // waiting, and Join would not return.
  for (auto const& w : workers) w->SelfTerminate();
  if (queue != nullptr) {
    for (size_t i = 0; i < workers.size(); ++i) queue->AddDirectWork(new DummyWork(), kAnyValue);
  }
  for (auto const& w : workers) w->Join();
}

}  // namespace s3link
