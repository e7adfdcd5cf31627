#include "s3link/importing_failing_objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "s3link/importing_missed_objects.h"

namespace failing_objects_test {

using s3link::importing::FailingObjects;
using s3link::importing::FailingObjectsByLink;
using s3link::importing::MissedObjects;
using Request = FailingObjects::Request;

constexpr int64_t kDay = FailingObjects::kDayMs;
constexpr bool kNoneFailedAll[FailingObjects::kRequestKinds] = {false, false};

// One ended run of `memory` at `start_ms` in which `keys` failed their
// HEAD; what the memory knew of the last of them.
FailingObjects::Failure RunFailing(FailingObjects& memory, int64_t start_ms,
                                   std::initializer_list<char const*> keys,
                                   bool const (&every_failed)[2] = kNoneFailedAll) {
  const uint64_t run = memory.BeginRun(start_ms);
  FailingObjects::Failure last;
  for (char const* key : keys) last = memory.Fail(run, start_ms, key, Request::Head);
  memory.EndRun(run, start_ms, every_failed);
  return last;
}

TEST(FailingObjectsTest, AKeyIsLeftOutOnceADayHasPassedSinceItsFirstFailureAndThreeRunsFailedIt) {
  const int64_t t0 = 100 * kDay;
  FailingObjects memory;
  // Runs twelve hours apart: the third is a day after the first failure,
  // not over it; the fourth is.
  FailingObjects::Failure f = RunFailing(memory, t0, {"k"});
  EXPECT_TRUE(f.remembered);
  EXPECT_EQ(f.first_ms, t0);
  EXPECT_EQ(f.runs, 1u);
  EXPECT_FALSE(f.LeftOut(t0));
  f = RunFailing(memory, t0 + kDay / 2, {"k"});
  EXPECT_EQ(f.runs, 2u);
  EXPECT_FALSE(f.LeftOut(t0 + kDay / 2));
  f = RunFailing(memory, t0 + kDay, {"k"});
  EXPECT_EQ(f.runs, 3u);
  EXPECT_FALSE(f.LeftOut(t0 + kDay));
  f = RunFailing(memory, t0 + kDay + 1, {"k"});
  EXPECT_EQ(f.first_ms, t0);
  EXPECT_EQ(f.runs, 4u);
  EXPECT_TRUE(f.LeftOut(t0 + kDay + 1));

  // Two runs three days apart are not enough.
  FailingObjects two;
  RunFailing(two, t0, {"k"});
  f = RunFailing(two, t0 + 3 * kDay, {"k"});
  EXPECT_EQ(f.runs, 2u);
  EXPECT_FALSE(f.LeftOut(t0 + 3 * kDay));
}

TEST(FailingObjectsTest, AKeyIsForgottenWhenItComesInOrAWeekAfterItsLastFailure) {
  const int64_t t0 = 100 * kDay;
  FailingObjects memory;
  RunFailing(memory, t0, {"a", "b", "c"});
  RunFailing(memory, t0 + 3 * kDay, {"b"});
  memory.Forget("c");
  memory.Forget("never-failed");
  EXPECT_EQ(memory.size(), 2u);
  // A week after a's only failure: kept; a moment later: forgotten. b
  // failed again three days after, and is kept.
  memory.BeginRun(t0 + FailingObjects::kForgetMs);
  EXPECT_EQ(memory.size(), 2u);
  memory.BeginRun(t0 + FailingObjects::kForgetMs + 1);
  EXPECT_EQ(memory.size(), 1u);
  // b failing again counts on from its first failure.
  FailingObjects::Failure b = RunFailing(memory, t0 + 8 * kDay, {"b"});
  EXPECT_EQ(b.first_ms, t0);
  EXPECT_EQ(b.runs, 3u);
  // A forgotten key starts again.
  FailingObjects::Failure a = RunFailing(memory, t0 + 8 * kDay, {"a"});
  EXPECT_EQ(a.first_ms, t0 + 8 * kDay);
  EXPECT_EQ(a.runs, 1u);
  memory.BeginRun(t0 + 8 * kDay + FailingObjects::kForgetMs + 1);
  EXPECT_EQ(memory.size(), 0u);
}

TEST(FailingObjectsTest, AKeyThatFindsTheMemoryFullIsRememberedOnceThereIsRoom) {
  const int64_t t0 = 100 * kDay;
  FailingObjects memory(2);
  const uint64_t run = memory.BeginRun(t0);
  EXPECT_TRUE(memory.Fail(run, t0, "a", Request::Head).remembered);
  EXPECT_TRUE(memory.Fail(run, t0, "b", Request::Preload).remembered);
  const FailingObjects::Failure full = memory.Fail(run, t0, "c", Request::Head);
  EXPECT_FALSE(full.remembered);
  EXPECT_FALSE(full.LeftOut(t0 + 10 * kDay));
  memory.EndRun(run, t0, kNoneFailedAll);
  EXPECT_EQ(memory.size(), 2u);

  // Still full a day later: c is held, not remembered, in every run.
  FailingObjects::Failure c = RunFailing(memory, t0 + kDay, {"a", "c"});
  EXPECT_FALSE(c.remembered);
  // a comes in: c finds room, and counts from then.
  memory.Forget("a");
  c = RunFailing(memory, t0 + 2 * kDay, {"c"});
  EXPECT_TRUE(c.remembered);
  EXPECT_EQ(c.first_ms, t0 + 2 * kDay);
  EXPECT_EQ(c.runs, 1u);
  EXPECT_EQ(memory.size(), 2u);
}

TEST(FailingObjectsTest, ARunOfWhichEveryRequestOfAKindFailedCountsForNoKeyOfThatKind) {
  const int64_t t0 = 100 * kDay;
  FailingObjects memory;
  RunFailing(memory, t0, {"old"});
  // Every HEAD failed: old's run does not count, new is not remembered; a
  // preload failure of the same run counts.
  const uint64_t run = memory.BeginRun(t0 + kDay);
  EXPECT_EQ(memory.Fail(run, t0 + kDay, "old", Request::Head).runs, 2u);
  memory.Fail(run, t0 + kDay, "new", Request::Head);
  memory.Fail(run, t0 + kDay, "data", Request::Preload);
  const bool heads_failed[FailingObjects::kRequestKinds] = {true, false};
  memory.EndRun(run, t0 + kDay, heads_failed);
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(RunFailing(memory, t0 + 2 * kDay, {"old"}).runs, 2u);
  FailingObjects::Failure data = RunFailing(memory, t0 + 2 * kDay, {"data"});
  EXPECT_EQ(data.first_ms, t0 + kDay);
  EXPECT_EQ(data.runs, 2u);
  FailingObjects::Failure fresh = RunFailing(memory, t0 + 2 * kDay, {"new"});
  EXPECT_EQ(fresh.first_ms, t0 + 2 * kDay);
  EXPECT_EQ(fresh.runs, 1u);
}

TEST(FailingObjectsTest, ARunThatNeverEndsCountsForNoKey) {
  const int64_t t0 = 100 * kDay;
  FailingObjects memory;
  RunFailing(memory, t0, {"old"});
  const uint64_t failed_run = memory.BeginRun(t0 + kDay);
  memory.Fail(failed_run, t0 + kDay, "old", Request::Head);
  memory.Fail(failed_run, t0 + kDay, "new", Request::Head);
  // The next run begins without ending it.
  FailingObjects::Failure old = RunFailing(memory, t0 + 2 * kDay, {"old"});
  EXPECT_EQ(old.runs, 2u);
  EXPECT_EQ(memory.size(), 1u);
  // An end that comes after the next run began counts for nothing.
  memory.EndRun(failed_run, t0 + kDay, kNoneFailedAll);
  EXPECT_EQ(RunFailing(memory, t0 + 3 * kDay, {"old"}).runs, 3u);
}

TEST(FailingObjectsTest, EachLinkHasAMemoryOfItsOwnSharedByItsRuns) {
  FailingObjectsByLink links;
  auto a = links.Of(3);
  EXPECT_EQ(links.Of(3), a);
  EXPECT_NE(links.Of(4), a);
  RunFailing(*a, kDay, {"k"});
  EXPECT_EQ(links.Of(3)->size(), 1u);
  EXPECT_EQ(links.Of(4)->size(), 0u);
}

// A run's record over a memory in which "gone" first failed three days
// and three runs ago; `every_head_failed` makes every HEAD of the run fail.
class MissedObjectsTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 100 * kDay;
  void SetUp() override {
    for (int run = 3; run >= 1; --run) RunFailing(*memory_, kStart - run * kDay, {"gone"});
  }
  std::shared_ptr<FailingObjects> memory_ = std::make_shared<FailingObjects>();
};

