// S3Store's resync records: their transitions, epochs and counters, the
// check that starts, aborts, upgrades and resets resyncs, and counting
// workers beside restarts.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "tiering/s3_store.h"

namespace {

using Status = TieringResyncStatus;

uint64_t Now() { return static_cast<uint64_t>(::time(nullptr)); }

S3TieringResyncInfo Info(S3Store const& store, uint32_t id) {
  S3TieringResyncInfo info;
  EXPECT_TRUE(store.GetTieringResyncInfo(id, info)) << id;
  return info;
}

void ExpectSame(S3TieringResyncInfo const& a, S3TieringResyncInfo const& b) {
  EXPECT_EQ(a.tiering_id, b.tiering_id);
  EXPECT_EQ(a.start_time, b.start_time);
  EXPECT_EQ(a.end_time, b.end_time);
  EXPECT_EQ(a.full, b.full);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.failed, b.failed);
  EXPECT_EQ(a.done, b.done);
}

// A running resync with counted items: epoch `starts`, total 3, failed 1,
// done 1.
void StartCounted(S3Store& store, uint32_t id, bool full, int starts = 1) {
  for (int i = 0; i < starts; ++i) {
    store.SetTieringResyncState(id, Status::kRunning, full);
    if (i + 1 < starts) store.SetTieringResyncState(id, Status::kEnded, false);
  }
  const uint32_t epoch = store.GetTieringResyncEpoch(id);
  store.TieringResyncIncrease(id, epoch, true, false, false);
  store.TieringResyncIncrease(id, epoch, true, true, false);
  store.TieringResyncIncrease(id, epoch, true, false, true);
}

TEST(S3StoreResyncTest, SetStateStartsEndsAndCreates) {
  S3Store store;
  const uint64_t before = Now();
  store.SetTieringResyncState(1, Status::kRunning, true);
  S3TieringResyncInfo r = Info(store, 1);
  EXPECT_EQ(r.tiering_id, 1u);
  EXPECT_EQ(r.status, Status::kRunning);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.epoch, 1u);
  EXPECT_GE(r.start_time, before);
  EXPECT_LE(r.start_time, Now());
  EXPECT_EQ(r.end_time, 0u);

  // A record created in another status: no start, end now, epoch 0, not full.
  store.SetTieringResyncState(2, Status::kEnded, true);
  S3TieringResyncInfo e = Info(store, 2);
  EXPECT_EQ(e.status, Status::kEnded);
  EXPECT_FALSE(e.full);
  EXPECT_EQ(e.epoch, 0u);
  EXPECT_EQ(e.start_time, 0u);
  EXPECT_GE(e.end_time, before);

  // The same status again changes nothing, not even `full`.
  StartCounted(store, 3, false);
  const S3TieringResyncInfo counted = Info(store, 3);
  store.SetTieringResyncState(3, Status::kRunning, true);
  ExpectSame(Info(store, 3), counted);

  // Ending keeps start, full, epoch and counters and stamps the end.
  store.SetTieringResyncState(3, Status::kAborted, true);
  S3TieringResyncInfo ended = Info(store, 3);
  EXPECT_EQ(ended.status, Status::kAborted);
  EXPECT_FALSE(ended.full);
  EXPECT_EQ(ended.start_time, counted.start_time);
  EXPECT_GE(ended.end_time, before);
  EXPECT_EQ(ended.epoch, 1u);
  EXPECT_EQ(ended.total, 3u);
  EXPECT_EQ(ended.failed, 1u);
  EXPECT_EQ(ended.done, 1u);

  // A restart: a new epoch, counters and end time cleared, `full` taken.
  store.SetTieringResyncState(3, Status::kRunning, true);
  S3TieringResyncInfo again = Info(store, 3);
  EXPECT_EQ(again.epoch, 2u);
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.end_time, 0u);
  EXPECT_EQ(again.total + again.failed + again.done, 0u);
}

