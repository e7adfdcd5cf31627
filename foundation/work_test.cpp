/*
 * Checks the defaults and names of works, how they publish themselves into a WorkInfo, the merging
 * of counters, and who deletes a work held by a container. The tests run on one thread and read
 * the record's guarded fields directly, without its mutex. Ownership is observed through a counter
 * that goes up with each destruction, compared after the container has left its scope.
 */
#include "foundation/work.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Counts destructions, so tests can tell which works were deleted. At
// namespace scope, so its class name is the plain one.
class CountedWork : public Work {
 public:
  CountedWork(int* deleted, std::string details = "NoWorkDetails")
      : deleted_(deleted), details_(std::move(details)) {}
  ~CountedWork() override { ++*deleted_; }
  void Process(char*, unsigned int, char*, unsigned int) override {}
  std::string ToStr() const override { return details_; }

 private:
  // Not owned: the counter must outlive every work that points to it, so tests declare it before
  // the works and containers.
  int* deleted_;
  std::string details_;
};

namespace inner {
class ScopedWork : public Work {
 public:
  void Process(char*, unsigned int, char*, unsigned int) override {}
};
}  // namespace inner

namespace {

TEST(Work, DefaultsAndNames) {
  DummyWork d;
  EXPECT_EQ(d.ClassName(), "DummyWork");
  EXPECT_EQ(d.ToStr(), "NoWorkDetails");
  EXPECT_EQ(d.queued_us, 0u);
  EXPECT_EQ(d.queue_threshold_ms, 500u);
  EXPECT_EQ(d.calc_threshold_ms, 1500u);
  EXPECT_TRUE(d.timing);
  EXPECT_FALSE(d.work_info);
  EXPECT_TRUE(d.stats.empty());
  EXPECT_FALSE(d.IsDelayFromResyncOplog());
  EXPECT_FALSE(d.CanSkipResyncOplogDelay());

  // Every base work shares the one empty key.
  inner::ScopedWork s;
  EXPECT_EQ(d.GetCidr(), "");
  EXPECT_EQ(&d.GetCidr(), &s.GetCidr());
  // A class inside a namespace keeps its mangled form.
  EXPECT_EQ(s.ClassName(), "N5inner10ScopedWorkE");
}

TEST(Work, SetWorkInfoPublishesAndStartsOnce) {
  int deleted = 0;
  auto info = std::make_shared<WorkInfo>();
  CountedWork first(&deleted, "path=/a");
  first.SetWorkInfo(info);
  EXPECT_EQ(first.work_info, info);
  EXPECT_EQ(info->op_type, "CountedWork");
  EXPECT_EQ(info->details, "path=/a");
  EXPECT_TRUE(info->started.load());
  // A copy is needed here, since the record's own start time may change later and is compared with
  // this one.
  const TimeFine started_at = info->start_time;

  // While the record is shown as started its clock is not restarted.
  CountedWork second(&deleted, "path=/b");
  second.SetWorkInfo(info);
  EXPECT_EQ(info->details, "path=/b");
  EXPECT_TRUE(info->start_time == started_at);

  // Clearing the flag is what allows the next SetWorkInfo() to restart the clock. The inequality
  // below also relies on the clock having advanced since the first start.
  info->SetStarted(false);
  second.SetWorkInfo(info);
  EXPECT_FALSE(info->start_time == started_at);
}

TEST(Work, SetOpTypeAndMessagePointer) {
  DummyWork without_info;
  without_info.SetOpType("Op", nullptr);  // no record: nothing happens
  without_info.SetInfoMsgNull();

  auto info = std::make_shared<WorkInfo>();
  DummyWork w;
  w.work_info = info;
  auto* fake_msg = reinterpret_cast<NetMessage*>(&w);  // only the pointer is kept
  w.SetOpType("MkDir", fake_msg);
  EXPECT_EQ(info->op_type, "MkDir");
  EXPECT_EQ(info->msg, fake_msg);
  EXPECT_TRUE(info->started.load());
  // Only the pointer is dropped; the operation name stays until something else is shown.
  w.SetInfoMsgNull();
  EXPECT_EQ(info->msg, nullptr);
  EXPECT_EQ(info->op_type, "MkDir");
}

TEST(Work, MergeCidrStatsAddsCountersButNotBusyWorkers) {
  HighResolutionCidrStatsMap into;
  // The values follow the field order: busy workers, bytes written, bytes read, the two extras,
  // work requests.
  into["a"] = {5, 10, 20, 1, 2, 3};
  HighResolutionCidrStatsMap from;
  from["a"] = {7, 1, 2, 3, 4, 5};
  from["b"] = {9, 100, 200, 0, 0, 1};
  const HighResolutionCidrStatsMap from_copy = from;

  MergeCidrStats(into, from);
  struct Want {
    const char* key;
    uint32_t busy;
    uint64_t written, read, x1, x2;
    uint32_t reqs;
  };
  // For "a" the sums are 10 + 1, 20 + 2, 1 + 3, 2 + 4 and 3 + 5, with the busy count still 5. Key
  // "b" is new, so its busy count is 0 and not the 9 held by the source.
  const Want want[] = {{"a", 5, 11, 22, 4, 6, 8}, {"b", 0, 100, 200, 0, 0, 1}};
  ASSERT_EQ(into.size(), 2u);
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    const auto& s = into.at(w.key);
    EXPECT_EQ(s.busy_workers, w.busy);
    EXPECT_EQ(s.bytes_written, w.written);
    EXPECT_EQ(s.bytes_read, w.read);
    EXPECT_EQ(s.extra_1, w.x1);
    EXPECT_EQ(s.extra_2, w.x2);
    EXPECT_EQ(s.work_requests, w.reqs);
  }
  EXPECT_EQ(from.size(), from_copy.size());
  EXPECT_EQ(from.at("b").bytes_read, 200u);
}

