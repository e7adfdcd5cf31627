#include "workqueue/multi_work_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/common_config.h"
#include "foundation/exception.h"
#include "foundation/logger.h"
#include "msgs/op_code_kv.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "workqueue/work_queue_test_util.h"

namespace {

using testing::HasSubstr;
using work_test::Journal;
using work_test::TagWork;

constexpr unsigned int kArg = 4294967295u;

// A queue fetched from the test's own thread, with a test application that
// serves a configuration.
class MultiWorkQueueTest : public testing::Test {
 protected:
  MultiWorkQueueTest() : queue_(7, 10) {
    app_.config = &config_;
    app_.MakeCurrent();
    SetIgnoreResyncDelay(true);
  }

  void SetIgnoreResyncDelay(bool on) {
    config_.resync_oplog_delay_ignore_readonly_io.InitStr(on ? "true" : "false", true, nullptr);
  }

  TagWork* NewWork(const std::string& tag, const std::string& cidr = "") {
    return new TagWork(&journal_, tag, cidr);
  }

  // Fetches as a worker of the given kind would, and runs the work.
  std::string FetchAndRun(bool all) {
    std::unique_ptr<Work> w(all ? queue_.FetchWork(stats_, prev_key_, &personal_)
                                : queue_.FetchDirectWork(stats_, prev_key_, &personal_));
    stats_.clear();
    prev_key_ = w->GetCidr();
    w->Process(nullptr, 0, nullptr, 0);
    stats_[prev_key_].work_requests = 1;
    MergeCidrStats(stats_, w->stats);
    return journal_.entries.empty() ? "" : journal_.entries.back().tag;
  }

  std::string Keys() {
    std::string indirect, direct, keys;
    queue_.ConvertStatsToStr(indirect, direct, keys);
    return keys;
  }
  std::string ListTexts() {
    std::string indirect, direct, keys;
    queue_.ConvertStatsToStr(indirect, direct, keys);
    return indirect + "|" + direct;
  }

  ICommonConfig config_;
  TestApp app_;
  Journal journal_;
  MultiWorkQueue queue_;
  PersonalWorkQueue personal_;
  HighResolutionCidrStatsMap stats_;
  std::string prev_key_;
};

TEST_F(MultiWorkQueueTest, NewQueueStatsTexts) {
  EXPECT_EQ(queue_.queue_id(), 7);
  std::string indirect, direct, keys = "kept\n";
  queue_.ConvertStatsToStr(indirect, direct, keys);
  EXPECT_EQ(indirect, "QueueType=ListWorkContainer\nQueueLen=0\n");
  EXPECT_EQ(direct, "QueueType=ListWorkContainer\nQueueLen=0\n");
  EXPECT_EQ(keys, "kept\n");
  queue_.IncNumWorkers();
  EXPECT_EQ(Keys(),
            "* Cidr= BusyWorkers=1 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n");
}

TEST_F(MultiWorkQueueTest, AllFetchAlternatesIndirectFirst) {
  for (int i = 0; i < 3; ++i) {
    queue_.AddDirectWork(NewWork("D" + std::to_string(i)), kArg);
    queue_.AddIndirectWork(NewWork("I" + std::to_string(i)), kArg);
  }
  EXPECT_EQ(ListTexts(),
            "QueueType=ListWorkContainer\nQueueLen=3\n|QueueType=ListWorkContainer\nQueueLen=3\n");
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) order.push_back(FetchAndRun(true));
  EXPECT_EQ(order, (std::vector<std::string>{"I0", "D0", "I1", "D1", "I2", "D2"}));
}

