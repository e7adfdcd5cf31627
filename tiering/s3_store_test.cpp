// S3Store: bucket, tiering and link operations, the whole-store reset and
// sync, and the store under concurrent readers and writers.
#include "tiering/s3_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace {

// The default state 3 is also that of a default record, so tests that care about the state pass
// another one. The host and bucket name are derived from the id, which makes records of different
// ids unequal.
S3BucketCfg Bucket(uint32_t id, uint32_t ver = 0, S3BucketState state = 3) {
  S3BucketCfg b;
  b.id = id;
  b.host = "127.0.0.1:" + std::to_string(9000 + id);
  b.bucket = "b" + std::to_string(id);
  b.secret = "s";
  b.ver = ver;
  b.state = state;
  return b;
}

// Path and num_2 follow from the id, so a copy can be recognised: id 7 gives "/t7" and 70. The
// flag is left at its default; tests that need another set it themselves.
S3TieringCfg Tiering(uint32_t id, uint32_t local = 0, uint32_t second = 0, S3BucketState state = 3,
                     S3BucketConsistency consistency = 0) {
  S3TieringCfg t;
  t.tiering_id = id;
  t.local_bucket_id = local;
  t.second_bucket_id = second;
  t.state = state;
  t.consistency = consistency;
  t.path = "/t" + std::to_string(id);
  t.text_1 = "x";
  t.num_2 = id * 10;
  return t;
}

// Returns the keys the store lists, not the ids inside the records; the two can differ, as the
// tests below use.
std::vector<uint32_t> BucketIds(S3Store const& store) {
  std::list<uint32_t> ids;
  std::list<S3BucketCfg> cfgs;
  store.GetS3BucketCfgAsList(ids, cfgs);
  return {ids.begin(), ids.end()};
}

std::vector<uint32_t> TieringIds(S3Store const& store) {
  std::list<uint32_t> ids;
  std::list<S3TieringCfg> cfgs;
  store.GetS3TieringCfgAsList(ids, cfgs);
  return {ids.begin(), ids.end()};
}

// Presence is read from the return value alone; the copied link is dropped.
bool HasLink(S3Store const& store, uint32_t id) {
  S3LinkCfg out;
  return store.GetS3LinkCfg(id, out);
}

TEST(S3StoreTest, BucketsAddGetDeleteAndList) {
  LogCapture log(5);
  S3Store store;

  // Unknown: the default record and the WARN line.
  S3BucketCfg absent = store.GetS3BucketCfg(4);
  EXPECT_TRUE(absent == S3BucketCfg());
  EXPECT_EQ(absent.state, 3);
  EXPECT_EQ(absent.type, 255);
  auto warned = log.LinesWith("Absent bucket cfg for id=4");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(warned[0].find(" GetS3BucketCfg:"), std::string::npos);

  // The record is stored as the caller set it, its own id included.
  S3BucketCfg b = Bucket(99, 5, 1);
  b.type = 7;
  // Key 7 holds a record whose own id is 99. The larger key goes in first, so the following add of
  // 3 would show a next id that follows the latest add instead of the largest one.
  EXPECT_TRUE(store.AddS3BucketCfg(7, b));
  EXPECT_TRUE(store.AddS3BucketCfg(3, Bucket(3)));
  S3BucketCfg got = store.GetS3BucketCfg(7);
  EXPECT_TRUE(got == b);
  EXPECT_EQ(got.id, 99u);
  EXPECT_EQ(got.type, 7);
  EXPECT_EQ(got.state, 1);
  EXPECT_EQ(store.NextBucketId(), 8u);  // never lowered by Add(3)
  // Still the one line from the lookup of 4: successful lookups add no warning.
  EXPECT_EQ(log.LinesWith("Absent bucket cfg").size(), 1u);

  EXPECT_FALSE(store.checkS3BucketCfg(0));
  EXPECT_TRUE(store.checkS3BucketCfg(3));
  EXPECT_FALSE(store.checkS3BucketCfg(4));
  store.AddS3BucketCfg(0, Bucket(0));  // stored, but id 0 names no bucket
  EXPECT_FALSE(store.checkS3BucketCfg(0));

  // Lists are appended to, in ascending id order.
  std::list<uint32_t> ids{42};
  std::list<S3BucketCfg> cfgs(1);
  store.GetS3BucketCfgAsList(ids, cfgs);
  // The 42 already in the list stays in front. Key 0 is listed too, although checkS3BucketCfg
  // rejects it.
  EXPECT_EQ(ids, (std::list<uint32_t>{42, 0, 3, 7}));
  ASSERT_EQ(cfgs.size(), 4u);
  // The one element present before plus three stored records make four, so index 3 is the record
  // under key 7, with its own id 99.
  EXPECT_EQ(std::next(cfgs.begin(), 3)->id, 99u);
  std::list<S3BucketCfg> listed(1);
  EXPECT_TRUE(store.ListS3BucketCfg(listed));
  EXPECT_EQ(listed.size(), 4u);

  store.UpdateS3BucketState(3, 2);
  store.UpdateS3BucketState(8, 4);  // no configuration needed
  // The later write for 3 wins, so 1 is what remains after the deletion below.
  store.UpdateS3BucketState(3, 1);
  EXPECT_TRUE(store.DeleteS3BucketCfg(3));
  EXPECT_FALSE(store.DeleteS3BucketCfg(3));
  auto failed = log.LinesWith("Failed to delete bucket cfg. bucket_id=3");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("[ERR]"), std::string::npos);
  // The map is filled in advance to show a merge: the stored 4 replaces the 0 of 8, while 20,
  // unknown to the store, keeps its 9.
  std::map<uint32_t, S3BucketState> states{{8, 0}, {20, 9}};
  store.ListS3BucketState(states);  // the deleted bucket's state stays
  EXPECT_EQ(states, (std::map<uint32_t, S3BucketState>{{3, 1}, {8, 4}, {20, 9}}));
}