TEST_F(MissedObjectsTest, AnObjectThatFailedForTooLongIsLeftOutNamedAndCapsNothing) {
  MissedObjects missed(kStart, memory_);
  missed.AddFailed(Request::Head, "gone", kStart - 9 * kDay, "HEAD(code=134)");
  missed.AddFailed(Request::Preload, "young", kStart - 8 * kDay, "Preload(S3Error)");
  missed.Add("quota", kStart - 2 * kDay, "NotTaken");
  missed.Passed(Request::Head);
  missed.Passed(Request::Preload);
  missed.Settle();
  EXPECT_EQ(missed.Count(), 2u);
  EXPECT_EQ(missed.FirstKeys(), "young err=Preload(S3Error), quota err=NotTaken");
  EXPECT_EQ(missed.Cap(UINT64_MAX), static_cast<uint64_t>(kStart - 8 * kDay));
  EXPECT_EQ(missed.LeftOutCount(), 1u);
  EXPECT_EQ(missed.FirstLeftOut(), "gone err=HEAD(code=134) first_failed=" +
                                       std::to_string(kStart - 3 * kDay) + " runs=4");
  EXPECT_EQ(memory_->size(), 2u);

  // Only left out: nothing caps the filter time.
  MissedObjects left(kStart + kDay, memory_);
  left.AddFailed(Request::Head, "gone", kStart - 9 * kDay, "HEAD(code=134)");
  left.Passed(Request::Head);
  left.Settle();
  EXPECT_FALSE(left.Any());
  EXPECT_EQ(left.Cap(12345), 12345u);
  EXPECT_EQ(left.LeftOutCount(), 1u);
}

