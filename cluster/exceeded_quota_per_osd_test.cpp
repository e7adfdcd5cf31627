/*
 * Checks the set of quota stores first alone and then attached to an OsdMapper, which adds and
 * removes stores as OSDs come and go. Store identity is compared by pointer, since a replaced
 * store would lose the ids it holds.
 */
#include "cluster/exceeded_quota_per_osd.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>

#include "cluster/osd_mapper.h"
#include "testing/log_capture.h"

namespace {

const char kTwice[] = "Tried to add exceeded quota store, which already exists.osd_id=5";

TEST(ExceededQuotaPerOsdTest, AddGetRemove) {
  LogCapture log(5);
  ExceededQuotaPerOsd set;
  EXPECT_EQ(set.get(5), nullptr);

  auto first = set.add(5, true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->user_space->empty());
  // A repeated add hands back the same store; only the call that is not quiet logs.
  EXPECT_EQ(set.add(5, true), first);
  EXPECT_TRUE(log.LinesWith(kTwice).empty());
  EXPECT_EQ(set.add(5, false), first);
  auto twice = log.LinesWith(kTwice);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NE(twice[0].find("[INFO]"), std::string::npos);
  EXPECT_NE(twice[0].find(" add:"), std::string::npos);
  EXPECT_EQ(set.get(5), first);

  set.remove(6);  // no store: nothing happens
  EXPECT_EQ(set.get(5), first);
  set.remove(5);
  EXPECT_EQ(set.get(5), nullptr);
  // Marks the removed store, so that the next add can be shown to return a new, empty one.
  first->user_space->insert(1000);  // a holder keeps its store
  auto second = set.add(5, false);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->user_space->empty());
  // The count is still one: adding after a removal is no duplicate.
  EXPECT_EQ(log.LinesWith(kTwice).size(), 1u);
}

TEST(ExceededQuotaPerOsdTest, OsdMapKeepsTheSetInStep) {
  LogCapture log(5);
  ExceededQuotaPerOsd set;
  OsdMapper osds;
  osds.AttachExceededQuotaStores(&set);
  EXPECT_TRUE(osds.MapOsd(5, 1).second);
  auto store = set.get(5);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(osds.MapOsd(5, 2).second);  // a new node for a known OSD keeps its store
  EXPECT_EQ(set.get(5), store);
  EXPECT_EQ(osds.node_id(5), 2u);

  // Bulk replacement: quiet adds, stores of OSDs that left are dropped.
  osds.SyncOsdsFromMap({{5, 2}, {6, 2}, {7, 3}});
  // OSD 5 was already mapped, so the bulk replacement must leave its store untouched.
  EXPECT_EQ(set.get(5), store);
  EXPECT_NE(set.get(6), nullptr);
  EXPECT_TRUE(log.LinesWith("Tried to add exceeded quota store").empty());
  // The list starts with an entry of its own to show that GetOsdsByNode appends and does not
  // clear.
  std::list<uint16_t> on_two{1};
  osds.GetOsdsByNode(2, on_two);
  EXPECT_EQ(on_two, (std::list<uint16_t>{1, 5, 6}));

  // Node 2 holds OSDs 5 and 6, hence the count of 2; OSD 7 belongs to node 3 and stays.
  EXPECT_EQ(osds.UnmapNode(2), 2u);
  EXPECT_EQ(set.get(5), nullptr);
  EXPECT_EQ(set.get(6), nullptr);
  EXPECT_NE(set.get(7), nullptr);
  EXPECT_TRUE(osds.UnmapOsd(7));
  EXPECT_FALSE(osds.UnmapOsd(7));
  EXPECT_EQ(set.get(7), nullptr);
  EXPECT_FALSE(osds.HasOsd(7));
}

}  // namespace