TEST(S3StoreTest, CheckBucketCfgsNeedsTheSecondBucketOnlyWhenNamed) {
  S3Store store;
  store.AddS3BucketCfg(5, Bucket(5));
  // The fields are local bucket, second bucket, state and consistency. A second bucket of 0 means
  // none, so the stored bucket 5 is enough.
  EXPECT_TRUE(store.CheckBucketCfgs({5, 0, 3, 0}));
  EXPECT_FALSE(store.CheckBucketCfgs({5, 7, 3, 0}));
  store.AddS3BucketCfg(7, Bucket(7));
  EXPECT_TRUE(store.CheckBucketCfgs({5, 7, 3, 0}));
  // Here the second bucket is stored and the local one is not, so the local bucket is needed in
  // its own right.
  EXPECT_FALSE(store.CheckBucketCfgs({6, 7, 3, 0}));
  EXPECT_FALSE(store.CheckBucketCfgs(S3BucketInfo()));
}

TEST(S3StoreTest, TieringsAddGetAndTheStoresFlag) {
  LogCapture log(5);
  S3Store store;
  S3TieringCfg in = Tiering(7, 5, 6, 4, 2);
  // Flag and mark are set opposite to what the store should hold, so a plain copy of the caller's
  // record would fail the checks below.
  in.flag = 0;
  in.exec_now = true;
  EXPECT_TRUE(store.AddS3TieringCfg(7, in));
  EXPECT_TRUE(store.AddS3TieringCfg(3, Tiering(3)));
  // Tierings follow the same rule as buckets: 7 raises the next id to 8 and the later 3 does not
  // lower it.
  EXPECT_EQ(store.NextTieringId(), 8u);

  // A new entry has the flag 1 and no mark, whatever the caller's record.
  std::list<S3TieringCfg> listed;
  EXPECT_TRUE(store.ListS3TieringCfg(listed));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back().tiering_id, 7u);
  EXPECT_EQ(listed.back().flag, 1);
  EXPECT_FALSE(listed.back().exec_now);
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(7));

  // Get copies every value but the flag; absent leaves `out` untouched.
  S3TieringCfg out;
  // 9 is a value the store does not hold here, so it can survive only if the call leaves the flag
  // alone. The mark starts as true for the opposite reason: it must be overwritten.
  out.flag = 9;
  out.exec_now = true;
  ASSERT_TRUE(store.GetS3TieringCfg(7, out));
  EXPECT_EQ(out.flag, 9);
  EXPECT_FALSE(out.exec_now);
  EXPECT_EQ(out.local_bucket_id, 5u);
  EXPECT_EQ(out.second_bucket_id, 6u);
  EXPECT_EQ(out.state, 4);
  EXPECT_EQ(out.consistency, 2);
  EXPECT_EQ(out.path, "/t7");
  EXPECT_EQ(out.text_1, "x");
  EXPECT_EQ(out.num_2, 70u);
  // Filled with recognisable values so that a write on the failed lookup would show.
  S3TieringCfg untouched = Tiering(1);
  EXPECT_FALSE(store.GetS3TieringCfg(4, untouched));
  EXPECT_EQ(untouched.path, "/t1");

  // A stored flag other than 1 (from a reset) stays across an overwriting
  // Add, which clears the mark.
  std::map<uint32_t, S3BucketCfg> buckets;
  std::map<uint32_t, S3TieringCfg> tierings;
  tierings[2] = Tiering(2);
  // An Add gives a new entry the flag 1, so the entry with flag 0 is brought in by ResetData,
  // which stores the flag as given.
  tierings[2].flag = 0;
  store.ResetData(buckets, tierings, 1, 3);
  // Marked before the overwriting Add, so that the false further down shows the Add cleared it.
  ASSERT_TRUE(store.SetExecNowByTieringID(2));
  S3TieringCfg changed = Tiering(2);
  changed.path = "/moved";
  store.AddS3TieringCfg(2, changed);
  listed.clear();
  store.ListS3TieringCfg(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().flag, 0);
  EXPECT_EQ(listed.front().path, "/moved");
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(2));

  EXPECT_FALSE(store.checkTieringId(0));
  EXPECT_TRUE(store.checkTieringId(2));
  // 7 was stored earlier in this test but went out with the reset.
  EXPECT_FALSE(store.checkTieringId(7));
  EXPECT_TRUE(store.checkTieringPath("/t2"));  // the path moved
  // The check answers whether a path is still free: "/moved" is taken by tiering 2, and a trailing
  // slash makes a different path.
  EXPECT_FALSE(store.checkTieringPath("/moved"));
  EXPECT_TRUE(store.checkTieringPath("/moved/"));

  EXPECT_TRUE(store.DeleteS3TieringCfg(2));
  EXPECT_FALSE(store.DeleteS3TieringCfg(2));
  EXPECT_EQ(log.LinesWith("Failed to delete tiering cfg. tiering_id=2").size(), 1u);
}