TEST(S3StoreResyncTest, UpdateResetTypeAndQueries) {
  S3Store store;
  // No record: nothing is created, and the queries say so.
  store.UpdateTieringResyncState(1, Status::kRunning);
  S3TieringResyncInfo out;
  EXPECT_FALSE(store.GetTieringResyncInfo(1, out));
  EXPECT_FALSE(store.SetTieringResyncType(1, true));
  store.ResetTieringResyncState(1);
  EXPECT_FALSE(store.GetTieringResyncInfo(1, out));
  EXPECT_TRUE(store.IsTieringResyncFree(1));
  EXPECT_FALSE(store.IsTieringResyncNotRunning(1));
  EXPECT_FALSE(store.IsTieringResyncRunning(1));
  EXPECT_FALSE(store.IsTieringResyncAsFull(1));
  EXPECT_EQ(store.GetTieringResyncEpoch(1), 0u);
  bool failed = true;
  EXPECT_TRUE(store.IsTieringResyncFinished(1, failed));
  EXPECT_FALSE(failed);

  // Update: ended back to running without a new epoch or cleared counters.
  StartCounted(store, 2, false, 2);
  store.SetTieringResyncState(2, Status::kEnded, false);
  const S3TieringResyncInfo ended = Info(store, 2);
  store.UpdateTieringResyncState(2, Status::kRunning);
  S3TieringResyncInfo r = Info(store, 2);
  EXPECT_EQ(r.status, Status::kRunning);
  EXPECT_EQ(r.epoch, 2u);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.end_time, ended.end_time);  // running stamps nothing
  EXPECT_EQ(r.start_time, ended.start_time);
  // To idle: no stamp; to 1, 3 or 4: the end time.
  store.UpdateTieringResyncState(2, Status::kIdle);
  EXPECT_TRUE(store.IsTieringResyncNotRunning(2));
  EXPECT_TRUE(store.IsTieringResyncFree(2));
  for (Status s : {Status::kEndedHeld, Status::kAborted, Status::kEnded}) {
    store.UpdateTieringResyncState(2, Status::kRunning);
    store.UpdateTieringResyncState(2, s);
    EXPECT_GT(Info(store, 2).end_time, 0u);
    EXPECT_EQ(Info(store, 2).epoch, 2u);
    EXPECT_EQ(store.IsTieringResyncFree(2), s != Status::kEndedHeld);
  }

  EXPECT_TRUE(store.SetTieringResyncType(2, true));
  EXPECT_TRUE(store.IsTieringResyncAsFull(2));
  store.ResetTieringResyncState(2);
  S3TieringResyncInfo zero;
  zero.tiering_id = 2;
  ExpectSame(Info(store, 2), zero);
  EXPECT_TRUE(store.IsTieringResyncNotRunning(2));

  // The full-resync list is cleared first and lists full records in id order.
  store.SetTieringResyncState(9, Status::kRunning, true);
  store.SetTieringResyncState(4, Status::kRunning, true);
  store.SetTieringResyncState(5, Status::kRunning, false);
  std::list<S3TieringResyncInfo> full(2);
  store.GetTieringFullResyncAsList(full);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full.front().tiering_id, 4u);
  EXPECT_EQ(full.back().tiering_id, 9u);
}

TEST(S3StoreResyncTest, CountsOfAnOlderEpochAndTheFinishRule) {
  S3Store store;
  EXPECT_FALSE(store.TieringResyncIncrease(1, 0, true, true, true));  // no record
  store.SetTieringResyncState(1, Status::kRunning, false);
  const uint32_t first = store.GetTieringResyncEpoch(1);
  EXPECT_TRUE(store.TieringResyncIncrease(1, first, true, false, false));
  EXPECT_TRUE(store.TieringResyncIncrease(1, first, true, false, false));
  bool failed = true;
  EXPECT_FALSE(store.IsTieringResyncFinished(1, failed));  // 0 of 2 done
  EXPECT_FALSE(failed);
  EXPECT_TRUE(store.TieringResyncIncrease(1, first, false, false, true));
  EXPECT_FALSE(store.IsTieringResyncFinished(1, failed));
  // One failure finishes it at once, with another item outstanding.
  EXPECT_TRUE(store.TieringResyncIncrease(1, first, false, true, false));
  EXPECT_TRUE(store.IsTieringResyncFinished(1, failed));
  EXPECT_TRUE(failed);

  store.SetTieringResyncState(1, Status::kEnded, false);
  store.SetTieringResyncState(1, Status::kRunning, false);
  ASSERT_EQ(store.GetTieringResyncEpoch(1), first + 1);
  // A worker of the previous epoch counts nothing.
  EXPECT_FALSE(store.TieringResyncIncrease(1, first, true, true, true));
  S3TieringResyncInfo r = Info(store, 1);
  EXPECT_EQ(r.total + r.failed + r.done, 0u);
  EXPECT_TRUE(store.IsTieringResyncFinished(1, failed));  // 0 of 0
  EXPECT_FALSE(failed);
  EXPECT_TRUE(store.TieringResyncIncrease(1, first + 1, true, false, true));
  r = Info(store, 1);
  EXPECT_EQ(r.total, 1u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.done, 1u);
  EXPECT_TRUE(store.IsTieringResyncFinished(1, failed));
}