TEST_F(MissedObjectsTest, AKindOfRequestThatFailedForEveryObjectLeavesNothingOut) {
  // Every HEAD failed; the preloads of the run passed or failed alike.
  MissedObjects missed(kStart, memory_);
  missed.AddFailed(Request::Head, "gone", kStart - 9 * kDay, "HEAD(code=129)");
  missed.AddFailed(Request::Head, "other", kStart - kDay, "HEAD(code=129)");
  missed.Passed(Request::Preload);
  missed.Settle();
  EXPECT_EQ(missed.LeftOutCount(), 0u);
  EXPECT_EQ(missed.Count(), 2u);
  EXPECT_EQ(missed.FirstKeys(), "other err=HEAD(code=129), gone err=HEAD(code=129)");
  EXPECT_EQ(missed.Cap(UINT64_MAX), static_cast<uint64_t>(kStart - 9 * kDay));
  // The run counted for neither.
  EXPECT_EQ(memory_->size(), 1u);
  EXPECT_EQ(RunFailing(*memory_, kStart + kDay, {"gone"}).runs, 4u);
}

TEST_F(MissedObjectsTest, AnObjectThatCameInIsForgottenAndAFailureWithoutAMemoryIsHeld) {
  MissedObjects missed(kStart, memory_);
  missed.Imported("gone");
  EXPECT_EQ(memory_->size(), 0u);

  MissedObjects alone(kStart);
  for (int i = 0; i < 11; ++i) {
    alone.AddFailed(Request::Head, "k" + std::to_string(i), kStart - i, "HEAD(code=134)");
  }
  alone.Passed(Request::Head);
  alone.Settle();
  alone.Settle();
  EXPECT_EQ(alone.Count(), 11u);
  EXPECT_EQ(alone.LeftOutCount(), 0u);
  EXPECT_EQ(alone.Cap(UINT64_MAX), static_cast<uint64_t>(kStart - 10));
  const std::string named = alone.FirstKeys();
  EXPECT_EQ(named.rfind("k0 err=HEAD(code=134), k1 err=", 0), 0u) << named;
  EXPECT_EQ(named.find("k10"), std::string::npos) << named;
}

}  // namespace failing_objects_test
