/*
 * Exercises the mirror map in memory, without etcd: lookups by member, listings, making, changing
 * and removing groups, role switches, and replacement from lists. Some tests place groups straight
 * into the map to reach states that MapGroup would refuse, while others go through MapGroup with
 * an OSD map, node store, pool store or capacity layers attached and check the effects there.
 * Direct access to the map goes through the read or write guard, and switchover is called with the
 * write guard already held; MapGroup, UnmapGroup and the list replacements are called without one.
 */
#include "cluster/mirror_mapper.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/node_capacity_pools.h"
#include "cluster/node_store_servers.h"
#include "cluster/osd_mapper.h"
#include "cluster/pool_store.h"
#include "net/node.h"
#include "testing/log_capture.h"

namespace {

const DynamicPoolLimits kNoLimits{};

// Returns a copy made under the read guard, so callers can compare it after the guard is gone.
std::map<uint16_t, OsdGroup> Groups(MirrorMapper const& m) {
  MirrorMapper::ReadGuard guard(m);
  return m.groups;
}

// Fills the map without MapGroup's checks, as the bulk replacements do.
void Put(MirrorMapper& m, std::map<uint16_t, OsdGroup> groups) {
  // Only the groups change here: dirty keeps its value, which the tests that expect it to be false
  // after a refused call rely on.
  MirrorMapper::WriteGuard guard(m);
  m.groups = std::move(groups);
}

// The id after the largest used one is taken first: 1, 2 and 7 give 8, not the free 3. Once 65535
// is in use, the smallest free id from 1 up is taken, so 3 and 65535 give 1. The list may be
// unsorted and hold duplicates, a null list counts as empty, and 0 means that no id is free.
TEST(GenerateMirrorGroupIDTest, FreeIds) {
  std::list<uint16_t> all;
  // The counter is wider than an id, since a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (uint32_t i = 1; i <= 65535; ++i) all.push_back(static_cast<uint16_t>(i));
  struct Row {
    std::list<uint16_t> used;
    uint16_t id;
  };
  for (Row const& r : {Row{{}, 1}, Row{{1, 2, 7}, 8}, Row{{3, 65535}, 1}, Row{{1, 2, 65535}, 3},
                       Row{{2, 1, 1, 65535, 4}, 3}, Row{all, 0}}) {
    EXPECT_EQ(GenerateMirrorGroupID(&r.used), r.id) << r.used.size();
  }
  EXPECT_EQ(GenerateMirrorGroupID(nullptr), 1);
}

TEST(MirrorMapperTest, LookupsByMember) {
  MirrorMapper m;
  // OSD 5 is in two groups (only a bulk replacement can do that): the
  // smaller group id decides.
  Put(m, {{2, {5, 6}}, {4, {7, 5}}, {9, {8, 10}}});
  bool is_master = true;
  EXPECT_EQ(m.group_id(5), 2);
  EXPECT_EQ(m.group_id(7, &is_master), 4);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(m.group_id(6, &is_master), 2);
  EXPECT_FALSE(is_master);
  // Set to true again so that the lookup of the unknown OSD 11 has to write false itself.
  is_master = true;
  EXPECT_EQ(m.group_id(11, &is_master), 0);
  EXPECT_FALSE(is_master);

  EXPECT_EQ(m.peer_osd_id(8, &is_master), 10);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(m.peer_osd_id(10, &is_master), 8);
  EXPECT_FALSE(is_master);
  is_master = true;
  EXPECT_EQ(m.peer_osd_id(11, &is_master), 0);
  EXPECT_FALSE(is_master);
  // The role pointer may be null when only the peer is wanted.
  EXPECT_EQ(m.peer_osd_id(6, nullptr), 5);

  // The state is 1 for a master, 2 for a slave and 0 for an OSD without a group.
  EXPECT_EQ(m.peer_state(8), 1);
  EXPECT_EQ(m.peer_state(10), 2);
  EXPECT_EQ(m.peer_state(11), 0);
  // With a group id given, only that group is looked at: OSD 5 is the slave of group 4, although
  // the plain lookup finds it as master of group 2.
  EXPECT_EQ(m.peer_state(5, uint16_t{4}), 2);
  EXPECT_EQ(m.peer_state(7, uint16_t{4}), 1);
  EXPECT_EQ(m.peer_state(8, uint16_t{4}), 0);
  EXPECT_EQ(m.peer_state(7, uint16_t{99}), 0);
  // The peer is written only when a group is found, so 77 survives the lookup of OSD 11; the role
  // flag above is written either way.
  uint16_t peer = 77;
  EXPECT_EQ(m.peer_state(11, &peer), 0);
  EXPECT_EQ(peer, 77);
  EXPECT_EQ(m.peer_state(10, &peer), 2);
  EXPECT_EQ(peer, 8);
  EXPECT_EQ(m.master_id(9), 8);
  EXPECT_EQ(m.master_id(3), 0);
}

TEST(MirrorMapperTest, ListingsAppendInIdOrder) {
  MirrorMapper m;
  Put(m, {{9, {8, 10}}, {2, {5, 6}}, {4, {7, 5}}});
  // The lists start with an entry to show that the listing appends and does not clear them first.
  std::list<uint16_t> ids{100};
  std::list<OsdGroup> pairs{{1, 1}};
  m.GetMappingAsLists(ids, pairs);
  EXPECT_EQ(ids, (std::list<uint16_t>{100, 2, 4, 9}));
  EXPECT_EQ(pairs, (std::list<OsdGroup>{{1, 1}, {5, 6}, {7, 5}, {8, 10}}));

  std::list<uint16_t> ids3, masters, slaves;
  m.GetMappingAsLists(ids3, masters, slaves);
  EXPECT_EQ(ids3, (std::list<uint16_t>{2, 4, 9}));
  EXPECT_EQ(masters, (std::list<uint16_t>{5, 7, 8}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{6, 5, 10}));

  // An entry already present wins: master 8 belongs to group 9, but its old mapping to 1 stays.
  std::map<uint16_t, uint16_t> m2g{{8, 1}}, s2g;
  m.getMappingAsMap(m2g, s2g);
  EXPECT_EQ(m2g, (std::map<uint16_t, uint16_t>{{5, 2}, {7, 4}, {8, 1}}));
  EXPECT_EQ(s2g, (std::map<uint16_t, uint16_t>{{6, 2}, {5, 4}, {10, 9}}));
}

// A storage map with its OSD map, a pool store holding pool 1 with OSDs
// 5 to 9, and metadata-style capacity layers.
class MapGroupTest : public ::testing::Test {
 protected:
  MapGroupTest() : layers_(false, kNoLimits, kNoLimits), map_(&osds_, nullptr) {
    pools_.AddPool(1, "Default");
    // Each OSD goes into both the OSD map and the pool, as MapGroup refuses members unknown to the
    // first and looks for the master's pool in the second.
    for (uint16_t osd = 5; osd <= 9; ++osd) {
      osds_.MapOsd(osd, 70);
      pools_.GetPool(1)->AddOsd(osd, 70);
    }
    osds_.MapOsd(20, 71);  // mapped, but in no pool
    map_.AttachPoolStore(&pools_);
    map_.AttachMdsCapacityLayers(&layers_);
  }