S3TieringCfg Tiering(uint32_t id, uint32_t second, S3BucketState state,
                     S3BucketConsistency consistency) {
  S3TieringCfg t;
  t.tiering_id = id;
  t.local_bucket_id = 100 + id;
  t.second_bucket_id = second;
  t.state = state;
  t.consistency = consistency;
  t.path = "/t" + std::to_string(id);
  return t;
}

// A record with a chosen status, full flag and counters (epoch 3).
void Prepare(S3Store& store, uint32_t id, Status status, bool full) {
  StartCounted(store, id, full, 3);
  if (status != Status::kRunning) store.UpdateTieringResyncState(id, status);
}

TEST(S3StoreResyncTest, CheckDecisions) {
  struct Case {
    const char* name;
    bool record;  // else none
    Status status;
    bool full;
    uint32_t second;
    S3BucketState state;
    S3BucketConsistency consistency;
    bool want_change;
    // The record after the check; "same" keeps the prepared one.
    enum { kSame, kStartedFull, kStartedInc, kAborted, kReset, kNone } want;
  };
  const std::vector<Case> cases = {
      {"no second bucket, consistency 1", false, Status::kIdle, false, 0, 3, 1, false, Case::kNone},
      {"no second bucket, ended and clean", true, Status::kEndedHeld, false, 0, 3, 0, false,
       Case::kSame},
      {"no second bucket, running on a bad bucket", true, Status::kRunning, false, 0, 4, 1, false,
       Case::kSame},
      {"new record, consistency 1", false, Status::kIdle, false, 9, 3, 1, true, Case::kStartedFull},
      {"new record, consistency 2", false, Status::kIdle, false, 9, 3, 2, true, Case::kStartedInc},
      {"new record, clean", false, Status::kIdle, false, 9, 3, 0, false, Case::kNone},
      {"ended 4, consistency 1", true, Status::kEnded, false, 9, 3, 1, true, Case::kStartedFull},
      {"aborted, consistency 2", true, Status::kAborted, true, 9, 3, 2, true, Case::kStartedInc},
      {"idle, consistency 2", true, Status::kIdle, false, 9, 3, 2, true, Case::kStartedInc},
      {"held 1, consistency 2", true, Status::kEndedHeld, false, 9, 3, 2, false, Case::kSame},
      {"held 1, consistency 1", true, Status::kEndedHeld, false, 9, 3, 1, false, Case::kSame},
      {"held 1, clean", true, Status::kEndedHeld, true, 9, 3, 0, false, Case::kReset},
      {"running, bad bucket 4", true, Status::kRunning, false, 9, 4, 1, true, Case::kAborted},
      {"running, bad bucket 2", true, Status::kRunning, true, 9, 2, 0, true, Case::kAborted},
      {"running full, consistency 2", true, Status::kRunning, true, 9, 3, 2, false, Case::kSame},
      {"running inc, consistency 2", true, Status::kRunning, false, 9, 3, 2, false, Case::kSame},
      // Counted as a change, and the running record stays as it is.
      {"running inc, consistency 1", true, Status::kRunning, false, 9, 1, 1, true, Case::kSame},
      {"running full, consistency 1", true, Status::kRunning, true, 9, 3, 1, false, Case::kSame},
      {"running, clean", true, Status::kRunning, false, 9, 3, 0, false, Case::kSame},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    S3Store store;
    store.AddS3TieringCfg(1, Tiering(1, c.second, c.state, c.consistency));
    if (c.record) Prepare(store, 1, c.status, c.full);
    S3TieringResyncInfo before;
    const bool had = store.GetTieringResyncInfo(1, before);
    const uint64_t now = Now();

    EXPECT_EQ(store.CheckS3TieringNeedResync(), c.want_change);
    S3TieringResyncInfo after;
    const bool has = store.GetTieringResyncInfo(1, after);
    switch (c.want) {
      case Case::kNone:
        EXPECT_FALSE(has);
        break;
      case Case::kSame:
        ASSERT_TRUE(has);
        ExpectSame(after, before);
        break;
      case Case::kStartedFull:
      case Case::kStartedInc:
        ASSERT_TRUE(has);
        EXPECT_EQ(after.status, Status::kRunning);
        EXPECT_EQ(after.full, c.want == Case::kStartedFull);
        EXPECT_EQ(after.epoch, had ? before.epoch + 1 : 1u);
        EXPECT_GE(after.start_time, now);
        EXPECT_EQ(after.end_time, 0u);
        EXPECT_EQ(after.total + after.failed + after.done, 0u);
        break;
      case Case::kAborted:
        ASSERT_TRUE(has);
        EXPECT_EQ(after.status, Status::kAborted);
        EXPECT_GE(after.end_time, now);
        EXPECT_EQ(after.full, before.full);
        EXPECT_EQ(after.epoch, before.epoch);
        EXPECT_EQ(after.total, before.total);
        break;
      case Case::kReset: {
        S3TieringResyncInfo zero;
        zero.tiering_id = 1;
        ASSERT_TRUE(has);
        ExpectSame(after, zero);
        break;
      }
    }
  }
}

