// Worker: the thread that serves a MultiWorkQueue. It repeatedly fetches a
// work, runs its Process() with two private page-aligned buffers and deletes
// it. While a work runs, the worker's WorkInfo shows what it does (the
// application's work-info list holds a weak reference to it); after each work
// the worker hands the queue the work's per-key statistics at its next fetch,
// and logs works that waited or ran long.
//
// The owner creates the worker (and may change the buffer lengths before
// starting it), starts it with Start(), stops it with SelfTerminate() followed
// by one DummyWork per worker added as a direct work, joins and deletes it.
// The worker owns its buffers, its personal list and the work it is running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/malloc_buf.h"
#include "foundation/pthread.h"
#include "foundation/work.h"

class MultiWorkQueue;

// A page-aligned buffer of `len` bytes (release it with free()); null for 0
// or a failed allocation.
char* AllocPageAligned(uint64_t len);

// Which lists a worker serves.
enum class QueueWorkType : unsigned int {
  Direct = 0,  // direct works only
  All = 1,     // direct and indirect works in strict turn
};

class Worker : public PThread {
 public:
  static constexpr uint64_t kDefaultBufLen = 4194304;  // 4 MiB

  // Does not start the thread.
  Worker(std::string name, MultiWorkQueue* queue, QueueWorkType type);
  ~Worker() override;

  // A work type other than Direct or All ends the thread at once with a
  // ModuleInitException handed to the application.
  void Run() override;
  // Allocates both buffers, page-aligned; a length of 0, or a failed
  // allocation (logged), leaves a buffer null.
  void InitBuffers();
  // The fetch-process loop; returns once a stop is requested.
  void RunLoop();

  // Works handed to this worker alone, served before the shared lists. Only
  // the worker's own thread may touch it once the thread runs.
  PersonalWorkQueue* personal_queue() { return personal_.get(); }
  // The record of what the worker does; empty until the thread runs.
  std::shared_ptr<WorkInfo> work_info() const { return work_info_; }

  // Writes the slow-work line of a work that waited `queued_us` and ran
  // `compute_us`: at INFO when the total exceeds 2 s, else at CTX.
  static void LogWorkTimes(uint32_t queued_us, uint32_t compute_us);

  // Buffer lengths; may be changed before the thread is started.
  uint64_t bufin_len = kDefaultBufLen;
  uint64_t bufout_len = kDefaultBufLen;

 private:
  // Writes the line for a work that waited `queued_us` and ran since the
  // WorkInfo's start time.
  void LogSlowWork(uint32_t queued_us);

  MallocBuf bufin_;
  MallocBuf bufout_;
  MultiWorkQueue* queue_;
  QueueWorkType type_;
  std::unique_ptr<PersonalWorkQueue> personal_;
  std::shared_ptr<WorkInfo> work_info_;
  HighResolutionCidrStatsMap stats_;
};
