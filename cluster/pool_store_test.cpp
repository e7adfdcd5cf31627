#include "cluster/pool_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/osd_mapper.h"
#include "cluster/pool.h"
#include "msgs/payload_test_util.h"

using testing_payload::Hex;
using testing_payload::Unhex;

namespace {

// Empty id set, layer list of four empty sets, node grouping of four empty
// layers, empty node map.
const std::string kEmptySet = "08 00 00 00 00 00 00 00";
const std::string kEmptyLayers =
    "28 00 00 00 04 00 00 00 " + kEmptySet + " " + kEmptySet + " " + kEmptySet + " " + kEmptySet;
const std::string kEmptyGrouping =
    "18 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const std::string kEmptyNodeMap = "00 00 00 00";

// The entry of a pool 1 "Default" without members.
const std::string kDefaultEntry = "01 00 07 00 00 00 44 65 66 61 75 6c 74 00 " + kEmptySet + " " +
                                  kEmptySet + " " + kEmptySet + " " + kEmptyLayers + " " +
                                  kEmptyGrouping + " " + kEmptyNodeMap + " " + kEmptyLayers + " " +
                                  kEmptyLayers;

std::vector<char> Record(PoolStore const& store) {
  std::vector<char> bytes;
  EXPECT_TRUE(store.EncodeRecord(&bytes));
  return bytes;
}

// What a store holds, as comparable text: per pool its id, description,
// members and layers.
std::string Describe(PoolStore const& store) {
  std::string out;
  PoolStore::ReadGuard guard(store);
  for (auto const& [id, pool] : store.pools) {
    out += std::to_string(id) + ":" + pool->description() + " osds";
    for (uint16_t o : pool->osds()) out += " " + std::to_string(o);
    out += " groups";
    for (uint16_t g : pool->groups()) out += " " + std::to_string(g);
    out += " standbys";
    for (uint16_t s : pool->standbys()) out += " " + std::to_string(s);
    out += "\n" + pool->osdCapacityPools->GetStateAsStr() +
           pool->groupCapacityPools->GetStateAsStr() + pool->standbyCapacityPools->GetStateAsStr();
  }
  return out;
}

TEST(PoolRecordTest, GoldenEmptyStoreAndDefaultPool) {
  PoolStore store;
  EXPECT_EQ(Hex(Record(store)), "00 00 00 00 00 00 00 00");

  ASSERT_EQ(store.AddPool(PoolStore::DEFAULT_POOL_ID, "Default"), NimbErr::OK);
  std::vector<char> bytes = Record(store);
  EXPECT_EQ(bytes.size(), 194u);
  EXPECT_EQ(Hex(bytes), "01 00 00 00 00 00 00 00 " + kDefaultEntry);
}

TEST(PoolRecordTest, GoldenOsdsOnOneNode) {
  PoolStore store;
  ASSERT_EQ(store.AddPool(2, "p"), NimbErr::OK);
  std::shared_ptr<Pool> pool = store.GetPool(2);
  pool->AddOsd(5, 7);
  pool->AddOsd(3, 7);
  const std::string osd_set = "0c 00 00 00 02 00 00 00 03 00 05 00";
  const std::string expected =
      "01 00 00 00 00 00 00 00 "
      "02 00 01 00 00 00 70 00 " +
      osd_set + " " + kEmptySet + " " + kEmptySet +
      // OSD layers: Low holds {3, 5}.
      " 2c 00 00 00 04 00 00 00 " + kEmptySet + " " + osd_set + " " + kEmptySet + " " + kEmptySet +
      // Grouping: Low holds node 7 with {3, 5}.
      " 28 00 00 00 04 00 00 00 00 00 00 00 01 00 00 00 07 00 00 00 " + osd_set +
      " 00 00 00 00 00 00 00 00"
      // Node map: (3, 7), (5, 7).
      " 02 00 00 00 03 00 07 00 00 00 05 00 07 00 00 00 " +
      kEmptyLayers + " " + kEmptyLayers;
  EXPECT_EQ(Hex(Record(store)), expected);
}

TEST(PoolRecordTest, RoundTripKeepsMembersAndLayers) {
  PoolStore store;
  store.AddPool(1, "Default");
  store.AddPool(4, "fast");
  auto fast = store.GetPool(4);
  fast->AddOsd(3, 7);
  fast->AddOsd(9, 8);
  fast->AddGroup(2);
  fast->AddStandby(6);
  fast->osdCapacityPools->AddOrUpd(9, 8, CapacityPoolType::Normal);
  fast->groupCapacityPools->AddOrUpd(2, CapacityPoolType::Emergency);
  std::vector<char> bytes = Record(store);

  PoolStore copy;
  copy.AddPool(9, "to be replaced");
  ASSERT_TRUE(copy.DecodeRecord(bytes.data(), bytes.size()));
  EXPECT_EQ(Describe(copy), Describe(store));
  EXPECT_EQ(copy.GetPool(9), nullptr);
  EXPECT_EQ(Hex(Record(copy)), Hex(bytes));

  // Eight zero bytes decode to an empty store.
  const std::vector<char> empty(8, 0);
  Decoder d(empty.data(), empty.size());
  {
    PoolStore::WriteGuard guard(copy);
    copy.Decode(d);
  }
  EXPECT_TRUE(d.Good());
  EXPECT_TRUE(copy.pools.empty());
}

TEST(PoolRecordTest, RepeatedPoolIdTakesTheLaterEntry) {
  PoolStore a;
  a.AddPool(1, "first");
  PoolStore b;
  b.AddPool(1, "second");
  std::vector<char> first = Record(a);
  std::vector<char> second = Record(b);
  std::vector<char> both = first;
  both[0] = 2;
  both.insert(both.end(), second.begin() + 8, second.end());
  PoolStore store;
  ASSERT_TRUE(store.DecodeRecord(both.data(), both.size()));
  ASSERT_EQ(store.pools.size(), 1u);
  EXPECT_EQ(store.GetPool(1)->description(), "second");
}

// A corrupt record leaves the store as it was, so that a later save does
// not persist a loss.
TEST(PoolRecordTest, CorruptRecordsLeaveTheStoreUnchanged) {
  PoolStore source;
  source.AddPool(1, "Default");
  const std::vector<char> good = Record(source);
  const size_t desc_end = 8 + 2 + 4 + 7;  // the description terminator
  const size_t osd_set = desc_end + 1;

  struct Row {
    const char* what;
    std::vector<char> bytes;
  };
  std::vector<Row> rows;
  auto with = [&](size_t at, uint8_t v) {
    std::vector<char> b = good;
    b[at] = static_cast<char>(v);
    return b;
  };
  rows.push_back({"short count", {good.begin(), good.begin() + 5}});
  {
    std::vector<char> two = good;
    two[0] = 2;  // announces two pools, holds one
    rows.push_back({"second pool missing", two});
  }
  rows.push_back({"terminator not 0", with(desc_end, 'x')});
  rows.push_back({"description longer than the record", with(8 + 2, 0xf0)});
  rows.push_back({"id set length off", with(osd_set, 10)});
  rows.push_back({"layer count 3", with(osd_set + 24 + 4, 3)});
  rows.push_back({"grouping count 5", with(osd_set + 24 + 40 + 4, 5)});
  rows.push_back({"cut short", {good.begin(), good.end() - 1}});

  for (Row const& r : rows) {
    PoolStore store;
    store.AddPool(3, "kept");
    store.GetPool(3)->AddOsd(4, 9);
    const std::string before = Describe(store);
    EXPECT_FALSE(store.DecodeRecord(r.bytes.data(), r.bytes.size())) << r.what;
    EXPECT_EQ(Describe(store), before) << r.what;
  }
}

// A store whose pools are of its own kind, with their own entry reader.
class TaggedPool : public Pool {
 public:
  TaggedPool(uint16_t id, const std::string& text) : Pool(id, text) {}
  bool InitFromDesBuf(Decoder& d) override {
    decoded = true;
    return Pool::InitFromDesBuf(d);
  }
  bool decoded = false;
};

class TaggedStore : public PoolStore {
 public:
  using PoolStore::MakePool;
  std::shared_ptr<Pool> MakePool(uint16_t id, const std::string& text) const override {
    return std::make_shared<TaggedPool>(id, text);
  }
};

TEST(PoolRecordTest, DecodeMakesPoolsThroughTheFactory) {
  PoolStore source;
  source.AddPool(1, "Default");
  const std::vector<char> bytes = Record(source);
  TaggedStore store;
  ASSERT_TRUE(store.DecodeRecord(bytes.data(), bytes.size()));
  auto* pool = dynamic_cast<TaggedPool*>(store.GetPool(1).get());
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->decoded);
}