TEST(S3StoreResyncTest, CheckAcrossRoundsAndItsLogLines) {
  LogCapture log(5);
  S3Store store;
  store.AddS3TieringCfg(1, Tiering(1, 9, 3, 2));  // incremental wanted
  store.AddS3TieringCfg(2, Tiering(2, 0, 3, 1));  // no second bucket
  store.AddS3TieringCfg(3, Tiering(3, 9, 3, 1));  // full wanted
  EXPECT_TRUE(store.CheckS3TieringNeedResync());
  EXPECT_TRUE(store.IsTieringResyncRunning(1));
  EXPECT_FALSE(store.IsTieringResyncAsFull(1));
  EXPECT_TRUE(store.IsTieringResyncAsFull(3));
  S3TieringResyncInfo out;
  EXPECT_FALSE(store.GetTieringResyncInfo(2, out));
  EXPECT_FALSE(store.CheckS3TieringNeedResync());  // nothing further to do
  EXPECT_EQ(log.LinesWith("Ignore this tieringID=3 inc-resync").size(), 0u);

  // The bucket of 1 now asks for a full resync while the incremental one
  // runs: every check reports a change, and the running record stays
  // incremental with its epoch and counts, so its end is never taken for
  // the end of a full resync.
  const uint32_t epoch = store.GetTieringResyncEpoch(1);
  ASSERT_TRUE(store.TieringResyncIncrease(1, epoch, true, false, false));
  bool changed = false;
  store.SetBucketDefaultConsistency(1, 1, changed);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(store.CheckS3TieringNeedResync());
    EXPECT_FALSE(store.IsTieringResyncAsFull(1));
    EXPECT_TRUE(store.IsTieringResyncRunning(1));
    EXPECT_EQ(store.GetTieringResyncEpoch(1), epoch);
  }
  EXPECT_TRUE(store.TieringResyncIncrease(1, epoch, false, false, true));
  bool failed = false;
  EXPECT_TRUE(store.IsTieringResyncFinished(1, failed));
  std::list<S3TieringResyncInfo> full_list;
  store.GetTieringFullResyncAsList(full_list);
  ASSERT_EQ(full_list.size(), 1u);
  EXPECT_EQ(full_list.front().tiering_id, 3u);
  store.SetBucketDefaultConsistency(1, 2, changed);
  EXPECT_FALSE(store.CheckS3TieringNeedResync());

  // Consistency 2 beside a running full resync: the debug line only.
  store.SetBucketDefaultConsistency(3, 2, changed);
  EXPECT_FALSE(store.CheckS3TieringNeedResync());
  auto ignored =
      log.LinesWith("Ignore this tieringID=3 inc-resync, because full-resync is in progress.");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find("[DBG]"), std::string::npos);
  EXPECT_NE(ignored[0].find(" CheckS3TieringNeedResync:"), std::string::npos);

  // A bad local bucket aborts; a later check starts again while the
  // consistency still asks for it.
  std::map<uint32_t, S3BucketCfg> buckets;
  std::map<uint32_t, S3TieringCfg> tierings;
  tierings[3] = Tiering(3, 9, 4, 1);
  store.ResetData(buckets, tierings, 1, 4);
  EXPECT_TRUE(store.CheckS3TieringNeedResync());
  EXPECT_FALSE(store.IsTieringResyncRunning(3));
  EXPECT_TRUE(store.IsTieringResyncFree(3));
  auto aborted =
      log.LinesWith("abort this recover tiering, tieringID=3, because of bad local bucket.");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_NE(aborted[0].find("[INFO]"), std::string::npos);
  EXPECT_NE(aborted[0].find(" CheckS3TieringNeedResync:"), std::string::npos);
  const uint32_t aborted_epoch = store.GetTieringResyncEpoch(3);
  EXPECT_TRUE(store.CheckS3TieringNeedResync());  // 3 is free: started again
  EXPECT_TRUE(store.IsTieringResyncRunning(3));
  EXPECT_EQ(store.GetTieringResyncEpoch(3), aborted_epoch + 1);

  // An ended resync that holds its tiering is reset once the bucket is
  // clean, without a reported change.
  store.UpdateTieringResyncState(3, TieringResyncStatus::kEndedHeld);
  EXPECT_FALSE(store.CheckS3TieringNeedResync());
  EXPECT_EQ(store.GetTieringResyncEpoch(3), aborted_epoch + 1);
  store.SetBucketDefaultConsistency(3, 0, changed);
  EXPECT_FALSE(store.CheckS3TieringNeedResync());
  EXPECT_TRUE(store.IsTieringResyncNotRunning(3));
  EXPECT_EQ(store.GetTieringResyncEpoch(3), 0u);
  auto reset = log.LinesWith("Reset tiering resync, tieringID=3, because of local bucket clean.");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_NE(reset[0].find("[INFO]"), std::string::npos);
}

