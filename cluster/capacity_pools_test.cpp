/*
 * Drives the node and OSD pools through their public operations and compares layers, node
 * groupings, log lines and state text with exact expected values. Target choice is random, so the
 * choice tests instead check properties over repeated draws, such as which layer an id came from,
 * how many were taken and that none repeats. To tell layers apart, most of these tests give each
 * layer its own id range. Every test builds its own pool object, so no state passes from one to
 * the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/node_capacity_pools.h"
#include "cluster/osd_capacity_pools.h"
#include "testing/log_capture.h"

namespace {

const DynamicPoolLimits kNoLimits{};
constexpr int kRounds = 300;  // random choices are checked over many draws

// The order of the lists has to follow CapacityPoolType, because the pools index their layers by
// that enum.
std::vector<std::list<uint16_t>> Lists(std::list<uint16_t> normal, std::list<uint16_t> low,
                                       std::list<uint16_t> emergency,
                                       std::list<uint16_t> abnormal = {}) {
  return {normal, low, emergency, abnormal};
}

// Both ends are included, so Range(1, 3) gives 1, 2, 3. `to` has to stay below 65535: the 16-bit
// counter wraps to 0 after that value and the loop condition would hold forever.
std::list<uint16_t> Range(uint16_t from, uint16_t to) {
  std::list<uint16_t> ids;
  for (uint16_t id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// Tests the shared choice code through a NodeCapacityPools. The layers are replaced as a whole by
// each Layers call, so one test can run through many setups on the same object.
class ChooseTest : public ::testing::Test {
 protected:
  ChooseTest() : pools_(false, kNoLimits, kNoLimits) {}

  void Layers(std::list<uint16_t> normal, std::list<uint16_t> low, std::list<uint16_t> emergency,
              std::list<uint16_t> abnormal = {}) {
    // With false the pool accepts whatever lists it gets; with true it refuses four empty lists,
    // as WholeLayerReplacement shows.
    pools_.SyncLayersFromLists(Lists(normal, low, emergency, abnormal), false);
  }
  // `out` is taken by value, so a caller's prefill stays unchanged and can be compared with the
  // result. The default minimum of 0 keeps Emergency out of a choice without preferences.
  std::vector<uint16_t> Choose(uint32_t count, const std::list<uint16_t>* preferred,
                               uint32_t min_count = 0, std::vector<uint16_t> out = {}) {
    pools_.ChooseOsds(count, preferred, &out, min_count);
    return out;
  }
  // Both bounds are included. The set folds repeated ids into one, so a duplicate in `ids` makes
  // the counts of the ranges add up to less than ids.size().
  static std::set<uint16_t> In(std::vector<uint16_t> const& ids, uint16_t from, uint16_t to) {
    std::set<uint16_t> found;
    for (uint16_t id : ids) {
      if (id >= from && id <= to) found.insert(id);
    }
    return found;
  }

  NodeCapacityPools pools_;
};

TEST_F(ChooseTest, NoPrefOneIdPerRotatedWindow) {
  Layers(Range(1, 10), {}, {});
  std::set<uint16_t> seen;
  // With even draws an id is picked with a chance of 3/10 per round, so the chance that it is
  // missed in all 300 rounds is 0.7^300, about 3e-47. The check on `seen` therefore does not fail
  // by bad luck.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint16_t> out = Choose(3, nullptr);
    ASSERT_EQ(out.size(), 3u);
    // Some rotation s puts the three picks, in output order, into the
    // windows 0-2, 3-5 and 6-9 of the layer rotated by s.
    bool fits = false;
    // The rotation that was drawn is not visible from outside, so all ten are tried and one that
    // fits is enough.
    for (int s = 0; s < 10 && !fits; ++s) {
      // Position of an id in the layer rotated by s: id 2 with s = 4 gives (2 - 1 - 4 + 10) % 10 =
      // 7, which is in the third window. Adding 10 keeps the left operand of % from going
      // negative, as id - 1 - s can be as low as -9.
      auto rel = [&](uint16_t id) { return (id - 1 - s + 10) % 10; };
      // rel is between 0 and 9, so the first window needs just an upper bound and the last one
      // just a lower bound.
      fits = rel(out[0]) <= 2 && rel(out[1]) >= 3 && rel(out[1]) <= 5 && rel(out[2]) >= 6;
    }
    EXPECT_TRUE(fits) << out[0] << " " << out[1] << " " << out[2];
    seen.insert(out.begin(), out.end());
  }
  EXPECT_EQ(seen.size(), 10u);  // every id gets chosen now and then

  // Asking for the whole layer or more gives every id once, rotated.
  std::vector<uint16_t> all = Choose(15, nullptr);
  ASSERT_EQ(all.size(), 10u);
  // Each id must be the cyclic successor of the one before: 4 is followed by 4 % 10 + 1 = 5, and
  // 10 by 10 % 10 + 1 = 1.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] % 10 + 1);
}

// Walks the order Normal, Low, Emergency by table. The ids 1-9, 11-19 and 21-29 stand for these
// layers, so the origin of a chosen id can be read from its value.
TEST_F(ChooseTest, NoPrefLayerFallThrough) {
  struct Row {
    const char* what;
    std::list<uint16_t> normal, low, emergency;
    uint32_t count, min_count;
    size_t normal_n, low_n, emergency_n;  // how many from each layer
  };
  // In "low then emergency" Low yields only id 11; 1 is below the minimum of 2, so Emergency is
  // opened and fills up to the count of 3, not just to the minimum, giving 1 + 2. In "low reaches
  // minimum" two ids are found, which meets the minimum of 2, so the result stays one short of the
  // count.
  const std::vector<Row> rows = {
      {"normal then low", Range(1, 2), Range(11, 15), Range(21, 23), 4, 4, 2, 2, 0},
      {"normal alone suffices", Range(1, 5), Range(11, 15), Range(21, 23), 3, 3, 3, 0, 0},
      // Emergency is never used while Normal holds an id.
      {"normal without low", Range(1, 2), {}, Range(21, 23), 4, 4, 2, 0, 0},
      {"emergency below minimum", {}, {}, Range(21, 23), 2, 1, 0, 0, 2},
      {"emergency not needed", {}, {}, Range(21, 23), 2, 0, 0, 0, 0},
      {"low then emergency", {}, Range(11, 11), Range(21, 23), 3, 2, 0, 1, 2},
      {"low reaches minimum", {}, Range(11, 12), Range(21, 23), 3, 2, 0, 2, 0},
      {"abnormal never", {}, {}, {}, 2, 2, 0, 0, 0},
      {"nothing wanted", Range(1, 3), {}, {}, 0, 0, 0, 0, 0},
  };
  for (Row const& r : rows) {
    // Abnormal is filled in every row. An id taken from it would fall in none of the three ranges
    // and show up in the total size check below.
    Layers(r.normal, r.low, r.emergency, Range(31, 33));
    std::vector<uint16_t> out = Choose(r.count, nullptr, r.min_count);
    EXPECT_EQ(In(out, 1, 9).size(), r.normal_n) << r.what;
    EXPECT_EQ(In(out, 11, 19).size(), r.low_n) << r.what;
    EXPECT_EQ(In(out, 21, 29).size(), r.emergency_n) << r.what;
    EXPECT_EQ(out.size(), r.normal_n + r.low_n + r.emergency_n) << r.what;
  }
}

// Starts with five ids already in the output, more than the count asked for. A plain unsigned
// subtraction of 2 - 5 would give 4294967293 missing ids and empty the later layers into the
// result.
TEST_F(ChooseTest, PrefilledOutputNeverWrapsTheCount) {
  const std::vector<uint16_t> prefill{100, 101, 102, 103, 104};
  // Normal gives the count asked for; nothing more is missing after it.
  Layers(Range(1, 10), Range(11, 15), {});
  // The Normal pass appends its three ids regardless of the prefill, so 5 + 3 = 8. The size is
  // then above the count of 3 and Low is left alone.
  std::vector<uint16_t> out = Choose(3, nullptr, 0, prefill);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_TRUE(In(out, 11, 19).empty());
  // With Normal empty the output already holds more than the count: Low
  // and Emergency add nothing, whatever the minimum.
  Layers({}, Range(11, 15), Range(21, 23));
  EXPECT_EQ(Choose(2, nullptr, 10, prefill), prefill);
  // The preference passes likewise: Normal holds no preferred id, and then
  // nothing is missing.
  const std::list<uint16_t> pref{11, 21};
  EXPECT_EQ(Choose(2, &pref, 0, prefill), prefill);
  // Now the preferred id 11 is in Normal, and the first strict pass appends it even though the
  // output is already over the count. Id 21 is preferred too but sits in Emergency, which is not
  // reached.
  Layers({11}, Range(12, 15), Range(21, 23));
  std::vector<uint16_t> more = prefill;
  more.push_back(11);
  EXPECT_EQ(Choose(2, &pref, 0, prefill), more);
}

TEST_F(ChooseTest, WithPreferences) {
  struct Row {
    const char* what;
    std::list<uint16_t> normal, low, emergency, pref;
    uint32_t count;
    // Its size is also the exact number of ids expected. A slot allows several ids where the
    // random start may pick any of them.
    std::vector<std::set<uint16_t>> expect;  // per output slot, the ids allowed there
  };
  // In "strict stops at the count" ids 2 and 3 fill both places from Normal, in either order, and
  // 12 in Low is not reached. In "relaxed fill" a count of 4 takes both Normal ids, the one Low id
  // and one of the two in Emergency. These rows run with a minimum of 0 and still use Emergency,
  // so with preferences the minimum does not hold that layer back.
  const std::vector<Row> rows = {
      {"strict from each layer",
       Range(1, 3),
       Range(11, 13),
       Range(21, 23),
       {2, 12, 22},
       3,
       {{2}, {12}, {22}}},
      {"strict stops at the count",
       Range(1, 3),
       Range(11, 13),
       {},
       {2, 3, 12},
       2,
       {{2, 3}, {2, 3}}},
      // One preferred id in Low and nothing in Normal: no relaxed pass.
      {"strict finds one", {}, {3, 7}, {8}, {7, 99}, 2, {{7}}},
      {"repeated preference", Range(3, 5), {}, {}, {3, 3}, 2, {{3}}},
      // Only ids outside every layer: relaxed passes fill Normal, Low,
      // then Emergency.
      {"relaxed fill", Range(1, 2), {3}, {4, 5}, {50, 60}, 4, {{1, 2}, {1, 2}, {3}, {4, 5}}},
      {"nothing wanted", Range(1, 2), {}, {}, {1}, 0, {}},
  };
  for (Row const& r : rows) {
    Layers(r.normal, r.low, r.emergency);
    for (int round = 0; round < 20; ++round) {
      std::vector<uint16_t> out = Choose(r.count, &r.pref);
      // Has to stop the test on a mismatch, since the loop below indexes r.expect by output
      // position.
      ASSERT_EQ(out.size(), r.expect.size()) << r.what;
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(r.expect[i].count(out[i]), 1u) << r.what << " slot " << i << " " << out[i];
      }
      // The slot check alone would accept 1, 1 for two slots that both allow {1, 2}.
      EXPECT_EQ(std::set<uint16_t>(out.begin(), out.end()).size(), out.size()) << r.what;
    }
  }
  // An empty preference list is no preference.
  Layers(Range(1, 4), {}, {});
  const std::list<uint16_t> none;
  EXPECT_EQ(Choose(2, &none).size(), 2u);
}

// Choosers share the lock and the random state while a writer moves ids
// between layers: every choice stays a set of distinct known ids.
TEST(NodeCapacityPoolsTest, ConcurrentChoosersAndWriter) {
  NodeCapacityPools pools(false, kNoLimits, kNoLimits);
  pools.SyncLayersFromLists(Lists(Range(1, 20), Range(21, 40), Range(41, 45)), false);
  std::vector<std::thread> threads;
  // Each chooser writes only its own element, so the counters need no lock; the main thread reads
  // them after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pools, &bad, t] {
      // Ids 3, 25 and 44 start in Normal, Low and Emergency; 60 is in no layer at any time.
      const std::list<uint16_t> pref{3, 25, 44, 60};
      for (int i = 0; i < 2000; ++i) {
        std::vector<uint16_t> out;
        pools.ChooseOsds(6, i % 2 == 0 ? &pref : nullptr, &out, 6);
        const std::set<uint16_t> distinct(out.begin(), out.end());
        // The test for an empty output must come before the dereference of rbegin(), which is
        // undefined on an empty set. 45 is the highest id that the pool ever holds.
        if (distinct.size() != out.size() || out.size() > 6 || out.empty() ||
            *distinct.rbegin() > 45) {
          ++bad[t];
        }
      }
    });
  }
  threads.emplace_back([&pools] {
    for (int i = 0; i < 2000; ++i) {
      // 45 is a multiple of 3, so an id gets the same target layer on every lap: 1 goes to Normal,
      // 2 to Low, 3 to Emergency. Moves go on after the first lap because of the removals below:
      // id 1 is put back into Low at i = 0 and returns to Normal at i = 45.
      const uint16_t id = static_cast<uint16_t>(1 + i % 45);
      pools.AddOrUpd(id, static_cast<CapacityPoolType>(i % 3));
      // Removal and re-adding are separate calls, so a chooser may run between them and miss this
      // id. At most one id is absent at a time, which is why an empty choice counts as an error.
      if (i % 7 == 0) pools.remove(id);
      if (i % 7 == 0) pools.AddIfNotExists(id, CapacityPoolType::Low);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(NodeCapacityPoolsTest, AddUpdateRemove) {
  NodeCapacityPools pools(false, kNoLimits, kNoLimits);
  // Starts as Normal so that the failed lookup can be seen to write Emergency into it.
  CapacityPoolType layer = CapacityPoolType::Normal;
  EXPECT_FALSE(pools.GetLayerAssignment(4, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Emergency);

  EXPECT_TRUE(pools.AddIfNotExists(4, CapacityPoolType::Low));
  // The refused call asks for Normal, and the lookup below shows that the id stays in Low.
  EXPECT_FALSE(pools.AddIfNotExists(4, CapacityPoolType::Normal));
  EXPECT_TRUE(pools.GetLayerAssignment(4, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Low);

  // AddOrUpd returns true when it changed something; the same call again finds the id in place and
  // returns false.
  EXPECT_TRUE(pools.AddOrUpd(4, CapacityPoolType::Normal));
  EXPECT_FALSE(pools.AddOrUpd(4, CapacityPoolType::Normal));
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({4}, {}, {}));

  pools.remove(4);
  pools.remove(9);  // unknown: nothing happens
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({}, {}, {}));

  EXPECT_STREQ(CapacityPools::LayerTypeToStr(CapacityPoolType::Abnormal), "Abnormal");
  EXPECT_STREQ(CapacityPools::LayerTypeToStr(static_cast<CapacityPoolType>(4)), "Unknown/Invalid");
}

TEST(NodeCapacityPoolsTest, WholeLayerReplacement) {
  LogCapture log(5);
  NodeCapacityPools pools(false, kNoLimits, kNoLimits);
  // The layers are sets, so the repeated 1 is stored once.
  pools.SyncLayersFromLists(Lists({1, 1, 2}, {3}, {}, {4}), true);
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({1, 2}, {3}, {}, {4}));

  // With the flag set, four empty lists are refused and the old contents stay. The same lists with
  // false, further down, do empty the pool.
  pools.SyncLayersFromLists(Lists({}, {}, {}), true);
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({1, 2}, {3}, {}, {4}));
  auto refused =
      log.LinesWith("CapacityPool can't be empty unless mgr is restarting or mds is initializing");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("[INFO]"), std::string::npos);
  EXPECT_NE(refused[0].find(" SyncLayersFromLists:"), std::string::npos);

  pools.SyncLayersFromLists(Lists({}, {}, {}), false);
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({}, {}, {}));

  std::vector<std::set<uint16_t>> sets{{7}, {}, {8}, {}};
  pools.syncPoolsFromSets(sets);
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({7}, {}, {8}));
  // The caller is left with four empty sets. The pool had just been emptied, so this result fits a
  // swap with the old layers as well as a move.
  EXPECT_EQ(sets, (std::vector<std::set<uint16_t>>(4)));
}

TEST(NodeCapacityPoolsTest, StateText) {
  NodeCapacityPools pools(false, kNoLimits, kNoLimits);
  pools.SyncLayersFromLists(Lists({1, 2}, {}, {}), false);
  // Ids are printed with two spaces before each, and an empty layer gives a blank line. With
  // dynamic limits off, the threshold and dynamic limit lines are left out.
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n"
            " lowSpace: 0\n"
            " emergencySpace: 0\n"
            " lowInodes: 0\n"
            " emergencyInodes: 0\n"
            " dynamicLimits: off\n"
            "\n"
            " pool Normal:\n"
            "  1  2\n"
            " pool Low:\n"
            "\n"
            " pool Emergency:\n"
            "\n"
            " pool Abnormal:\n"
            "\n");
}

TEST(OsdCapacityPoolsTest, NodesFollowTheirOsds) {
  OsdCapacityPools pools(false, kNoLimits, kNoLimits);
  using Grouping = std::vector<OsdCapacityPools::NodeGrouping>;
  EXPECT_TRUE(pools.AddIfNotExists(3, 7, CapacityPoolType::Low));
  EXPECT_TRUE(pools.AddIfNotExists(5, 7, CapacityPoolType::Low));
  // The OSD is already known under node 7, so nothing changes, and the different layer in the call
  // is ignored.
  EXPECT_FALSE(pools.AddIfNotExists(3, 7, CapacityPoolType::Normal));
  EXPECT_EQ(pools.layersByNode, (Grouping{{}, {{7, {3, 5}}}, {}, {}}));

  // Another node: the OSD keeps its layer and takes the node; the old
  // node's entry in that layer is left as it was.
  EXPECT_TRUE(pools.AddIfNotExists(3, 8, CapacityPoolType::Normal));
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({}, {3, 5}, {}));
  EXPECT_EQ(pools.osdNodes, (std::map<uint16_t, uint32_t>{{3, 8}, {5, 7}}));
  EXPECT_EQ(pools.layersByNode, (Grouping{{}, {{7, {3, 5}}, {8, {3}}}, {}, {}}));

  // A move to another layer cleans the old layer and the old node's entry
  // there (which stays, empty).
  EXPECT_TRUE(pools.AddOrUpd(5, 9, CapacityPoolType::Normal));
  EXPECT_FALSE(pools.AddOrUpd(5, 9, CapacityPoolType::Normal));
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({5}, {3}, {}));
  EXPECT_EQ(pools.layersByNode, (Grouping{{{9, {5}}}, {{7, {3}}, {8, {3}}}, {}, {}}));

  // Removing the last OSD of a node deletes that node's entry; the node
  // record of the OSD stays.
  pools.remove(5);
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({}, {3}, {}));
  EXPECT_EQ(pools.layersByNode, (Grouping{{}, {{7, {3}}, {8, {3}}}, {}, {}}));
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(5, pools.osdNodes), 9u);
  // 0 is the answer for an OSD without a node record.
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(6, pools.osdNodes), 0u);
}

// An OSD added again under another node in the same layer leaves the old
// node's entry listing it, also after the OSD is removed; target choice reads
// only the plain layers, so it never picks the removed OSD.
TEST(OsdCapacityPoolsTest, ChoiceNeverPicksAnOsdLeftInAnOldNodesEntry) {
  OsdCapacityPools pools(false, kNoLimits, kNoLimits);
  EXPECT_TRUE(pools.AddIfNotExists(5, 7, CapacityPoolType::Low));
  EXPECT_TRUE(pools.AddIfNotExists(5, 8, CapacityPoolType::Low));
  EXPECT_TRUE(pools.AddIfNotExists(6, 7, CapacityPoolType::Low));
  // OSD 5 is recorded under node 8 by now, so the removal cleans that entry, which becomes empty
  // and is deleted. Node 7's entry keeps listing 5.
  pools.remove(5);
  EXPECT_EQ(pools.layersByNode,
            (std::vector<OsdCapacityPools::NodeGrouping>{{}, {{7, {5, 6}}}, {}, {}}));
  for (int i = 0; i < 20; ++i) {
    std::vector<uint16_t> out;
    // Asks for four with a minimum of four, yet only OSD 6 is left in a plain layer, so the result
    // is shorter than both.
    pools.ChooseOsds(4, nullptr, &out, 4);
    EXPECT_EQ(out, (std::vector<uint16_t>{6}));
    const std::list<uint16_t> preferred{5, 6};
    out.clear();
    pools.ChooseOsds(4, &preferred, &out, 0);
    EXPECT_EQ(out, (std::vector<uint16_t>{6}));
    const std::list<uint16_t> only_removed{5};
    out.clear();
    pools.ChooseOsds(2, &only_removed, &out, 0);  // relaxed passes fill
    EXPECT_EQ(out, (std::vector<uint16_t>{6}));
  }
}

TEST(OsdCapacityPoolsTest, SyncGroupsByNodeAndTakesTheMap) {
  OsdCapacityPools pools(false, kNoLimits, kNoLimits);
  // This OSD is not in the lists or the map passed below; the sync must drop both its layer entry
  // and its node record.
  pools.AddIfNotExists(40, 4, CapacityPoolType::Low);
  std::map<uint16_t, uint32_t> nodes{{1, 10}, {2, 10}, {3, 0}, {5, 11}};
  pools.SyncLayersFromLists(Lists({1, 3}, {2, 4, 5}, {}), nodes);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(pools.getPoolsAsLists(), Lists({1, 3}, {2, 4, 5}, {}));
  // OSD 3 (node 0) and OSD 4 (no node) are not grouped.
  EXPECT_EQ(pools.layersByNode, (std::vector<OsdCapacityPools::NodeGrouping>{
                                    {{10, {1}}}, {{10, {2}}, {11, {5}}}, {}, {}}));
  EXPECT_EQ(pools.osdNodes, (std::map<uint16_t, uint32_t>{{1, 10}, {2, 10}, {3, 0}, {5, 11}}));
  std::vector<uint16_t> out;
  // Two ids from Normal and three from Low make up the five. OSDs 3 and 4 are among them although
  // no node entry lists them.
  pools.ChooseOsds(5, nullptr, &out, 0);
  EXPECT_EQ(std::set<uint16_t>(out.begin(), out.end()), (std::set<uint16_t>{1, 2, 3, 4, 5}));
}

TEST(OsdCapacityPoolsTest, StateTextWithDynamicLimits) {
  // The values differ within each struct, so two fields printed in each other's place would change
  // the text. The negative ones show that limits are printed as signed numbers.
  const DynamicPoolLimits space{10, 5, 3, 2, -1, -2};
  const DynamicPoolLimits inodes{100, 50, 30, 20, 10, 0};
  OsdCapacityPools pools(true, space, inodes);
  pools.AddIfNotExists(3, 7, CapacityPoolType::Normal);
  pools.AddIfNotExists(5, 7, CapacityPoolType::Normal);
  pools.AddIfNotExists(9, 8, CapacityPoolType::Abnormal);
  // Kept apart from the head because the same blocks are expected again after the limits change.
  const std::string layer_blocks =
      " pool Normal:\n"
      "  plain pool contents:\n"
      "   3 5 \n"
      "  grouped pool contents:\n"
      "   nodeID: 7\n"
      "    3 5 \n"
      "\n"
      " pool Low:\n"
      "  plain pool contents:\n"
      "   \n"
      "  grouped pool contents:\n"
      "\n"
      " pool Emergency:\n"
      "  plain pool contents:\n"
      "   \n"
      "  grouped pool contents:\n"
      "\n"
      " pool Abnormal:\n"
      "  plain pool contents:\n"
      "   9 \n"
      "  grouped pool contents:\n"
      "   nodeID: 8\n"
      "    9 \n"
      "\n";
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n"
            " lowSpace: 10\n"
            " emergencySpace: 5\n"
            " lowInodes: 100\n"
            " emergencyInodes: 50\n"
            " dynamicLimits: on\n"
            "  normalSpaceSpreadThreshold: 3\n"
            "  lowSpaceSpreadThreshold: 2\n"
            "  lowSpaceDynamicLimit: -1\n"
            "  emergencySpaceDynamicLimit: -2\n"
            "  normalInodesSpreadThreshold: 30\n"
            "  lowInodesSpreadThreshold: 20\n"
            "  lowInodesDynamicLimit: 10\n"
            "  emergencyInodesDynamicLimit: 0\n"
            "\n" +
                layer_blocks);
  {
    // The braces end the guard before the state is read: GetStateAsStr takes the same lock shared
    // and would block on a writer in its own thread.
    CapacityPools::WriteGuard guard(pools);
    // The pool was built with dynamic limits on; after an update with all-zero limits the text
    // below reports them as off.
    pools.UpdateCapacityPoolsLimitUnlocked(kNoLimits, kNoLimits);
  }
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n lowSpace: 0\n emergencySpace: 0\n lowInodes: 0\n"
            " emergencyInodes: 0\n dynamicLimits: off\n\n" +
                layer_blocks);
}

}  // namespace