  // The three members before map_ are handed to it by address, so they have to be declared first:
  // they are then built before it and destroyed after it.
  OsdMapper osds_;
  PoolStore pools_;
  NodeCapacityPools layers_;
  MirrorMapper map_;
};

TEST_F(MapGroupTest, NewGroupTakesFreeIdAndJoinsLayersAndPool) {
  uint16_t out = 0;
  // An OSD cannot mirror itself, and the refusal must not mark the map dirty.
  EXPECT_EQ(map_.MapGroup(0, 5, 5, 0, false, &out), NimbErr::InvalidArgument);
  EXPECT_FALSE(map_.dirty);
  EXPECT_EQ(map_.MapGroup(0, 5, 6, 0, false, &out), NimbErr::OK);
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(map_.dirty);
  EXPECT_EQ(Groups(map_), (std::map<uint16_t, OsdGroup>{{1, {5, 6}}}));
  // Starts as Normal so that reading Low shows the call has filled it in; a new group begins in
  // the Low layer.
  CapacityPoolType layer = CapacityPoolType::Normal;
  EXPECT_TRUE(layers_.GetLayerAssignment(1, &layer));
  EXPECT_EQ(layer, CapacityPoolType::Low);
  EXPECT_TRUE(pools_.GetPool(1)->HasGroup(1));

  EXPECT_EQ(map_.MapGroup(0, 7, 8, 0, false, nullptr), NimbErr::OK);
  EXPECT_EQ(map_.master_id(2), 7);
}

TEST_F(MapGroupTest, RemapRules) {
  ASSERT_EQ(map_.MapGroup(3, 5, 6, 0, false, nullptr), NimbErr::OK);
  struct Row {
    uint16_t master, slave;
    bool allow_existing;
    NimbErr result;
    OsdGroup after;
  };
  // The rows run in order on the same group, so each starts from the state the one before left:
  // the swap to 7/5 works because the third row made it 5/7. Refused rows repeat the previous
  // state in their last field.
  const std::vector<Row> rows = {
      {5, 6, false, NimbErr::AlreadyExist, {5, 6}},
      {7, 6, true, NimbErr::InUse, {5, 6}},  // a new master beside the old slave
      {5, 7, true, NimbErr::OK, {5, 7}},     // keep the master, replace the slave
      {7, 5, true, NimbErr::OK, {7, 5}},     // swap the roles
      {7, 7, true, NimbErr::InvalidArgument, {7, 5}},
      {7, 0, true, NimbErr::InvalidArgument, {7, 5}},
      {7, 99, true, NimbErr::UnknownOsd, {7, 5}},
  };
  for (Row const& r : rows) {
    EXPECT_EQ(map_.MapGroup(3, r.master, r.slave, 0, r.allow_existing, nullptr), r.result)
        << r.master << "/" << r.slave;
    EXPECT_EQ(Groups(map_).at(3), r.after) << r.master << "/" << r.slave;
  }
  // A new group needs two members that are in no group.
  EXPECT_EQ(map_.MapGroup(0, 8, 7, 0, false, nullptr), NimbErr::InUse);
  // Group 3 is 7/5 by now, so 5 is taken although it is only a slave there.
  EXPECT_EQ(map_.MapGroup(0, 5, 8, 0, false, nullptr), NimbErr::InUse);
  // A non-zero id that is not in use creates the group under exactly that id, even without
  // allow_existing.
  EXPECT_EQ(map_.MapGroup(12, 8, 9, 0, false, nullptr), NimbErr::OK);
  EXPECT_EQ(Groups(map_).size(), 2u);
}

TEST_F(MapGroupTest, MasterOutsideAnyPoolIsStillMapped) {
  LogCapture log(5);
  // OSD 20 passes the check against the OSD map and fails only at the pool step, which logs but
  // does not undo the mapping.
  EXPECT_EQ(map_.MapGroup(0, 20, 9, 0, false, nullptr), NimbErr::OK);
  EXPECT_EQ(map_.master_id(1), 20);
  EXPECT_EQ(log.LinesWith("[FATAL]").size(), 1u);
  EXPECT_EQ(log.LinesWith("Master osd of mirror group is not in a pool, group_id=1, "
                          "master_osd_id=20")
                .size(),
            1u);
  // Slave 9 is in pool 1, but the group joins only through its master.
  EXPECT_FALSE(pools_.GetPool(1)->HasGroup(1));
}

TEST_F(MapGroupTest, UnmapLeavesLayersPoolAndLocalGroup) {
  // The fourth argument is the local node's id: as 6 is a member, the new group becomes the local
  // group.
  ASSERT_EQ(map_.MapGroup(0, 5, 6, 6, false, nullptr), NimbErr::OK);
  EXPECT_EQ(map_.local_group_id, 1);
  // Node 6 is not in this pair, so the local group stays 1.
  ASSERT_EQ(map_.MapGroup(0, 7, 8, 6, false, nullptr), NimbErr::OK);
  EXPECT_EQ(map_.local_group_id, 1);

  // Cleared so that the failed unmap below can be seen to leave it alone.
  map_.dirty = false;
  EXPECT_FALSE(map_.UnmapGroup(9, 6));
  EXPECT_FALSE(map_.dirty);
  EXPECT_EQ(map_.local_group_id, 1);

  EXPECT_TRUE(map_.UnmapGroup(2, 6));  // not the local node's group
  EXPECT_EQ(map_.local_group_id, 1);
  EXPECT_TRUE(map_.UnmapGroup(1, 6));
  EXPECT_EQ(map_.local_group_id, 0);
  EXPECT_TRUE(map_.dirty);
  CapacityPoolType layer;
  // The lookup fails once the group has left its layer, and the uninitialised variable is never
  // read.
  EXPECT_FALSE(layers_.GetLayerAssignment(1, &layer));
  EXPECT_FALSE(pools_.GetPool(1)->HasGroup(1));
  EXPECT_TRUE(Groups(map_).empty());
}

// Writers creating groups at once each get a free id of their own.
TEST(MirrorMapperTest, ConcurrentNewGroupsGetDistinctIds) {
  MirrorMapper m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::vector<uint16_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each round gets a pair that no other round uses, so no call can fail with InUse: thread
        // 1 at i = 3 takes 1000 + 2 * 53 = 1106 and 1107.
        const auto master = static_cast<uint16_t>(1000 + 2 * (t * kPerThread + i));
        uint16_t id = 0;
        if (m.MapGroup(0, master, static_cast<uint16_t>(master + 1), 0, false, &id) ==
            NimbErr::OK) {
          // Each thread appends only to its own inner vector and the outer one is never resized,
          // so no lock is needed.
          ids[t].push_back(id);
        }
        // The result does not matter; the lookup mixes readers in among the writers of the other
        // threads.
        m.group_id(master);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint16_t> all;
  for (auto const& list : ids) all.insert(list.begin(), list.end());
  // A repeated id would make the set smaller than 200. With 200 distinct ids from 1 to 200, there
  // can be no gap either.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
  EXPECT_EQ(Groups(m).size(), size_t{kThreads * kPerThread});
}

TEST(MirrorMapperTest, NodeStoreValidatesWithoutOsdMap) {
  NodeStoreServers nodes(NodeType::mds);
  nodes.InsertNode(std::make_shared<Node>("m1", 1, 0));
  nodes.InsertNode(std::make_shared<Node>("m2", 2, 0));
  MirrorMapper m;
  // Without an OSD map or a registry nothing is validated.
  EXPECT_EQ(m.MapGroup(0, 40, 41, 0, false, nullptr), NimbErr::OK);
  // Checks apply to later calls only: group 1 with the unknown nodes 40 and 41 stays in the map.
  m.AttachNodeStore(&nodes);
  EXPECT_EQ(m.MapGroup(0, 1, 3, 0, false, nullptr), NimbErr::UknownNode);
  EXPECT_EQ(m.MapGroup(0, 1, 2, 0, false, nullptr), NimbErr::OK);
  // The refused call before used up no id, so this group gets 2.
  EXPECT_EQ(m.master_id(2), 1);
}

// With every group id taken (possible only after a bulk replacement) a new
// group is refused instead of being filed under id 0.
TEST(MirrorMapperTest, NoFreeGroupId) {
  MirrorMapper m;
  std::map<uint16_t, OsdGroup> full;
  // All groups share members 1 and 2, which leaves 5 and 6 unused, so the refusal below can only
  // come from the lack of ids.
  for (uint32_t id = 1; id <= 65535; ++id) full[static_cast<uint16_t>(id)] = {1, 2};
  Put(m, std::move(full));
  uint16_t out = 77;
  EXPECT_EQ(m.MapGroup(0, 5, 6, 0, false, &out), NimbErr::QuantityExceeded);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(Groups(m).count(0), 0u);
  EXPECT_FALSE(m.dirty);
}

TEST(MirrorMapperTest, Switchover) {
  LogCapture log(5);
  MirrorMapper m;
  Put(m, {{3, {12, 13}}});
  {
    // The block ends the write guard before Groups asks for the read guard.
    MirrorMapper::WriteGuard guard(m);
    m.switchover(4);
  }
  EXPECT_FALSE(m.dirty);
  EXPECT_EQ(log.LinesWith("[ERR]").size(), 1u);
  EXPECT_EQ(log.LinesWith("Unknown mirror group. group_id=4").size(), 1u);
  {
    MirrorMapper::WriteGuard guard(m);
    m.switchover(3);
  }
  EXPECT_TRUE(m.dirty);
  EXPECT_EQ(Groups(m).at(3), (OsdGroup{13, 12}));
  EXPECT_EQ(log.LinesWith("Switching mirror group. group_id=3, new_master=13, new_slave=12").size(),
            1u);
}

TEST(MirrorMapperTest, SyncFromListsReplacesAndReportsPromoted) {
  MirrorMapper m;
  Put(m, {{1, {6, 5}}, {2, {7, 8}}, {3, {9, 10}}});
  // Ids and pairs are taken in step, and the later of two entries for one id wins: group 2 is
  // first 7/8 and ends as 8/7. Group 3 is not listed and is dropped.
  std::list<uint16_t> ids{1, 2, 4, 2};
  std::list<OsdGroup> pairs{{5, 6}, {7, 8}, {11, 12}, {8, 7}};
  const std::list<uint16_t> check{5, 8, 11};
  std::list<uint16_t> promoted{99};
  m.SyncGroupsFromLists(ids, pairs, 12, &check, promoted);
  // 5 was group 1's slave; 8 was group 2's slave and the repeated id 2
  // made it master; 11's group 4 is new.
  EXPECT_EQ(promoted, (std::list<uint16_t>{99, 5, 8}));
  EXPECT_EQ(Groups(m), (std::map<uint16_t, OsdGroup>{{1, {5, 6}}, {2, {8, 7}}, {4, {11, 12}}}));
  EXPECT_TRUE(m.dirty);
  EXPECT_EQ(m.local_group_id, 4);

  // Without the local node in any pair the local group stays; the
  // three-list form takes masters and slaves in step.
  std::list<uint16_t> ids3{7}, masters{20}, slaves{21};
  // Promoted ids are appended, so the ones from the first call have to be removed here.
  promoted.clear();
  m.SyncGroupsFromLists(ids3, masters, slaves, 12, &check, promoted);
  EXPECT_TRUE(promoted.empty());
  EXPECT_EQ(Groups(m), (std::map<uint16_t, OsdGroup>{{7, {20, 21}}}));
  EXPECT_EQ(m.local_group_id, 4);
}

// A null list of ids to check promotes nobody; both forms still replace
// the map.
TEST(MirrorMapperTest, SyncFromListsWithoutCheckIdsReplacesOnly) {
  MirrorMapper m;
  Put(m, {{1, {6, 5}}});
  std::list<uint16_t> ids{1}, ids3{2}, masters{7}, slaves{8};
  std::list<OsdGroup> pairs{{5, 6}};
  std::list<uint16_t> promoted;
  // OSD 5 rises from slave to master, which a list of ids containing it would report.
  m.SyncGroupsFromLists(ids, pairs, 0, nullptr, promoted);
  EXPECT_EQ(Groups(m), (std::map<uint16_t, OsdGroup>{{1, {5, 6}}}));
  m.SyncGroupsFromLists(ids3, masters, slaves, 0, nullptr, promoted);
  EXPECT_EQ(Groups(m), (std::map<uint16_t, OsdGroup>{{2, {7, 8}}}));
  EXPECT_TRUE(promoted.empty());
  EXPECT_TRUE(m.dirty);
}

}  // namespace