// Workers count for the epoch they read while a controller restarts the
// resync and the check runs: the final counters hold exactly the counts
// accepted for the last epoch.
TEST(S3StoreResyncThreadTest, WorkersOfOlderEpochsAreDroppedUnderRestarts) {
  S3Store store;
  store.AddS3TieringCfg(1, Tiering(1, 9, 3, 2));
  store.SetTieringResyncState(1, Status::kRunning, false);
  constexpr int kEpochs = 200;
  std::vector<std::atomic<uint64_t>> accepted(kEpochs + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      while (!stop) {
        const uint32_t epoch = store.GetTieringResyncEpoch(1);
        if (store.TieringResyncIncrease(1, epoch, true, false, w % 2 == 0)) ++accepted[epoch];
        bool failed = false;
        store.IsTieringResyncFinished(1, failed);
      }
    });
  }
  std::thread checker([&] {
    while (!stop) {
      store.CheckS3TieringNeedResync();
      std::list<S3TieringResyncInfo> full;
      store.GetTieringFullResyncAsList(full);
    }
  });
  for (int i = 1; i < kEpochs; ++i) {
    store.UpdateTieringResyncState(1, Status::kEnded);
    store.SetTieringResyncState(1, Status::kRunning, false);
  }
  stop = true;
  for (auto& t : workers) t.join();
  checker.join();

  // Each round starts one epoch, by the controller or by the check.
  S3TieringResyncInfo r = Info(store, 1);
  ASSERT_EQ(r.epoch, static_cast<uint32_t>(kEpochs));
  EXPECT_EQ(r.total, accepted[r.epoch].load());
  EXPECT_LE(r.done, r.total);
  EXPECT_EQ(r.failed, 0u);
}

}  // namespace