TEST(PoolTest, MembersEnterLowAndLeaveTheirLayers) {
  Pool pool(1, "Default");
  pool.AddOsd(3, 7);
  pool.osdCapacityPools->AddOrUpd(3, 7, CapacityPoolType::Normal);
  // Already a member: nothing changes, even with another node.
  pool.AddOsd(3, 8);
  EXPECT_EQ(pool.osdCapacityPools->osdNodes.at(3), 7u);
  CapacityPoolType layer;
  ASSERT_TRUE(pool.osdCapacityPools->GetLayerAssignment(3, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Normal);

  pool.AddGroup(2);
  pool.AddStandby(5);
  ASSERT_TRUE(pool.groupCapacityPools->GetLayerAssignment(2, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Low);
  ASSERT_TRUE(pool.standbyCapacityPools->GetLayerAssignment(5, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Low);
  EXPECT_TRUE(pool.HasOsd(3));
  EXPECT_TRUE(pool.HasGroup(2));
  EXPECT_TRUE(pool.HasStandby(5));

  // Removing an id that is not a member leaves its capacity object alone.
  pool.standbyCapacityPools->AddIfNotExists(9, CapacityPoolType::Normal);
  EXPECT_FALSE(pool.RmStandby(9));
  EXPECT_TRUE(pool.standbyCapacityPools->GetLayerAssignment(9, &layer));

  EXPECT_TRUE(pool.RmGroup(2));
  EXPECT_FALSE(pool.groupCapacityPools->GetLayerAssignment(2, &layer));
  EXPECT_EQ(pool.GetAndRmOsds(), (std::set<uint16_t>{3}));
  EXPECT_TRUE(pool.osds().empty());
  EXPECT_FALSE(pool.osdCapacityPools->GetLayerAssignment(3, &layer));
  EXPECT_TRUE(pool.GetAndRmOsds().empty());
  EXPECT_EQ(pool.GetAndRmStandbys(), (std::set<uint16_t>{5}));
  EXPECT_EQ(pool.standbyCapacityPools->getPoolsAsLists()[0], (std::list<uint16_t>{9}));

  pool.set_description("renamed");
  EXPECT_EQ(pool.description(), "renamed");
  EXPECT_EQ(pool.GetId(), 1);
}

TEST(PoolStoreTest, GroupsAndOsdsFindTheirPools) {
  PoolStore store;
  EXPECT_EQ(store.AddPool(0, "x"), NimbErr::InvalidArgument);
  ASSERT_EQ(store.AddPool(1, "Default"), NimbErr::OK);
  ASSERT_EQ(store.AddPool(2, "fast"), NimbErr::OK);
  EXPECT_EQ(store.AddPool(2, "again"), NimbErr::AlreadyExist);
  store.GetPool(2)->AddOsd(6, 1);
  EXPECT_EQ(store.GetPoolByOsdId(6), store.GetPool(2));
  EXPECT_EQ(store.GetPoolByOsdId(7), nullptr);

  EXPECT_EQ(store.AddGroup(3, 9, false), NimbErr::UnknownPool);
  EXPECT_EQ(store.AddGroup(3, 2, false), NimbErr::OK);
  EXPECT_EQ(store.AddGroup(3, 1, true), NimbErr::OK);  // already in pool 2
  EXPECT_EQ(store.AddGroup(3, 1, false), NimbErr::AlreadyExist);
  EXPECT_FALSE(store.GetPool(1)->HasGroup(3));
  EXPECT_TRUE(store.RmGroup(3));
  EXPECT_FALSE(store.RmGroup(3));

  // The OSD map tells the store when an OSD leaves it.
  OsdMapper osds;
  osds.AttachPoolStore(&store);
  osds.MapOsd(6, 1);
  EXPECT_EQ(osds.node_id(6), 1u);
  EXPECT_TRUE(osds.UnmapOsd(6));
  EXPECT_FALSE(store.GetPool(2)->HasOsd(6));
  EXPECT_EQ(osds.node_id(6), 0u);
}

// Syncing from a vector replaces the whole pool set, each pool under its
// own id (a later pool with a repeated id wins, null entries are skipped),
// and leaves the dirty flag alone.
TEST(PoolStoreTest, SyncFromVectorReplacesThePoolSet) {
  PoolStore store(nullptr, nullptr, nullptr, false, nullptr);
  ASSERT_NE(store.GetPool(PoolStore::DEFAULT_POOL_ID), nullptr);
  auto fast = std::make_shared<Pool>(3, "fast");
  fast->AddOsd(6, 1);
  const std::vector<std::shared_ptr<Pool>> pools{std::make_shared<Pool>(3, "older"),
                                                 std::make_shared<Pool>(5, "slow"), nullptr, fast};
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty);
    store.dirty = dirty;
    store.SyncFromVector(pools);
    EXPECT_EQ(store.IsMapperDirty(), dirty);
    EXPECT_EQ(store.GetPool(PoolStore::DEFAULT_POOL_ID), nullptr);
    EXPECT_EQ(store.GetPool(3), fast);
    EXPECT_EQ(store.GetPoolByOsdId(6), fast);
    ASSERT_NE(store.GetPool(5), nullptr);
    EXPECT_EQ(store.GetPool(5)->description(), "slow");
    EXPECT_EQ(store.GetPoolAsVec().size(), 2u);
  }
  store.SyncFromVector({});
  EXPECT_TRUE(store.GetPoolAsVec().empty());
}

// Writers on several threads: group moves in both directions between the
// same two pools (which must not wait on each other), OSD adds and removals,
// and a reader encoding the record. Afterwards every group is in exactly
// one pool and every OSD in at most one.
TEST(PoolStoreTest, ConcurrentWritersKeepEveryMemberInOnePool) {
  PoolStore store(nullptr, nullptr, nullptr, false, nullptr);
  ASSERT_EQ(store.AddPool(2, "other"), NimbErr::OK);
  constexpr uint16_t kGroups = 4;
  constexpr uint16_t kFirstOsd = 100;
  constexpr uint16_t kOsds = 8;
  constexpr int kRounds = 400;
  for (uint16_t g = 1; g <= kGroups; ++g) ASSERT_EQ(store.AddGroup(g, 1, false), NimbErr::OK);
  std::vector<std::thread> threads;
  for (uint16_t from : {1, 2}) {
    threads.emplace_back([&store, from] {
      const uint16_t to = from == 1 ? 2 : 1;
      for (int i = 0; i < kRounds; ++i) store.MoveGroup(from, to, 1 + i % kGroups);
    });
  }
  threads.emplace_back([&store] {
    for (int i = 0; i < kRounds; ++i) {
      const uint16_t osd = kFirstOsd + i % kOsds;
      store.AddOsd(osd, 1, 1 + i % 2, true);
      if (i % 3 == 0) store.RmOsd(osd);
    }
  });
  threads.emplace_back([&store] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<char> bytes;
      EXPECT_TRUE(store.EncodeRecord(&bytes));
      store.GetPoolByOsdId(kFirstOsd);
    }
  });
  for (auto& t : threads) t.join();
  const auto pools = store.GetPoolAsVec();
  for (uint16_t g = 1; g <= kGroups; ++g) {
    int holders = 0;
    for (auto const& pool : pools) holders += pool->HasGroup(g) ? 1 : 0;
    EXPECT_EQ(holders, 1) << "group " << g;
  }
  for (uint16_t osd = kFirstOsd; osd < kFirstOsd + kOsds; ++osd) {
    int holders = 0;
    for (auto const& pool : pools) holders += pool->HasOsd(osd) ? 1 : 0;
    EXPECT_LE(holders, 1) << "osd " << osd;
  }
}