TEST(S3StoreTest, TieringSizeLimitIs2048) {
  S3Store store;
  // Ids start at 1 and stop below the limit, which leaves room for exactly one more entry.
  for (uint32_t id = 1; id < S3Store::kMaxTierings; ++id) store.AddS3TieringCfg(id, Tiering(id));
  EXPECT_TRUE(store.checkTieringSize());  // 2047 stored
  store.AddS3TieringCfg(5000, Tiering(5000));
  EXPECT_FALSE(store.checkTieringSize());  // 2048 stored
  // Overwriting an existing id must not count twice: the store stays at 2048, and the one deletion
  // below brings it back under the limit.
  store.AddS3TieringCfg(5000, Tiering(5000));
  EXPECT_FALSE(store.checkTieringSize());
  store.DeleteS3TieringCfg(1);
  EXPECT_TRUE(store.checkTieringSize());
}

// States 1 and 2 are guarded in both directions: a listed 1 or 2 is not taken, and a stored 1 or 2
// is not replaced. Any other pair takes the listed state, as 3 with 4 gives 4.
TEST(S3StoreTest, TieringListUpdateKeepsStates1And2) {
  struct Case {
    S3BucketState stored;
    S3BucketState listed;
    S3BucketState want;
  };
  const std::vector<Case> cases = {
      {3, 4, 4}, {0, 5, 5}, {4, 0, 0},  // taken over
      {3, 2, 3}, {3, 1, 3}, {0, 2, 0},  // a listed 1 or 2 is not taken
      {1, 4, 1}, {2, 3, 2}, {1, 2, 1},  // a stored 1 or 2 stays
  };
  for (Case const& c : cases) {
    S3Store store;
    store.AddS3TieringCfg(1, Tiering(1, 5, 6, c.stored, 0));
    // Differs from the stored record in both bucket ids, consistency and path as well, so that
    // taking over more than the state would be noticed.
    S3TieringCfg listed = Tiering(1, 8, 9, c.listed, 2);
    listed.path = "/other";
    // Id 4 is not stored; the update must pass over it and not create it.
    std::list<S3TieringCfg> list{listed, Tiering(4, 0, 0, 5)};
    store.UpdateS3TieringCfgList(list);
    S3TieringCfg got;
    ASSERT_TRUE(store.GetS3TieringCfg(1, got));
    EXPECT_EQ(got.state, c.want) << int(c.stored) << " " << int(c.listed);
    // Nothing else changes; unknown ids are ignored.
    EXPECT_EQ(got.local_bucket_id, 5u);
    EXPECT_EQ(got.consistency, 0);
    EXPECT_EQ(got.path, "/t1");
    EXPECT_FALSE(store.checkTieringId(4));
  }
}

