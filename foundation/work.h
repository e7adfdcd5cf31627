// Work items and what surrounds them: the per-key statistics a work and its
// worker collect, the WorkInfo record in which a running work shows what it
// does, the Work base with its DummyWork, and the work containers.
//
// Ownership: a producer creates a work with new and hands it to a queue; the
// queue (through its containers) owns it until a worker fetches it; the
// worker then owns it and deletes it after Process(). A container deletes the
// works still in it when it is destroyed. A WorkInfo is created by its worker
// and shared with the work it runs; the application's work-info list holds
// only weak references to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/time.h"

class NetMessage;

// Counters of one cidr key.
struct HighResolutionStats {
  uint32_t busy_workers = 0;
  uint64_t bytes_written = 0;  // printed as BytesWrittenPerSec
  uint64_t bytes_read = 0;     // printed as BytesReadPerSec
  uint64_t extra_1 = 0;        // summed like the byte counters, never printed
  uint64_t extra_2 = 0;
  uint32_t work_requests = 0;
};

// Counters by cidr key, in the byte order of the key text.
using HighResolutionCidrStatsMap = std::map<std::string, HighResolutionStats>;

// Adds the four 64-bit counters and the work request count of `from` to
// `into`; the busy worker count is left alone.
void AddCidrCounters(HighResolutionStats& into, const HighResolutionStats& from);

// Adds the four 64-bit counters and the work request count of every entry of
// `from` to the entry of `into` with the same key (created zeroed when
// missing). Busy worker counts are never merged; `from` is unchanged.
void MergeCidrStats(HighResolutionCidrStatsMap& into, const HighResolutionCidrStatsMap& from);

// What one worker is doing. The texts, the message pointer and the start time
// change only under the record's mutex, which readers take as well (through
// the operations below); `started` is an atomic stored through SetStarted().
// `queue_id` and `worker_name` are fixed before the record is shared.
class WorkInfo {
 public:
  // A copy of the record, taken under its mutex.
  struct View {
    uint16_t queue_id = 0;
    NetMessage* msg = nullptr;  // only compared, never followed
    std::string worker_name;
    std::string op_type;
    std::string details;
    timespec start_time{};
  };

  WorkInfo() = default;
  WorkInfo(uint16_t queue, std::string name) : queue_id(queue), worker_name(std::move(name)) {}
  WorkInfo(const WorkInfo&) = delete;
  WorkInfo& operator=(const WorkInfo&) = delete;

  // Stores the started flag as a full barrier: a sequentially consistent
  // read-modify-write, which orders everything before and after it.
  void SetStarted(bool value) { started.exchange(value, std::memory_order_seq_cst); }

  // Shows `op` and `text` as the running work's name and details, and
  // starts the clock unless a work is already shown as started.
  void ShowWork(std::string op, std::string text) NIMB_EXCLUDES(mutex_);
  // Shows `op` and `message` as what the work does; starts the clock as
  // ShowWork does.
  void ShowOp(const std::string& op, NetMessage* message) NIMB_EXCLUDES(mutex_);
  // Drops the message pointer.
  void ClearMsg() NIMB_EXCLUDES(mutex_);
  // Microseconds since the start time.
  uint32_t ElapsedMicro() const NIMB_EXCLUDES(mutex_);
  // The record's fields; with a message set, `details` is what
  // `msg_details` gives for it, called while the mutex is held (so the
  // message cannot go away meanwhile).
  View Read(const std::function<std::string(NetMessage&)>& msg_details) const NIMB_EXCLUDES(mutex_);

  uint16_t queue_id = 0;
  NetMessage* msg NIMB_GUARDED_BY(mutex_) = nullptr;  // not owned; null when none
  std::string worker_name;
  // the running work's class name, or what ShowOp gave
  std::string op_type NIMB_GUARDED_BY(mutex_);
  std::string details NIMB_GUARDED_BY(mutex_);  // the running work's ToStr()
  TimeFine start_time NIMB_GUARDED_BY(mutex_);
  std::atomic<bool> started{false};

 private:
  // Starts the clock unless a work is shown as started already.
  void StartUnlocked() NIMB_REQUIRES(mutex_);

  mutable Mutex mutex_;
};

