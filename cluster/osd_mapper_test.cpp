/*
 * Exercises the OSD map, the pool store and the state store as real objects wired to each other,
 * with no etcd client behind them. The fixture attaches a state store, a pool store and a quota
 * set to one map, so a change of a mapping is checked through what those stores hold afterwards.
 * The PoolStoreOpsTest cases work on the pool store itself: ids, members, and moves for which it
 * reads nodes and group members from the maps it was given. The last case runs these paths in
 * parallel threads, where a circular wait between the locks would show as a hang.
 */
#include "cluster/osd_mapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "cluster/exceeded_quota_per_osd.h"
#include "cluster/mirror_mapper.h"
#include "cluster/osd_capacity_pools.h"
#include "cluster/osd_state_store.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "cluster/standby_mapper.h"
#include "testing/log_capture.h"

namespace {

class OsdMapperTest : public ::testing::Test {
 protected:
  // The map and the pool store point at each other: `pools` takes the map's address in its
  // constructor, so the map can only be told of `pools` afterwards, here.
  void SetUp() override {
    osds.AttachStateStore(&states);
    osds.AttachPoolStore(&pools);
    osds.AttachExceededQuotaStores(&quotas_);
  }
  OsdStateStore states{NodeType::oss};
  ExceededQuotaPerOsd quotas_;
  OsdMapper osds;
  PoolStore pools{nullptr, nullptr, &osds, false, nullptr};
};

TEST_F(OsdMapperTest, MapOsdTellsTheStoresOfNewOsdsOnly) {
  // Starts as true so that the EXPECT_FALSE below proves MapOsd wrote it.
  bool existed = true;
  EXPECT_EQ(osds.MapOsd(3, 7, 1, &existed), std::make_pair(NimbErr::OK, true));
  EXPECT_FALSE(existed);
  CombinedOsdState state;
  ASSERT_TRUE(states.GetState(3, &state));
  EXPECT_EQ(OsdStateStore::StateToStr(state), "pend/clean");
  EXPECT_NE(quotas_.get(3), nullptr);
  EXPECT_TRUE(pools.GetPool(1)->HasOsd(3));

  // A known OSD moves to another node; no store is told.
  states.RmOsd(3);
  // The state was removed just above, so a store told of this move would show up as a new entry.
  // `existed` is false on entry, and the check for true again proves a write.
  EXPECT_EQ(osds.MapOsd(3, 8, 1, &existed), std::make_pair(NimbErr::OK, false));
  EXPECT_TRUE(existed);
  EXPECT_EQ(osds.node_id(3), 8u);
  EXPECT_FALSE(states.GetState(3, nullptr));

  // A missing pool: not mapped, nothing told, dirty untouched.
  OsdMapper fresh;
  fresh.AttachPoolStore(&pools);
  fresh.AttachStateStore(&states);
  // Pool 9 was never created. The pool store is asked first and its code is handed through, which
  // is why no state, mapping or dirty flag appears.
  EXPECT_EQ(fresh.MapOsd(4, 7, 9, nullptr), std::make_pair(NimbErr::UnknownPool, false));
  EXPECT_EQ(fresh.node_id(4), 0u);
  EXPECT_FALSE(fresh.IsDirty());
  EXPECT_FALSE(states.GetState(4, nullptr));
  // Unmapping an OSD that was never mapped is no change either, so the map must stay not dirty.
  EXPECT_FALSE(fresh.UnmapOsd(4));
  EXPECT_FALSE(fresh.IsDirty());
}

TEST_F(OsdMapperTest, UnmapByNodeTellsEveryStore) {
  osds.MapOsd(1, 5);
  osds.MapOsd(2, 5);
  osds.MapOsd(3, 6);
  // Node 5 serves OSDs 1 and 2, so the first call removes two entries; the second finds none and
  // turns the count 0 into false. OSD 3 is on node 6 and must keep its pool.
  EXPECT_TRUE(osds.UnmapByNodeID(5));
  EXPECT_FALSE(osds.UnmapByNodeID(5));
  for (uint16_t osd : {1, 2}) {
    EXPECT_FALSE(states.GetState(osd, nullptr));
    EXPECT_EQ(quotas_.get(osd), nullptr);
    EXPECT_EQ(pools.GetPoolByOsdId(osd), nullptr);
  }
  EXPECT_TRUE(pools.GetPool(1)->HasOsd(3));
}

TEST_F(OsdMapperTest, SyncFromLists) {
  // OSD 1 is listed twice, with nodes 5 and 7. The later pair wins, so the map becomes 1=7, 2=6.
  std::list<uint16_t> ids{1, 2, 1};
  std::list<uint32_t> nodes{5, 6, 7};
  osds.SyncOsdsFromLists(ids, nodes);
  std::list<uint16_t> got_ids;
  // The 99 put in beforehand must survive: GetMappingAsLists appends to its lists and does not
  // clear them.
  std::list<uint32_t> got_nodes{99};
  osds.GetMappingAsLists(got_ids, got_nodes);
  EXPECT_EQ(got_ids, (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(got_nodes, (std::list<uint32_t>{99, 7, 6}));
  CombinedOsdState state;
  ASSERT_TRUE(states.GetState(2, &state));
  // A synced OSD starts as down, where MapOsd would have given it a pending state.
  EXPECT_EQ(state.reach_state, kOsdReachDown);
  EXPECT_EQ(pools.GetPoolByOsdId(2), nullptr);  // the pool store is not told

  // Equal content changes nothing, dirty included.
  OsdMapper clean;
  std::map<uint16_t, uint32_t> none;
  clean.SyncOsdsFromMap(none);
  EXPECT_FALSE(clean.IsDirty());

  // Lists of different lengths pair up to the shorter one.
  LogCapture log(5);
  ids = {4, 5};
  nodes = {8};
  osds.SyncOsdsFromLists(ids, nodes);
  // The pairs are (4, 8) only; id 5 has no node and is dropped. The one log line carries both
  // lengths.
  EXPECT_EQ(log.LinesWith("osd_id_size=2, node_id_size=1").size(), 1u);
  std::map<uint16_t, uint32_t> mapping;
  osds.GetMapping(mapping);
  EXPECT_EQ(mapping, (std::map<uint16_t, uint32_t>{{4, 8}}));
  EXPECT_TRUE(states.GetState(1, nullptr));  // left the map, keeps its state

  ids.clear();
  nodes.clear();
  osds.SyncOsdsFromLists(ids, nodes);
  // `mapping` still holds 4=8 here, so an empty result shows that GetMapping replaces its output,
  // unlike the list variant.
  osds.GetMapping(mapping);
  EXPECT_TRUE(mapping.empty());
  EXPECT_TRUE(osds.IsDirty());
}

TEST(PoolStoreOpsTest, FreeIdsAndCreatePool) {
  PoolStore store(nullptr, nullptr, nullptr, false, nullptr);
  EXPECT_FALSE(store.IsMapperDirty());
  // Id 0 asks the store to choose. Pool 1 is there from the start, so the first free id is 2.
  EXPECT_EQ(store.CreatePool(0, "b", nullptr, nullptr, nullptr),
            std::make_pair(NimbErr::OK, uint16_t{2}));
  store.CreatePool(4, "d", nullptr, nullptr, nullptr);
  // Pools 1, 2 and 4 exist, so the search fills the gap at 3 instead of going on after the highest
  // id.
  EXPECT_EQ(store.FindFreeID(), 3);
  EXPECT_EQ(store.CreatePool(4, "again", nullptr, nullptr, nullptr),
            std::make_pair(NimbErr::AlreadyExist, uint16_t{0}));
  EXPECT_EQ(store.GetPool(4)->description(), "d");

  PoolStore full(nullptr, nullptr, nullptr, true, nullptr);
  // With true as the fourth argument the store starts without pool 1, so that id is free.
  EXPECT_EQ(full.FindFreeID(), 1);
  for (uint32_t id = 1; id <= 65534; ++id) full.pools[static_cast<uint16_t>(id)] = nullptr;
  // Ids 1 to 65534 are taken and 65535 is not, yet the answer is 0: 65535 is not handed out, and 0
  // means that no id is left.
  EXPECT_EQ(full.FindFreeID(), 0);
  full.pools.clear();

  // Members come out of the default pool; one that is not there is refused.
  ASSERT_EQ(store.AddOsd(5, 50, 1, false), NimbErr::OK);
  const std::set<uint16_t> members{5, 6};
  // OSD 6 is in no pool, which gives InvalidArgument, but the call is not rolled back: pool 3
  // exists, its id is returned, and OSD 5 has moved into it from pool 1.
  EXPECT_EQ(store.CreatePool(0, "c", &members, nullptr, nullptr),
            std::make_pair(NimbErr::InvalidArgument, uint16_t{3}));
  EXPECT_TRUE(store.GetPool(3)->HasOsd(5));
  EXPECT_FALSE(store.GetPool(1)->HasOsd(5));

  // OSD 5 now sits in pool 3. With true as the last argument, adding it to pool 1 is accepted and
  // leaves it where it is; with false the same call is refused.
  EXPECT_EQ(store.AddOsd(5, 50, 1, true), NimbErr::OK);
  EXPECT_TRUE(store.GetPool(3)->HasOsd(5));
  EXPECT_EQ(store.AddOsd(5, 50, 1, false), NimbErr::AlreadyExist);
  EXPECT_EQ(store.AddStandby(8, 9, false), NimbErr::UnknownPool);
  EXPECT_EQ(store.AddStandby(8, 2, false), NimbErr::OK);
  // The result is the pool the standby was taken from, 0 when it was in none.
  EXPECT_EQ(store.RmStandby(8), 2);
  EXPECT_EQ(store.RmStandby(8), 0);
  EXPECT_EQ(store.SetPoolDescription(9, "x"), NimbErr::UnknownPool);
  // Cleared by hand so that the check below can show that a new description does not mark the
  // store dirty.
  store.dirty = false;
  EXPECT_EQ(store.SetPoolDescription(2, "renamed"), NimbErr::OK);
  EXPECT_FALSE(store.IsMapperDirty());
}

TEST(PoolStoreOpsTest, MovesCarryGroupMembersAndTheirNodes) {
  OsdMapper osds;
  MirrorMapper mirrors;
  PoolStore store(&mirrors, nullptr, &osds, false, nullptr);
  osds.AttachPoolStore(&store);
  store.CreatePool(2, "two", nullptr, nullptr, nullptr);
  // The store is attached, so both calls also place the OSDs in pool 1, the default, from where
  // the group move takes them.
  osds.MapOsd(10, 100);
  osds.MapOsd(11, 110);
  // Written straight into the map, so the pool store hears nothing of the group until AddGroup.
  mirrors.groups[1] = {10, 11};
  ASSERT_EQ(store.AddGroup(1, 1, false), NimbErr::OK);

  EXPECT_EQ(store.MoveGroup(1, 2, 1), NimbErr::OK);
  EXPECT_TRUE(store.GetPool(2)->HasGroup(1));
  EXPECT_TRUE(store.GetPool(2)->HasOsd(10));
  EXPECT_TRUE(store.GetPool(2)->HasOsd(11));
  // The target pool's capacity object must know the node too; the store got 110 from the OSD map
  // during the move.
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(11, store.GetPool(2)->osdCapacityPools->osdNodes),
            110u);
  // The group and its members have left pool 1, so repeating the move finds nothing there.
  EXPECT_EQ(store.MoveGroup(1, 2, 1), NimbErr::UnknownOsd);
  EXPECT_EQ(store.MoveGroup(2, 2, 1), NimbErr::OK);  // within one pool: no change
  EXPECT_EQ(store.MoveGroup(2, 9, 1), NimbErr::UnknownPool);

  EXPECT_EQ(store.MoveOsd(1, 2, 10), NimbErr::UnknownOsd);
  EXPECT_EQ(store.MoveOsd(2, 1, 10), NimbErr::OK);
  EXPECT_TRUE(store.GetPool(1)->HasOsd(10));
  // The group goes back; its master is no longer in pool 2: reported, the
  // group and the slave move all the same.
  LogCapture log(5);
  EXPECT_EQ(store.MoveGroup(2, 1, 1), NimbErr::UnknownOsd);
  EXPECT_TRUE(store.GetPool(1)->HasGroup(1));
  EXPECT_TRUE(store.GetPool(1)->HasOsd(11));
  EXPECT_EQ(log.LinesWith("Failed to move osds of mirror group").size(), 1u);
}

// A standby group moves with its two member OSDs and their nodes.
TEST(PoolStoreOpsTest, StandbyMovesCarryTheirMembers) {
  OsdMapper osds;
  StandbyMapper standbys;
  PoolStore store(nullptr, &standbys, &osds, false, nullptr);
  osds.AttachPoolStore(&store);
  store.CreatePool(2, "two", nullptr, nullptr, nullptr);
  osds.MapOsd(20, 200);
  osds.MapOsd(21, 210);
  // Set directly, as the standby map has no pool store attached here; AddStandby then registers
  // the group with pool 1.
  standbys.groups[3] = {20, 21};
  ASSERT_EQ(store.AddStandby(3, 1, false), NimbErr::OK);

  EXPECT_EQ(store.MoveStandby(1, 2, 3), NimbErr::OK);
  EXPECT_TRUE(store.GetPool(2)->HasStandby(3));
  EXPECT_TRUE(store.GetPool(2)->HasOsd(20));
  EXPECT_TRUE(store.GetPool(2)->HasOsd(21));
  EXPECT_FALSE(store.GetPool(1)->HasOsd(20));
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(21, store.GetPool(2)->osdCapacityPools->osdNodes),
            210u);
  EXPECT_EQ(store.MoveStandby(1, 2, 3), NimbErr::UnknownOsd);
}

// The OSD map calls the pool store inside its lock, the mirror map calls it
// inside its own, and the pool store reads both for its moves: with the
// lookups made before the store locks, none of them waits on another.
TEST(StoreLockOrderTest, MapsAndPoolMovesRunTogether) {
  OsdMapper osds;
  MirrorMapper mirrors;
  OsdStateStore states(NodeType::oss);
  PoolStore store(&mirrors, nullptr, &osds, false, nullptr);
  osds.AttachPoolStore(&store);
  osds.AttachStateStore(&states);
  mirrors.AttachPoolStore(&store);
  store.CreatePool(2, "two", nullptr, nullptr, nullptr);
  for (uint16_t osd = 1; osd <= 4; ++osd) osds.MapOsd(osd, osd * 10u);
  // OSDs 1 and 2 form group 1. OSDs 3 and 4 stay outside it, so the final checks can rely on them.
  ASSERT_EQ(mirrors.MapGroup(1, 1, 2, 0, false, nullptr), NimbErr::OK);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      osds.MapOsd(5, 50);
      osds.UnmapOsd(5);
      osds.LoadFromETCD();  // no etcd: refused, but runs its locking
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // Results are ignored in this loop: another thread may have unmapped the group at that
      // moment, so a refusal is a normal outcome.
      store.MoveGroup(1, 2, 1);
      store.MoveGroup(2, 1, 1);
      store.MoveOsd(1, 2, 3);
      store.MoveOsd(2, 1, 3);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      mirrors.UnmapGroup(1, 0);
      mirrors.MapGroup(1, 1, 2, 0, false, nullptr);
    }
  });
  threads.emplace_back([&] {
    std::list<uint16_t> promoted;
    for (int i = 0; i < 300; ++i) {
      // Covers the order state store, then mirror map. The list of unpublished OSDs is empty, so
      // `promoted` stays empty.
      states.SyncSvrStatesAndGroupInfosByLists(&mirrors, {1, 2}, {0, 0}, {0, 0}, {1}, {1}, {2}, 0,
                                               promoted, false, true, {}, nullptr, nullptr);
      std::vector<char> record;
      store.EncodeRecord(&record);
    }
  });
  // The real check of this case: if threads waited on each other, a join would not return.
  for (auto& t : threads) t.join();
  // OSD 3 was moved between pools 1 and 2 the whole time and must still be in one of them; no
  // thread touched OSD 4.
  EXPECT_NE(store.GetPoolByOsdId(3), nullptr);
  EXPECT_EQ(osds.node_id(4), 40u);
}

}  // namespace