TEST(S3StoreTest, BucketInfoConsistencyAndExecuteNowMarks) {
  S3Store store;
  // Filled with values other than the expected ones, so the checks prove that a failed lookup
  // resets the caller's info to 0, 0, 3 and 0.
  S3BucketInfo info{1, 2, 0, 1};
  EXPECT_FALSE(store.GetBucketInfo(9, info));
  EXPECT_EQ(info.local_bucket_id, 0u);
  EXPECT_EQ(info.second_bucket_id, 0u);
  EXPECT_EQ(info.state, 3);
  EXPECT_EQ(info.consistency, 0);

  store.AddS3TieringCfg(9, Tiering(9, 5, 7, 4, 2));
  ASSERT_TRUE(store.GetBucketInfo(9, info));
  EXPECT_EQ(info.local_bucket_id, 5u);
  EXPECT_EQ(info.second_bucket_id, 7u);
  EXPECT_EQ(info.state, 4);
  EXPECT_EQ(info.consistency, 2);

  // Starts as true so that the false after the unknown id is known to be written by the call.
  bool changed = true;
  EXPECT_FALSE(store.SetBucketDefaultConsistency(8, 1, changed));
  EXPECT_FALSE(changed);
  // The return value tells whether the tiering exists and `changed` whether its value moved:
  // setting the stored 2 again gives true and false.
  EXPECT_TRUE(store.SetBucketDefaultConsistency(9, 2, changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(store.SetBucketDefaultConsistency(9, 0, changed));
  EXPECT_TRUE(changed);
  store.GetBucketInfo(9, info);
  EXPECT_EQ(info.consistency, 0);

  EXPECT_FALSE(store.SetExecNowByTieringID(8));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(8));
  EXPECT_TRUE(store.SetExecNowByTieringID(9));
  // Marking twice leaves one mark: the first take below gets it and the second finds nothing.
  EXPECT_TRUE(store.SetExecNowByTieringID(9));
  EXPECT_TRUE(store.GetAndResetExecNowByTieringID(9));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(9));
  // A copy handed out never carries the mark.
  store.SetExecNowByTieringID(9);
  S3TieringCfg out;
  store.GetS3TieringCfg(9, out);
  EXPECT_FALSE(out.exec_now);
  std::list<S3TieringCfg> listed;
  store.ListS3TieringCfg(listed);
  EXPECT_FALSE(listed.front().exec_now);
  // Handing out copies hid the mark but did not consume it.
  EXPECT_TRUE(store.GetAndResetExecNowByTieringID(9));
}

TEST(S3StoreTest, ResetDataSwapsBucketsAndTieringsOnly) {
  S3Store store;
  store.AddS3BucketCfg(1, Bucket(1));
  store.AddS3TieringCfg(2, Tiering(2));
  store.UpdateS3BucketState(1, 4);
  std::list<uint32_t> tid{2};
  std::list<S3TieringCfg> tcfg{Tiering(2)};
  std::list<uint32_t> bid{1};
  std::list<S3BucketCfg> bcfg{Bucket(1)};
  std::list<S3LinkCfg> links;
  links.emplace_back(6);
  // The sync comes after the adds because it installs links as well; it puts bucket 1 and tiering
  // 2 in again and leaves the state set above.
  store.SyncS3InfoFromList(bid, bcfg, tid, tcfg, links);
  store.SetTieringResyncState(2, TieringResyncStatus::kRunning, true);

  std::map<uint32_t, S3BucketCfg> buckets{{10, Bucket(10)}, {11, Bucket(11)}};
  std::map<uint32_t, S3TieringCfg> tierings;
  tierings[12] = Tiering(12);
  // The maps are exchanged with the store's contents, so they serve as input and output: 10, 11
  // and 12 go in, 1 and 2 come out.
  store.ResetData(buckets, tierings, 100, 200);
  // The caller has the old contents.
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets.begin()->first, 1u);
  ASSERT_EQ(tierings.size(), 1u);
  EXPECT_EQ(tierings.begin()->first, 2u);
  EXPECT_EQ(BucketIds(store), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(TieringIds(store), (std::vector<uint32_t>{12}));
  // The next ids are set, even lower than before.
  EXPECT_EQ(store.NextBucketId(), 100u);
  EXPECT_EQ(store.NextTieringId(), 200u);
  // The maps now hold the first contents, so this call swaps them back in while lowering both next
  // ids to 1.
  store.ResetData(buckets, tierings, 1, 1);
  EXPECT_EQ(store.NextBucketId(), 1u);
  store.AddS3BucketCfg(4, Bucket(4));
  // Adding 4 moves the lowered next id on from 1 to 5.
  EXPECT_EQ(store.NextBucketId(), 5u);
  // States, resync records and links stay.
  std::map<uint32_t, S3BucketState> states;
  store.ListS3BucketState(states);
  EXPECT_EQ(states, (std::map<uint32_t, S3BucketState>{{1, 4}}));
  // The record of tiering 2 lived through both resets, including the time when tiering 2 itself
  // was not stored.
  EXPECT_TRUE(store.IsTieringResyncRunning(2));
  EXPECT_TRUE(HasLink(store, 6));
}

