/*
 * Checks how a tiering configuration copies: which values travel, and that the execute-now mark
 * stays in the record where it was set. One helper builds a marked record and another compares the
 * values, leaving `flag` and the mark to the tests, since a whole copy and `CopyAllButFlag` treat
 * those two differently.
 */
#include "tiering/records/s3_tiering_cfg.h"

#include <gtest/gtest.h>

#include <list>
#include <utility>
#include <vector>

namespace {

S3TieringCfg Marked() {
  S3TieringCfg t;
  t.exec_now = true;
  t.value_1 = 1;
  t.text_1 = "a";
  t.tiering_id = 2;
  t.local_bucket_id = 3;
  t.second_bucket_id = 4;
  t.state = 5;
  t.consistency = 2;
  t.path = "/p";
  t.text_2 = "b";
  t.flag = 7;
  t.text_3 = "c";
  t.num_1 = 8;
  t.num_2 = 9;
  return t;
}

void ExpectSameValues(S3TieringCfg const& a, S3TieringCfg const& b) {
  EXPECT_EQ(a.value_1, b.value_1);
  EXPECT_EQ(a.text_1, b.text_1);
  EXPECT_EQ(a.tiering_id, b.tiering_id);
  EXPECT_EQ(a.local_bucket_id, b.local_bucket_id);
  EXPECT_EQ(a.second_bucket_id, b.second_bucket_id);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.consistency, b.consistency);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.text_2, b.text_2);
  EXPECT_EQ(a.text_3, b.text_3);
  EXPECT_EQ(a.num_1, b.num_1);
  EXPECT_EQ(a.num_2, b.num_2);
}

TEST(S3TieringCfgTest, Defaults) {
  S3TieringCfg t;
  EXPECT_FALSE(t.exec_now);
  EXPECT_EQ(t.tiering_id, 0u);
  EXPECT_EQ(t.state, 3);
  EXPECT_EQ(t.consistency, 0);
  EXPECT_EQ(t.flag, 1);
  EXPECT_TRUE(t.path.empty());
}

TEST(S3TieringCfgTest, CopiesNeverCarryTheExecuteNowMark) {
  S3TieringCfg const src = Marked();
  // A copy would have dropped the mark, so this also needs `Marked` to build its result in place;
  // without a mark in `src` the checks below would prove nothing.
  ASSERT_TRUE(src.exec_now);

  S3TieringCfg constructed(src);
  EXPECT_FALSE(constructed.exec_now);
  ExpectSameValues(constructed, src);
  EXPECT_EQ(constructed.flag, 7);

  // Assignment clears a mark the target had and does not take the source's.
  S3TieringCfg assigned;
  assigned.exec_now = true;
  assigned = src;
  EXPECT_FALSE(assigned.exec_now);
  ExpectSameValues(assigned, src);
  EXPECT_EQ(assigned.flag, 7);

  S3TieringCfg marked = Marked();
  // The type declares its own copy constructor and so has no move constructor: this copies, and
  // the mark is dropped.
  S3TieringCfg moved(std::move(marked));
  EXPECT_FALSE(moved.exec_now);
  EXPECT_EQ(moved.path, "/p");

  std::list<S3TieringCfg> list{src, src};
  std::vector<S3TieringCfg> grown;
  // Growing past the capacity copies the earlier elements into new storage, so they go through the
  // copy constructor again.
  for (int i = 0; i < 10; ++i) grown.push_back(src);
  for (auto const& t : list) EXPECT_FALSE(t.exec_now);
  for (auto const& t : grown) EXPECT_FALSE(t.exec_now);
  EXPECT_TRUE(src.exec_now);
}

TEST(S3TieringCfgTest, CopyAllButFlagKeepsTheTargetsFlagAndMark) {
  S3TieringCfg target;
  target.flag = 1;
  target.exec_now = true;
  target.CopyAllButFlag(Marked());
  ExpectSameValues(target, Marked());
  // The source has 7 here, so 1 can only be the target's own.
  EXPECT_EQ(target.flag, 1);
  EXPECT_TRUE(target.exec_now);
}

}  // namespace
