// Works for the work-queue tests: a work that records what it did into a
// shared journal, with a settable cidr key, resync-delay flags and statistics,
// and a gate that holds a work inside Process() until the test opens it.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/pthread.h"
#include "foundation/work.h"

namespace work_test {

// What the works did, in the order they ran.
struct Journal {
  struct Entry {
    std::string tag;
    std::string thread;
    char* in;
    unsigned int in_len;
    char* out;
    unsigned int out_len;
    uint64_t queue_threshold_ms;
    uint64_t calc_threshold_ms;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  int deleted = 0;

  std::vector<std::string> Tags() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> tags;
    for (auto& e : entries) tags.push_back(e.tag);
    return tags;
  }
};

// A latch a work waits on inside Process().
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  bool entered_ = false;
};

class TagWork : public Work {
 public:
  TagWork(Journal* journal, std::string tag, std::string cidr = "")
      : journal_(journal), tag_(std::move(tag)), cidr_(std::move(cidr)) {}
  ~TagWork() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->deleted;
  }

  void Process(char* in, unsigned int in_len, char* out, unsigned int out_len) override {
    if (gate != nullptr) gate->Wait();
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->entries.push_back({tag_, PThread::GetCurrentThreadName(), in, in_len, out, out_len,
                                 queue_threshold_ms, calc_threshold_ms});
    if (bytes_read != 0) stats[cidr_].bytes_read += bytes_read;
  }
  const std::string& GetCidr() override { return cidr_.empty() ? Work::GetCidr() : cidr_; }
  bool IsDelayFromResyncOplog() override { return delay; }
  bool CanSkipResyncOplogDelay() override { return can_skip; }
  std::string ToStr() const override { return "tag=" + tag_; }

  bool delay = false;
  bool can_skip = false;
  uint64_t bytes_read = 0;  // added to the work's own statistics
  Gate* gate = nullptr;

 private:
  Journal* journal_;
  std::string tag_;
  std::string cidr_;
};

// A FIFO container that can be made to break the queue's counts: once
// `fault` is set it either reports itself empty while it holds works
// (kLosesWorks) or hands out null works (kYieldsNull). It owns the works it
// holds.
class FaultyContainer : public AbstractWorkContainer {
 public:
  enum class Fault { kNone, kLosesWorks, kYieldsNull };

  Work* GetAndPopNextWork() override {
    if (fault == Fault::kYieldsNull) return nullptr;
    return list_.GetAndPopNextWork();
  }
  Work* PeekWork() override { return IsEmpty() ? nullptr : list_.PeekWork(); }
  void AddWork(Work* work, unsigned int arg) override { list_.AddWork(work, arg); }
  size_t GetSize() override { return IsEmpty() ? 0 : list_.GetSize(); }
  bool IsEmpty() override { return fault == Fault::kLosesWorks || list_.IsEmpty(); }
  std::string StatsToStr() const override { return list_.StatsToStr(); }

  Fault fault = Fault::kNone;

 private:
  ListWorkContainer list_;
};

}  // namespace work_test