TEST_F(MultiWorkQueueTest, AllFetchFallsBackToTheOtherList) {
  struct Case {
    std::vector<std::string> adds;  // "D.." direct, "I.." indirect
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"D0", "D1", "D2"}, {"D0", "D1", "D2"}},
      {{"I0", "I1"}, {"I0", "I1"}},
      {{"D0", "I0", "I1", "I2"}, {"I0", "D0", "I1", "I2"}},
  };
  for (const auto& c : cases) {
    MultiWorkQueue q(1, 10);
    for (const auto& t : c.adds) {
      if (t[0] == 'D') {
        q.AddDirectWork(NewWork(t), kArg);
      } else {
        q.AddIndirectWork(NewWork(t), kArg);
      }
    }
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::unique_ptr<Work> w(q.FetchWork(stats_, prev_key_, &personal_));
      got.push_back(static_cast<TagWork*>(w.get())->ToStr().substr(4));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MultiWorkQueueTest, DirectFetchIgnoresIndirectAndKeepsAlternation) {
  queue_.AddIndirectWork(NewWork("I0"), kArg);
  queue_.AddDirectWork(NewWork("D0"), kArg);
  queue_.AddDirectWork(NewWork("D1"), kArg);
  EXPECT_EQ(FetchAndRun(false), "D0");
  EXPECT_EQ(FetchAndRun(false), "D1");
  // The direct fetches did not move the alternation: indirect comes first.
  queue_.AddDirectWork(NewWork("D2"), kArg);
  EXPECT_EQ(FetchAndRun(true), "I0");
  EXPECT_EQ(FetchAndRun(true), "D2");
}

TEST_F(MultiWorkQueueTest, PersonalListServedFirst) {
  queue_.AddDirectWork(NewWork("shared-d"), kArg);
  queue_.AddIndirectWork(NewWork("shared-i"), kArg);
  personal_.AddWork(NewWork("own-1"));
  personal_.AddWork(NewWork("own-2"));
  EXPECT_EQ(FetchAndRun(false), "own-1");
  EXPECT_EQ(FetchAndRun(true), "own-2");
  EXPECT_EQ(FetchAndRun(true), "shared-i");
  EXPECT_EQ(FetchAndRun(false), "shared-d");
}

TEST_F(MultiWorkQueueTest, ResyncDelayReplacedBySkippableSharedWork) {
  struct Case {
    bool setting;
    bool delay;
    bool can_skip;
    bool all;
    std::string want_first;
    int want_deleted;  // works deleted by the fetch itself
  };
  const Case cases[] = {
      {true, true, true, false, "shared", 1},
      {true, true, true, true, "shared", 1},
      {false, true, true, false, "delay", 0},
      {false, true, true, true, "delay", 0},
      {true, true, false, false, "delay", 0},
      {true, false, true, true, "delay", 0},  // not a delay work
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting=" << c.setting << " delay=" << c.delay
                                    << " can_skip=" << c.can_skip << " all=" << c.all);
    SetIgnoreResyncDelay(c.setting);
    Journal journal;
    MultiWorkQueue q(1, 10);
    PersonalWorkQueue personal;
    auto* delay = new TagWork(&journal, "delay");
    delay->delay = c.delay;
    personal.AddWork(delay);
    auto* shared = new TagWork(&journal, "shared", "k-Invalid");
    shared->can_skip = c.can_skip;
    if (c.all) {
      q.AddIndirectWork(shared, kArg);
    } else {
      q.AddDirectWork(shared, kArg);
    }
    HighResolutionCidrStatsMap stats;
    std::unique_ptr<Work> w(c.all ? q.FetchWork(stats, "", &personal)
                                  : q.FetchDirectWork(stats, "", &personal));
    EXPECT_EQ(static_cast<TagWork*>(w.get())->ToStr(), "tag=" + c.want_first);
    EXPECT_EQ(journal.deleted, c.want_deleted);
    EXPECT_TRUE(personal.IsEmpty());
    // The pending count of the shared work's key follows where it went.
    const bool shared_taken = c.want_first == "shared";
    EXPECT_EQ(q.CanAddWork("k", 0), shared_taken);
    std::string indirect, direct, keys;
    q.ConvertStatsToStr(indirect, direct, keys);
    const std::string left = shared_taken ? "QueueLen=0" : "QueueLen=1";
    EXPECT_THAT(c.all ? indirect : direct, HasSubstr(left));
    EXPECT_THAT(
        keys, HasSubstr(shared_taken ? "* Cidr=k-Invalid BusyWorkers=1" : "* Cidr= BusyWorkers=1"));
  }
}