TEST(S3StoreTest, NextIdsSaturateAtTheLargestId) {
  S3Store store;
  // One past this id would wrap to 0, which names no bucket, so the next id stays at the largest
  // value.
  store.AddS3BucketCfg(0xffffffffu, Bucket(1));
  EXPECT_EQ(store.NextBucketId(), 0xffffffffu);
  store.AddS3TieringCfg(0xfffffffeu, Tiering(1));
  // One below the largest id the ordinary step of plus one still fits.
  EXPECT_EQ(store.NextTieringId(), 0xffffffffu);
}

// The management answer's five lists.
struct SyncLists {
  // Ids and configurations are separate lists paired by position, which is why their lengths can
  // disagree; a link brings its own id.
  std::list<uint32_t> bucket_ids;
  std::list<S3BucketCfg> buckets;
  std::list<uint32_t> tiering_ids;
  std::list<S3TieringCfg> tierings;
  std::list<S3LinkCfg> links;

  // Keeps the argument order in one place, so a test only fills the lists it cares about and
  // leaves the others empty.
  void Run(S3Store& store) {
    store.SyncS3InfoFromList(bucket_ids, buckets, tiering_ids, tierings, links);
  }
};

// A store holding buckets 1, 2, tierings 1, 2 and link 1.
void FillOld(S3Store& store) {
  SyncLists old;
  old.bucket_ids = {1, 2};
  old.buckets = {Bucket(1), Bucket(2)};
  old.tiering_ids = {1, 2};
  old.tierings = {Tiering(1), Tiering(2)};
  old.links.emplace_back(1);
  // Goes through a sync instead of single adds, since that is how links get into a store in these
  // tests.
  old.Run(store);
}

// Checks which part of the old contents survives when the paired lists differ in length. The
// expected ids tell the outcome apart: 1 and 2 mean kept, other ids mean replaced, and an empty
// list means cleared.
TEST(S3StoreTest, SyncListLengthRules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> bucket_ids;
    size_t bucket_cfgs;
    std::vector<uint32_t> tiering_ids;
    size_t tiering_cfgs;
    std::vector<uint32_t> want_buckets;
    std::vector<uint32_t> want_tierings;
  };
  // Unequal bucket lists keep the old buckets but still let the tierings in. Unequal tiering lists
  // keep the old tierings, and the old buckets too if new buckets were listed; with empty bucket
  // lists the buckets are cleared all the same. Empty lists of equal length count as paired and
  // clear the contents.
  const std::vector<Case> cases = {
      {"all pair up", {5, 6}, 2, {7}, 1, {5, 6}, {7}},
      {"three bucket ids, two configurations", {5, 6, 8}, 2, {7}, 1, {1, 2}, {7}},
      {"tiering ids longer than the configurations", {5, 6}, 2, {7, 9}, 1, {1, 2}, {1, 2}},
      {"tiering configurations longer than the ids", {5}, 1, {}, 2, {1, 2}, {1, 2}},
      {"empty bucket lists, unequal tiering lists", {}, 0, {7, 9}, 1, {}, {1, 2}},
      {"empty bucket lists, paired tierings", {}, 0, {7}, 1, {}, {7}},
      {"empty tiering lists", {5}, 1, {}, 0, {5}, {}},
      {"everything empty", {}, 0, {}, 0, {}, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    S3Store store;
    // Each case gets a fresh store with known old contents, so nothing carries over from the case
    // before.
    FillOld(store);
    SyncLists in;
    in.bucket_ids.assign(c.bucket_ids.begin(), c.bucket_ids.end());
    // The records carry ids from 50 up, and the tierings below from 70, so an entry filed under
    // its own id instead of the paired one would show in the lists.
    for (size_t i = 0; i < c.bucket_cfgs; ++i) in.buckets.push_back(Bucket(50 + i));
    in.tiering_ids.assign(c.tiering_ids.begin(), c.tiering_ids.end());
    for (size_t i = 0; i < c.tiering_cfgs; ++i) in.tierings.push_back(Tiering(70 + i));
    in.links.emplace_back(3);
    in.Run(store);
    EXPECT_EQ(BucketIds(store), c.want_buckets);
    EXPECT_EQ(TieringIds(store), c.want_tierings);
    // Links are replaced whatever the other lists hold.
    EXPECT_FALSE(HasLink(store, 1));
    EXPECT_TRUE(HasLink(store, 3));
  }
}