// Holders of `osd` among the store's pools.
int Holders(PoolStore const& store, uint16_t osd) {
  int holders = 0;
  for (auto const& pool : store.GetPoolAsVec()) holders += pool->HasOsd(osd) ? 1 : 0;
  return holders;
}

// Two threads add the same OSDs, in the same order and started together, one
// to pool 1 and one to pool 2: the membership test and the add of one must
// not let the other's add in between, so each OSD ends in exactly one pool.
TEST(PoolStoreTest, RacingAddsPutEachOsdInOnePool) {
  constexpr uint16_t kOsds = 20000;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    PoolStore store(nullptr, nullptr, nullptr, false, nullptr);
    ASSERT_EQ(store.AddPool(2, "other"), NimbErr::OK);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (uint16_t pool_id : {1, 2}) {
      threads.emplace_back([&store, &ready, pool_id] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (uint16_t osd = 1; osd <= kOsds; ++osd) store.AddOsd(osd, 7, pool_id, true);
      });
    }
    for (auto& t : threads) t.join();
    int misplaced = 0;
    for (uint16_t osd = 1; osd <= kOsds; ++osd) misplaced += Holders(store, osd) == 1 ? 0 : 1;
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(store.GetPool(1)->osds().size() + store.GetPool(2)->osds().size(), kOsds);
  }
}