TEST(WorkContainers, ListIsFifoAndDeletesLeftovers) {
  int deleted = 0;
  {
    // The inner scope destroys the list before the final count is checked.
    ListWorkContainer list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.PeekWork(), nullptr);
    EXPECT_EQ(list.StatsToStr(), "QueueType=ListWorkContainer\nQueueLen=0\n");
    Work* w[3];
    for (auto& p : w) {
      p = new CountedWork(&deleted);
      list.AddWork(p, 4294967295u);
    }
    EXPECT_EQ(list.GetSize(), 3u);
    EXPECT_EQ(list.StatsToStr(), "QueueType=ListWorkContainer\nQueueLen=3\n");
    EXPECT_EQ(list.PeekWork(), w[0]);
    Work* first = list.GetAndPopNextWork();
    EXPECT_EQ(first, w[0]);
    // A popped work belongs to the caller. This delete accounts for one of the three destructions,
    // and the list's destructor for the other two.
    delete first;
    EXPECT_EQ(list.PeekWork(), w[1]);
    EXPECT_EQ(list.GetSize(), 2u);
  }
  EXPECT_EQ(deleted, 3);
}

TEST(WorkContainers, PersonalQueueIsFifoAndDeletesLeftovers) {
  int deleted = 0;
  {
    PersonalWorkQueue q;
    EXPECT_TRUE(q.IsEmpty());
    Work* a = new CountedWork(&deleted);
    Work* b = new CountedWork(&deleted);
    q.AddWork(a);
    q.AddWork(b);
    EXPECT_EQ(q.GetSize(), 2u);
    // Taking the popped work into a unique_ptr deletes `a` at the end of the scope, while `b` is
    // left for the queue to delete. A count above 2 would mean that the queue had kept ownership
    // of `a`.
    std::unique_ptr<Work> got(q.GetAndPopNextWork());
    EXPECT_EQ(got.get(), a);
  }
  EXPECT_EQ(deleted, 2);
}

}  // namespace