TEST(S3StoreTest, SyncBuildsEntriesByThePairedIds) {
  LogCapture log(5);
  S3Store store;
  // Id 40 is in none of the synced lists. It raises both next ids to 41 and leaves a state behind,
  // so the end of the test can tell that the sync touched neither.
  store.AddS3BucketCfg(40, Bucket(40));
  store.AddS3TieringCfg(40, Tiering(40));
  store.UpdateS3BucketState(40, 4);
  const uint32_t next_bucket = store.NextBucketId();
  const uint32_t next_tiering = store.NextTieringId();

  SyncLists in;
  // 5 occurs twice, with version 1 at the first place and version 2 at the third.
  in.bucket_ids = {5, 6, 5};
  S3BucketCfg secret_one = Bucket(5, 1);
  // Recognisable values for the search through the log lines. They sit in the earlier pair of 5,
  // which is replaced, so they pass through the log during building only.
  secret_one.access = "AKIDLOG";
  secret_one.secret = "SECRETLOG";
  in.buckets = {secret_one, Bucket(6), Bucket(5, 2)};  // the later pair of 5 wins
  in.tiering_ids = {8, 8};
  S3TieringCfg first = Tiering(8);
  S3TieringCfg later = Tiering(8);
  later.path = "/later";
  later.flag = 0;  // the store's entries carry 1
  in.tierings = {first, later};
  in.links.emplace_back(4);
  in.links.back().text = "first";
  // The same id again with another text, to tell which of the two is kept. Links go the other way
  // from buckets and tierings, where the later one wins.
  in.links.emplace_back(4);
  in.links.back().text = "second";
  in.links.emplace_back(2);
  in.Run(store);

  EXPECT_EQ(BucketIds(store), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(store.GetS3BucketCfg(5).ver, 2u);
  std::list<S3TieringCfg> tierings;
  store.ListS3TieringCfg(tierings);
  ASSERT_EQ(tierings.size(), 1u);
  EXPECT_EQ(tierings.front().path, "/later");
  EXPECT_EQ(tierings.front().flag, 1);
  S3LinkCfg link;
  ASSERT_TRUE(store.GetS3LinkCfg(4, link));
  EXPECT_EQ(link.text, "first");  // links: the first of a repeated id wins
  EXPECT_TRUE(HasLink(store, 2));

  // The sync leaves the states and the next ids.
  std::map<uint32_t, S3BucketState> states;
  store.ListS3BucketState(states);
  EXPECT_EQ(states, (std::map<uint32_t, S3BucketState>{{40, 4}}));
  EXPECT_EQ(store.NextBucketId(), next_bucket);
  EXPECT_EQ(store.NextTieringId(), next_tiering);

  // One line per pair while building and one per installed configuration,
  // the credentials masked.
  auto lines = log.LinesWith("bcfg=(host=");
  // Three pairs are logged while building, the replaced one included, and then the two
  // configurations that were installed, 5 and 6.
  EXPECT_EQ(lines.size(), 3u + 2u);
  for (auto const& line : lines) {
    EXPECT_NE(line.find("[DBG]"), std::string::npos);
    EXPECT_EQ(line.find("AKIDLOG"), std::string::npos);
    EXPECT_EQ(line.find("SECRETLOG"), std::string::npos);
  }
  // Three of the five lines name bucket 5, but just the one for the pair with the access value set
  // matches this text.
  EXPECT_EQ(log.LinesWith("bucket=5.b5 protocol=255 uri=255 access=*** secret=***").size(), 1u);
}

TEST(S3StoreTest, SyncCopiesTheTieringStateToItsLocalBucket) {
  struct Case {
    uint32_t local;
    uint32_t second;
    S3BucketState want_state_of_5;
  };
  // The tiering has state 2 and the buckets arrive with 3. With local 5 and second 7, bucket 5
  // ends with 2. Without a second bucket nothing is copied, and local 6 is not among the buckets,
  // so 5 keeps its 3.
  for (Case const& c : std::vector<Case>{{5, 7, 2}, {5, 0, 3}, {6, 7, 3}}) {
    S3Store store;
    SyncLists in;
    in.bucket_ids = {5, 7};
    in.buckets = {Bucket(5), Bucket(7)};
    in.tiering_ids = {1};
    in.tierings = {Tiering(1, c.local, c.second, 2)};
    in.Run(store);
    EXPECT_EQ(store.GetS3BucketCfg(5).state, c.want_state_of_5) << c.local << " " << c.second;
    // The second bucket does not take over the tiering's state in any of the cases.
    EXPECT_EQ(store.GetS3BucketCfg(7).state, 3);
  }
  // No new buckets: the stored ones are not touched.
  S3Store store;
  store.AddS3BucketCfg(5, Bucket(5));
  SyncLists in;
  // Two ids against one configuration make the bucket lists unequal, so the store keeps its old
  // bucket 5 while the tiering lists pair up. The state 2 of that tiering must not reach the old
  // bucket.
  in.bucket_ids = {5, 7};
  in.buckets = {Bucket(5)};
  in.tiering_ids = {1};
  in.tierings = {Tiering(1, 5, 7, 2)};
  in.Run(store);
  EXPECT_EQ(store.GetS3BucketCfg(5).state, 3);
}

TEST(S3StoreTest, ExecuteNowMarksSurviveOneSync) {
  S3Store store;
  FillOld(store);
  ASSERT_TRUE(store.SetExecNowByTieringID(1));
  ASSERT_TRUE(store.SetExecNowByTieringID(2));
  ASSERT_TRUE(store.SetExecNowByS3LinkID(1));

  SyncLists in;
  // 1 stays, 2 leaves and 3 is new, which covers the three ways a mark can meet a sync.
  in.tiering_ids = {1, 3};  // 2 leaves
  in.tierings = {Tiering(1), Tiering(3)};
  in.links.emplace_back(1);
  in.Run(store);
  EXPECT_TRUE(store.GetAndResetExecNowByTieringID(1));
  // The carried mark is an ordinary one: taking it once uses it up.
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(1));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(3));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(2));  // gone with its tiering
  EXPECT_FALSE(store.GetAndResetExecNowByS3LinkId(1));   // link marks are not kept

  // A mark set after one sync is carried by the next, and a tiering that
  // returns after leaving comes back without one.
  store.SetExecNowByTieringID(3);
  SyncLists again;
  // 2 comes back after one sync without it. Its mark from the start of the test went with the old
  // entry and must not reappear.
  again.tiering_ids = {2, 3};
  again.tierings = {Tiering(2), Tiering(3)};
  // Links are replaced by each sync, so link 1 has to be listed again for the checks at the end.
  again.links.emplace_back(1);
  again.Run(store);
  EXPECT_TRUE(store.GetAndResetExecNowByTieringID(3));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(2));

  EXPECT_FALSE(store.SetExecNowByS3LinkID(9));
  EXPECT_FALSE(store.GetAndResetExecNowByS3LinkId(9));
  EXPECT_TRUE(store.SetExecNowByS3LinkID(1));
  S3LinkCfg copy;
  ASSERT_TRUE(store.GetS3LinkCfg(1, copy));
  // As with tierings, the copy hides the mark and reading it does not consume it, which the take
  // below confirms.
  EXPECT_FALSE(copy.exec_now);
  EXPECT_TRUE(store.GetAndResetExecNowByS3LinkId(1));
  EXPECT_FALSE(store.GetAndResetExecNowByS3LinkId(1));
}