// One thread moves the member (an OSD, a mirror group, a standby group) that
// another is about to remove back and forth between pools 2 and 1; the
// removal walks the pools in ascending id. Every removal must find the
// member (it is always in one of the two pools), and none may survive it.
TEST(PoolStoreTest, RemovalsFindMembersThatAreBeingMoved) {
  struct Case {
    const char* kind;
    NimbErr (*add)(PoolStore&, uint16_t);  // to pool 2
    NimbErr (PoolStore::*move)(uint16_t, uint16_t, uint16_t);
    uint16_t (PoolStore::*remove)(uint16_t);
    bool (Pool::*holds)(uint16_t) const;
  };
  const Case cases[] = {
      {"osd", [](PoolStore& s, uint16_t id) { return s.AddOsd(id, 7, 2, false); },
       &PoolStore::MoveOsd, &PoolStore::RmOsd, &Pool::HasOsd},
      {"group", [](PoolStore& s, uint16_t id) { return s.AddGroup(id, 2, false); },
       &PoolStore::MoveGroup, &PoolStore::RmGroup, &Pool::HasGroup},
      {"standby", [](PoolStore& s, uint16_t id) { return s.AddStandby(id, 2, false); },
       &PoolStore::MoveStandby, &PoolStore::RmStandby, &Pool::HasStandby},
  };
  constexpr uint16_t kMembers = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PoolStore store(nullptr, nullptr, nullptr, false, nullptr);
    ASSERT_EQ(store.AddPool(2, "other"), NimbErr::OK);
    for (uint16_t id = 1; id <= kMembers; ++id) ASSERT_EQ(c.add(store, id), NimbErr::OK);
    std::atomic<uint16_t> current{1};
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done.load()) {
        const uint16_t id = current.load();
        (store.*c.move)(2, 1, id);
        (store.*c.move)(1, 2, id);
      }
    });
    int missed = 0;
    for (uint16_t id = 1; id <= kMembers; ++id) {
      current.store(id);
      // Give the mover a few moves of this member before it is removed.
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
      missed += (store.*c.remove)(id) == 0 ? 1 : 0;
    }
    done.store(true);
    mover.join();
    EXPECT_EQ(missed, 0);
    int left = 0;
    for (auto const& pool : store.GetPoolAsVec()) {
      for (uint16_t id = 1; id <= kMembers; ++id) left += ((*pool).*c.holds)(id) ? 1 : 0;
    }
    EXPECT_EQ(left, 0);
  }
}

}  // namespace