TEST_F(MultiWorkQueueTest, AdmissionByPendingAndBusyCounts) {
  LogCapture log(kLogCtx);
  const int type = 2045;
  const std::string name = OpCodeKV::toStr(type);
  ASSERT_EQ(name, "GetEntryInfo");
  const std::string key = "10.0.0.0/8-" + name;

  EXPECT_TRUE(queue_.CanAddWork("10.0.0.0/8", type));
  EXPECT_EQ(log.LinesWith("cidr=" + key + " nr_pending=0 nr_busy=0").size(), 1u);

  queue_.AddDirectWork(NewWork("a", key), kArg);
  EXPECT_FALSE(queue_.CanAddWork("10.0.0.0/8", type)) << "one pending work refuses";
  EXPECT_EQ(log.LinesWith("cidr=" + key + " nr_pending=1").size(), 1u);

  // Taken by a worker: one busy worker is accepted.
  std::unique_ptr<Work> first(queue_.FetchDirectWork(stats_, "", &personal_));
  EXPECT_TRUE(queue_.CanAddWork("10.0.0.0/8", type));
  EXPECT_EQ(log.LinesWith("cidr=" + key + " nr_pending=0 nr_busy=1").size(), 1u);

  // A second worker busy on the key: refused.
  queue_.AddDirectWork(NewWork("b", key), kArg);
  HighResolutionCidrStatsMap other_stats;
  PersonalWorkQueue other_personal;
  std::unique_ptr<Work> second(queue_.FetchDirectWork(other_stats, "", &other_personal));
  EXPECT_FALSE(queue_.CanAddWork("10.0.0.0/8", type));
  EXPECT_EQ(log.LinesWith("cidr=" + key + " nr_busy=2").size(), 1u);

  // The first worker's next fetch releases its busy mark.
  queue_.AddDirectWork(NewWork("c"), kArg);
  std::unique_ptr<Work> third(queue_.FetchDirectWork(stats_, key, &personal_));
  EXPECT_TRUE(queue_.CanAddWork("10.0.0.0/8", type));
  // Other keys are independent.
  EXPECT_TRUE(queue_.CanAddWork("10.0.0.0/9", type));
}

TEST_F(MultiWorkQueueTest, AdmissionKeyNamesTheMessageType) {
  struct Case {
    int type;
    std::string suffix;
  };
  const Case cases[] = {{2045, "GetEntryInfo"}, {1020, "Heartbeat"}, {64999, "64999"}, {-3, "-3"}};
  for (const auto& c : cases) {
    MultiWorkQueue q(1, 10);
    q.AddIndirectWork(NewWork("x", "net-" + c.suffix), kArg);
    EXPECT_FALSE(q.CanAddWork("net", c.type)) << c.type;
    EXPECT_TRUE(q.CanAddWork("other", c.type)) << c.type;
  }
}

TEST_F(MultiWorkQueueTest, StatisticsReachTheQueueAtTheNextFetch) {
  queue_.IncNumWorkers();
  auto* a = NewWork("a", "A");
  a->bytes_read = 100;
  queue_.AddDirectWork(a, kArg);
  queue_.AddDirectWork(NewWork("b", "B"), kArg);
  FetchAndRun(false);
  EXPECT_EQ(Keys(),
            "* Cidr= BusyWorkers=0 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n"
            "* Cidr=A BusyWorkers=1 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n");
  FetchAndRun(false);
  EXPECT_EQ(Keys(),
            "* Cidr= BusyWorkers=0 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n"
            "* Cidr=A BusyWorkers=0 WorkReqsPerSec=1 BytesReadPerSec=100 BytesWrittenPerSec=0\n"
            "* Cidr=B BusyWorkers=1 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n");
}

// Runs of one key and changes of key, through both fetches: after each
// fetch the worker is busy on the key it took and on no other, a key is
// pending exactly while works of it are queued, and every request is counted
// once under its own key at the fetch after it.
TEST_F(MultiWorkQueueTest, CountsFollowRunsAndChangesOfKey) {
  const int type = 2045;
  const std::string suffix = "-" + OpCodeKV::toStr(type);
  const std::string cidrs[] = {"a", "a", "b", "b", "a", "c"};
  std::map<std::string, int> queued;
  for (const auto& c : cidrs) {
    queue_.AddDirectWork(NewWork(c, c + suffix), kArg);
    ++queued[c];
  }
  std::map<std::string, int> done;
  for (size_t i = 0; i < std::size(cidrs); ++i) {
    EXPECT_EQ(FetchAndRun(i % 2 == 1), cidrs[i]) << i;
    --queued[cidrs[i]];
    std::string expected =
        "* Cidr= BusyWorkers=0 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n";
    for (const auto& [c, n] : queued) {
      EXPECT_EQ(queue_.CanAddWork(c, type), n == 0) << i << " " << c;
      if (done.count(c) == 0 && c != cidrs[i]) continue;  // no entry yet
      expected += "* Cidr=" + c + suffix + " BusyWorkers=" + (c == cidrs[i] ? "1" : "0") +
                  " WorkReqsPerSec=" + std::to_string(done[c]) +
                  " BytesReadPerSec=0 BytesWrittenPerSec=0\n";
    }
    EXPECT_EQ(Keys(), expected) << i;
    ++done[cidrs[i]];  // reaches the queue at the next fetch
  }
}