// Syncs install whole generations: readers see every bucket and tiering of
// one generation (the same `ver` and `num_1` throughout a list) and never a
// missing entry, while other writers change single entries and marks.
TEST(S3StoreThreadTest, ConcurrentReadersAndWriters) {
  LogCapture log(2);  // the WARN of an absent bucket would show a gap
  S3Store store;
  constexpr uint32_t kIds = 16;
  // Builds one complete generation whose number is written into each bucket, tiering and link.
  // Even ids get a second bucket, and the consistency runs through 0, 1 and 2, so the resync check
  // finds work: tiering 2 asks for 2 and tiering 4 for 1.
  auto generation = [&](uint32_t g) {
    SyncLists in;
    for (uint32_t id = 1; id <= kIds; ++id) {
      in.bucket_ids.push_back(id);
      in.buckets.push_back(Bucket(id, g));
      in.tiering_ids.push_back(id);
      S3TieringCfg t = Tiering(id, id, id % 2 == 0 ? id + 1 : 0, 3, id % 3);
      t.num_1 = g;
      in.tierings.push_back(t);
      in.links.emplace_back(id);
      in.links.back().num_1 = g;
    }
    return in;
  };
  // Installed before any thread starts, so an empty store or a missing entry counts as an error
  // from the first read on.
  generation(0).Run(store);

  std::atomic<bool> stop{false};
  // Counted by the readers instead of asserted on the spot, so the verdict comes once, after the
  // join.
  std::atomic<int> torn{0};
  std::atomic<uint64_t> marks_set{0}, marks_taken{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {
    // The lists are built before the call, so the store works on a finished generation while the
    // readers go on.
    for (uint32_t g = 1; !stop; ++g) generation(g).Run(store);
  });
  threads.emplace_back([&] {
    // Single-entry writers on ids the syncs do not use.
    for (uint32_t i = 0; !stop; ++i) {
      store.AddS3BucketCfg(100 + i % 4, Bucket(100));
      // Removes the bucket added two rounds earlier: round 2 adds 102 and deletes 100. In the
      // first two rounds that bucket is not there yet, and the failed delete does not matter.
      store.DeleteS3BucketCfg(100 + (i + 2) % 4);
      store.UpdateS3BucketState(i % kIds + 1, static_cast<S3BucketState>(i % 5));
      // Only the state of a listed tiering can be taken over, so the default num_1 of this record
      // does not disturb the generation number that the readers compare.
      std::list<S3TieringCfg> update{Tiering(i % kIds + 1, 0, 0, i % 5)};
      store.UpdateS3TieringCfgList(update);
      bool changed = false;
      store.SetBucketDefaultConsistency(i % kIds + 1, i % 3, changed);
    }
  });
  threads.emplace_back([&] {
    for (uint32_t i = 0; !stop; ++i) {
      // A set on an already marked tiering returns true as well, so this counter may run ahead of
      // the marks that can be taken.
      if (store.SetExecNowByTieringID(i % kIds + 1)) ++marks_set;
      store.SetExecNowByS3LinkID(i % kIds + 1);
      // Reads the tierings and changes resync records in one call, while the other writers replace
      // the tierings.
      store.CheckS3TieringNeedResync();
    }
  });
  threads.emplace_back([&] {
    for (uint32_t i = 0; !stop; ++i) {
      if (store.GetAndResetExecNowByTieringID(i % kIds + 1)) ++marks_taken;
      store.GetAndResetExecNowByS3LinkId(i % kIds + 1);
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        std::list<uint32_t> ids;
        std::list<S3BucketCfg> buckets;
        store.GetS3BucketCfgAsList(ids, buckets);
        std::map<uint32_t, uint32_t> vers;
        auto b = buckets.begin();
        for (uint32_t id : ids) {
          // The other writer's buckets from 100 up carry no generation and are left out of the
          // count, but the iterator below must still move past them to stay beside its id.
          if (id <= kIds) vers[b->ver] += 1;
          ++b;
        }
        // One map key means one generation in the list, and its count of 16 means that no bucket
        // was missing.
        if (vers.size() != 1 || vers.begin()->second != kIds) ++torn;
        std::list<S3TieringCfg> tierings;
        store.ListS3TieringCfg(tierings);
        // No thread adds or deletes single tierings, so the size has to be exact. Unequal numbers
        // at the two ends would mean a list mixed from two generations.
        if (tierings.size() != kIds || tierings.front().num_1 != tierings.back().num_1) ++torn;
        for (uint32_t id = 1; id <= kIds; ++id) {
          // These lookups may fall into different generations, so they ask just for presence and
          // the right id, which hold in all of them.
          if (store.GetS3BucketCfg(id).id != id) ++torn;
          S3BucketInfo info;
          if (!store.GetBucketInfo(id, info) || info.local_bucket_id != id) ++torn;
          if (!HasLink(store, id)) ++torn;
          // The results of this and the next call depend on timing and are ignored; the calls add
          // readers that compete for the locks.
          store.checkTieringPath("/t1");
          store.IsTieringResyncRunning(id);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  // The checks below read the counters and the leftover marks, so all threads must have stopped
  // first.
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(log.LinesWith("Absent bucket cfg").empty());
  EXPECT_GT(marks_set.load(), 0u);
  uint64_t left = 0;
  // Collects the marks nobody took before the stop; without them a mark set in the last moment
  // would be missing from the sum.
  for (uint32_t id = 1; id <= kIds; ++id) left += store.GetAndResetExecNowByTieringID(id) ? 1 : 0;
  // A mark is taken at most once: repeated sets before a take collapse, and
  // marks of kept ids are carried by every sync, so none is taken twice.
  EXPECT_LE(marks_taken.load() + left, marks_set.load());
  // Guards against passing trivially: if marks were lost in the syncs, the upper bound alone would
  // still hold with a sum of 0.
  EXPECT_GT(marks_taken.load() + left, 0u);
}

}  // namespace