// Base of every work item.
class Work {
 public:
  Work();
  virtual ~Work();

  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Does the work with the worker's two buffers (either may be null with
  // length 0 when the worker has none).
  virtual void Process(char* in, unsigned int in_len, char* out, unsigned int out_len) = 0;
  // The cidr key the work counts under; the base gives one process-wide
  // empty text.
  virtual const std::string& GetCidr();
  // True for a delay imposed by an oplog resynchronisation.
  virtual bool IsDelayFromResyncOplog();
  // True when the work may be served in place of such a delay.
  virtual bool CanSkipResyncOplogDelay();
  // Publishes the work's class name and details into `info`, starts its
  // clock unless a work is already shown as started, and keeps `info`.
  virtual void SetWorkInfo(std::shared_ptr<WorkInfo>& info);
  // With a WorkInfo: shows `op` and `msg` as what the work does.
  virtual void SetOpType(const std::string& op, NetMessage* msg);
  // With a WorkInfo: drops the message pointer from it.
  virtual void SetInfoMsgNull();
  // The dynamic type's run-time name without a leading '*' and leading
  // digits ("DummyWork"); "-" when nothing is left.
  virtual std::string ClassName() const;
  virtual std::string ToStr() const;

  // Statistics of the work itself; the worker merges them after Process().
  HighResolutionCidrStatsMap stats;
  // Set by the worker before Process(), for Process() to use.
  uint64_t queued_us = 0;
  uint64_t queue_threshold_ms = 500;
  uint64_t calc_threshold_ms = 1500;
  std::shared_ptr<WorkInfo> work_info;
  // When the work was made; its queue time counts from here.
  TimeFine create_time;
  // When false, the queue-time and slow-work log lines skip this work.
  bool timing = true;
};

// A work that does nothing; wakes a worker that is to stop.
class DummyWork : public Work {
 public:
  void Process(char*, unsigned int, char*, unsigned int) override {}
};

// One list of works.
class AbstractWorkContainer {
 public:
  virtual ~AbstractWorkContainer() = default;
  // Removes and returns the first work; the caller tests IsEmpty() first.
  virtual Work* GetAndPopNextWork() = 0;
  // The first work, or null when the list is empty.
  virtual Work* PeekWork() = 0;
  // `arg` comes unchanged from the queue's add operation.
  virtual void AddWork(Work* work, unsigned int arg) = 0;
  virtual size_t GetSize() = 0;
  virtual bool IsEmpty() = 0;
  virtual std::string StatsToStr() const = 0;
};

// A FIFO list of works; owns the works it holds. A deque keeps the works
// in blocks, so that adding and taking one allocates no list node.
class ListWorkContainer : public AbstractWorkContainer {
 public:
  ListWorkContainer() = default;

  Work* GetAndPopNextWork() override;
  Work* PeekWork() override;
  // Appends at the end; `arg` is not used.
  void AddWork(Work* work, unsigned int arg) override;
  size_t GetSize() override { return works_.size(); }
  bool IsEmpty() override { return works_.empty(); }
  // "QueueType=ListWorkContainer\nQueueLen=<n>\n"
  std::string StatsToStr() const override;

 private:
  std::deque<std::unique_ptr<Work>> works_;
};

// A worker's own list of works, served before the shared lists. Owned by its
// worker and touched only by the worker's thread; deletes the works still in
// it when destroyed.
class PersonalWorkQueue {
 public:
  PersonalWorkQueue() = default;

  PersonalWorkQueue(const PersonalWorkQueue&) = delete;
  PersonalWorkQueue& operator=(const PersonalWorkQueue&) = delete;

  void AddWork(Work* work) { works_.emplace_back(work); }
  bool IsEmpty() const { return works_.empty(); }
  size_t GetSize() const { return works_.size(); }
  // Removes and returns the first work; the caller tests IsEmpty() first.
  Work* GetAndPopNextWork();

 private:
  std::list<std::unique_ptr<Work>> works_;
};

// The part of a work queue that components which only hand works over see.
class TCPServerWorkQueue {
 public:
  virtual ~TCPServerWorkQueue() = default;
  // Both take ownership of the work; producers pass 4294967295 as `arg`.
  virtual void AddDirectWork(Work* work, unsigned int arg) = 0;
  virtual void AddIndirectWork(Work* work, unsigned int arg) = 0;
};