// The fetch line is CTX while a work waited within the queue's threshold
// and INFO beyond it; works without timing are not logged.
TEST_F(MultiWorkQueueTest, DirectFetchLogsQueueTime) {
  struct Case {
    unsigned short threshold_ms;
    const char* level;
  };
  for (Case const& c : {Case{60000, "[CTX]"}, Case{0, "[INFO]"}}) {
    SCOPED_TRACE(c.level);
    MultiWorkQueue queue(7, c.threshold_ms);
    LogCapture log(kLogCtx);
    auto* timed = NewWork("timed");
    queue.AddDirectWork(timed, kArg);
    auto* untimed = NewWork("untimed");
    untimed->timing = false;
    queue.AddDirectWork(untimed, kArg);
    queue.AddIndirectWork(NewWork("i"), kArg);
    // Queued a millisecond ago: the queue time is above the threshold of 0
    // without waiting for the clock, and far below the other one.
    timed->create_time.MoveBackMS(1);
    std::unique_ptr<Work> w1(queue.FetchDirectWork(stats_, "", &personal_));
    std::unique_ptr<Work> w2(queue.FetchDirectWork(stats_, "", &personal_));
    const auto lines = log.LinesWith("Get dwork=");
    ASSERT_EQ(lines.size(), 1u) << log.Contents();
    EXPECT_THAT(lines[0], testing::MatchesRegex(
                              ".*Get dwork=0x[0-9a-f]+ queued=[0-9.]+(us|ms|s) pending_works=2"));
    EXPECT_THAT(lines[0], testing::StartsWith(c.level));
  }
}

// Counts that say a work is queued while no list hands one out make the
// fetch throw instead of returning nothing.
TEST_F(MultiWorkQueueTest, FetchWorkThrowsWhenNoListHoldsTheCountedWork) {
  using Fault = work_test::FaultyContainer::Fault;
  for (Fault fault : {Fault::kLosesWorks, Fault::kYieldsNull}) {
    SCOPED_TRACE(static_cast<int>(fault));
    MultiWorkQueue queue(7, 10);
    auto* container = new work_test::FaultyContainer();
    container->AddWork(NewWork("counted"), kArg);
    queue.ReplaceIndirectWorkList(container);
    container->fault = fault;
    std::string error;
    try {
      std::unique_ptr<Work> w(queue.FetchWork(stats_, "", &personal_));
    } catch (Exception const& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "Wont reach here: FetchWork got nothing");
  }
}

// Replacing the indirect list takes its dropped works out of the pending
// counts and counts the works the new list brings, so an all-worker never
// finds counts without works and no key stays refused.
TEST_F(MultiWorkQueueTest, ReplaceIndirectWorkListKeepsCountsConsistent) {
  for (int i = 0; i < 3; ++i) queue_.AddIndirectWork(NewWork("old", "net-Heartbeat"), kArg);
  auto* fresh = new ListWorkContainer();
  fresh->AddWork(NewWork("new", "net-GetEntryInfo"), kArg);
  queue_.ReplaceIndirectWorkList(fresh);
  EXPECT_EQ(journal_.deleted, 3);
  EXPECT_TRUE(queue_.CanAddWork("net", 1020)) << "dropped works must not stay pending";
  EXPECT_FALSE(queue_.CanAddWork("net", 2045)) << "the new list's work is pending";

  EXPECT_EQ(FetchAndRun(true), "new");
  queue_.AddDirectWork(NewWork("d"), kArg);
  EXPECT_EQ(FetchAndRun(true), "d");
  EXPECT_TRUE(queue_.CanAddWork("net", 2045));
  EXPECT_EQ(ListTexts(),
            "QueueType=ListWorkContainer\nQueueLen=0\n|QueueType=ListWorkContainer\nQueueLen=0\n");
}

}  // namespace
