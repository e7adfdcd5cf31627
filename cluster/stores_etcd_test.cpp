// The stored values of the OSD map, the pool store and the mirror-group maps
// against a real one-member etcd: save and load round trips, the move from
// the older keys, refused values and failed writes.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd_store_test_util.h"
#include "cluster/mirror_mapper.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

namespace {

// Ascending OSD ids as "osd>node " in decimal, so two maps give the same text exactly when they
// hold the same pairs: {2: 5, 16: 255} becomes "2>5 16>255 ".
std::string MapText(const std::map<uint16_t, uint32_t>& map) {
  std::string text;
  for (const auto& [osd, node] : map)
    text += std::to_string(osd) + ">" + std::to_string(node) + " ";
  return text;
}

// An empty set gives "{}", so it still leaves a visible mark in the longer texts built from it.
std::string SetText(const std::set<uint16_t>& ids) {
  std::string text = "{";
  for (uint16_t id : ids) text += std::to_string(id) + " ";
  return text + "}";
}

// Walks the three lists in step, so masters and slaves must be at least as long as ids. Group 1
// with master 65535 and slave 0 becomes "1=65535,0 ".
std::string GroupsText(const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                       const std::list<uint16_t>& slaves) {
  std::string text;
  auto m = masters.begin();
  auto s = slaves.begin();
  for (auto id = ids.begin(); id != ids.end(); ++id, ++m, ++s) {
    text += std::to_string(*id) + "=" + std::to_string(*m) + "," + std::to_string(*s) + " ";
  }
  return text;
}

// Everything a pool store holds: per pool its id, description, members and
// the content of its three capacity objects.
std::string PoolsText(const PoolStore& store) {
  std::string text;
  // The pools are joined into one string, so a round trip matches only when both stores list their
  // pools in the same order.
  for (const auto& pool : store.GetPoolAsVec()) {
    const OsdCapacityPools::Record osd_layers = pool->osdCapacityPools->RecordSnapshot();
    text += "pool " + std::to_string(pool->GetId()) + " [" + pool->description() + "] osds " +
            SetText(pool->osds()) + " groups " + SetText(pool->groups()) + " standbys " +
            SetText(pool->standbys()) + "\n" + pool->osdCapacityPools->GetStateAsStr() + " nodes " +
            MapText(osd_layers.osd_nodes) + "\n" + pool->groupCapacityPools->GetStateAsStr() +
            pool->standbyCapacityPools->GetStateAsStr();
  }
  return text;
}

// The three lists are parallel: position i of each one describes the same group, which is what
// GroupsText relies on.
std::string MirrorText(const MirrorMapper& mirrors) {
  std::list<uint16_t> ids, masters, slaves;
  mirrors.GetMappingAsLists(ids, masters, slaves);
  return GroupsText(ids, masters, slaves);
}

// Reads the snapshot mapping instead of the live one, so the switch-over case compares what was
// really saved under the snapshot key.
std::string SnapshotText(const MirrorMapper& mirrors) {
  std::list<uint16_t> ids, masters, slaves;
  mirrors.GetSnapshotMappingAsLists(ids, masters, slaves);
  return GroupsText(ids, masters, slaves);
}

// Mirror groups as the map's own setters take them: MapGroup (two real,
// different members, the highest group and member ids) and the lists of the
// management service (which also carry group 0 and member 0).
void FillGroups(MirrorMapper& mirrors) {
  // Read by column: group 0 is 0/5, group 1 is 65535/0, group 16 is 4/65534 and group 65535 is
  // 2/3. Keep the three lists equally long when adding a group.
  std::list<uint16_t> ids{0, 1, 16, 0xFFFF};
  std::list<uint16_t> masters{0, 0xFFFF, 4, 2};
  std::list<uint16_t> slaves{5, 0, 0xFFFE, 3};
  std::list<uint16_t> promoted;
  mirrors.SyncGroupsFromLists(ids, masters, slaves, 0, nullptr, promoted);
  EXPECT_EQ(mirrors.MapGroup(10, 7, 0xFFFD, 0, false, nullptr), NimbErr::OK);
  // Group id 0 in the MapGroup call asks for a generated id, which comes back through the pointer.
  // That is why group 0 itself can enter the map here only by way of the lists above.
  uint16_t generated = 0;
  EXPECT_EQ(mirrors.MapGroup(0, 8, 9, 0, false, &generated), NimbErr::OK);
  EXPECT_NE(generated, 0);
}

// Fixture for tests that share one etcd: it empties the keys of the stores under test before a
// test body runs, so a test can count on a key being missing until it writes it.
class StoresEtcdTest : public EtcdStoreTest<StoresEtcdTest> {
 protected:
  void SetUp() override {
    EtcdStoreTest::SetUp();
    // A fatal assertion inside the base SetUp leaves just that function. Without this check the
    // code would go on to use etcd_client_ after a failed start.
    if (HasFatalFailure()) return;
    // Current and older key of four stored values, plus the snapshot key, which has no older one.
    // A store added to these tests needs its keys listed here, or values left by one test can
    // reach the next.
    Clear({&etcd_client_->osd_map_key, &etcd_client_->osd_map_legacy_key, &etcd_client_->pool_key,
           &etcd_client_->pool_legacy_key, &etcd_client_->meta_mirror_groups_key,
           &etcd_client_->meta_mirror_groups_legacy_key, &etcd_client_->storage_mirror_groups_key,
           &etcd_client_->storage_mirror_groups_legacy_key,
           &etcd_client_->mirror_groups_snapshot_key});
  }
};

// Saves two OSDs, then loads them into a mapper that has a state store and a pool store attached,
// to check what a load does to both of them.
TEST_F(StoresEtcdTest, OsdMapRoundTripInKeyTextOrder) {
  OsdMapper osds(etcd_client_);
  osds.MapOsd(2, 5);
  osds.MapOsd(16, 255);
  ASSERT_TRUE(osds.IsDirty());
  ASSERT_EQ(osds.SaveToETCD(), NimbErr::OK);
  EXPECT_FALSE(osds.IsDirty());
  // Ids are written as upper-case hex without a prefix and sorted as text, not as numbers: OSD 16
  // is "10" and comes before "2", and node 255 is "FF".
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "10=FF\n2=5\n");

  OsdStateStore states(NodeType::oss);
  CombinedOsdState up;
  up.reach_state = kOsdReachUp;
  states.AddIfNotExists(2, up);  // known: its state is kept
  // The pool store starts without these OSDs; the load below has to put them into it.
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  OsdMapper loaded(etcd_client_);
  loaded.AttachStateStore(&states);
  loaded.AttachPoolStore(&pools);
  ASSERT_EQ(loaded.LoadFromETCD(), NimbErr::OK);
  std::map<uint16_t, uint32_t> got;
  loaded.GetMapping(got);
  EXPECT_EQ(got, (std::map<uint16_t, uint32_t>{{2, 5}, {16, 255}}));
  EXPECT_FALSE(loaded.IsDirty());
  CombinedOsdState state;
  // The two OSDs show both branches of the load: OSD 2 was known as up and stays so, while OSD 16
  // is new to the state store and starts as "pend/clean".
  ASSERT_TRUE(states.GetState(2, &state));
  EXPECT_EQ(state.reach_state, kOsdReachUp);
  ASSERT_TRUE(states.GetState(16, &state));
  EXPECT_EQ(OsdStateStore::StateToStr(state), "pend/clean");
  // An OSD that is in no pool yet is placed in the default pool, id 1.
  EXPECT_TRUE(pools.GetPool(1)->HasOsd(16));
  EXPECT_EQ(pools.GetPoolByOsdId(2)->GetId(), 1);

  // An empty map stores the empty text.
  OsdMapper empty(etcd_client_);
  ASSERT_EQ(empty.SaveToETCD(), NimbErr::OK);
  // An empty value differs from an absent key, for which Stored gives "<missing>".
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "");
  LogCapture log(5);
  EXPECT_EQ(loaded.LoadFromETCD(), NimbErr::OK);
  EXPECT_EQ(log.LinesWith("Found empty osd map file").size(), 1u);
  // Loading an empty value succeeds with a log line but does not clear the map, so OSD 16 keeps
  // node 255 from the earlier load.
  EXPECT_EQ(loaded.node_id(16), 255u);
}

// The load itself performs the move: afterwards the same text is under the current key and the
// older key is gone, with no call to SaveToETCD.
TEST_F(StoresEtcdTest, OsdMapMovesFromTheLegacyKey) {
  Put(etcd_client_->osd_map_legacy_key, "1=2\n");
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  OsdMapper osds(etcd_client_);
  osds.AttachPoolStore(&pools);
  ASSERT_EQ(osds.LoadFromETCD(), NimbErr::OK);
  EXPECT_EQ(osds.node_id(1), 2u);
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "1=2\n");
  EXPECT_EQ(Stored(etcd_client_->osd_map_legacy_key), "<missing>");
  EXPECT_TRUE(pools.GetPool(1)->HasOsd(1));
}

TEST_F(StoresEtcdTest, OsdMapRefusedLoadsKeepTheMap) {
  OsdMapper osds(etcd_client_);
  // This mapping is never saved. It serves as a marker: as long as OSD 7 still answers 9, a
  // refused load has not touched the map.
  osds.MapOsd(7, 9);
  // Neither key.
  EXPECT_EQ(osds.LoadFromETCD(), NimbErr::DontExist);
  EXPECT_EQ(osds.node_id(7), 9u);
  // Values in which a line is no pair of hex ids are refused whole.
  for (const char* text : {"1=2\nzz=3\n", "1=\n", "10000=1\n", "100000000=1\n", "x\n"}) {
    // The texts fail in different ways: a good line before a bad one, no value after the sign, an
    // OSD id of hex 10000 (65536, one past 16 bits), an id that is too wide even for 32 bits, and
    // no sign at all.
    SCOPED_TRACE(text);
    Put(etcd_client_->osd_map_key, text);
    EXPECT_EQ(osds.LoadFromETCD(), NimbErr::InvalidArgument);
    EXPECT_EQ(osds.node_id(7), 9u);
    // An unmapped OSD reads as node 0. For "1=2" followed by a bad line this proves that the good
    // first line was not applied either.
    EXPECT_EQ(osds.node_id(1), 0u);
  }
  // Comments, empty lines and spaces are accepted.
  Put(etcd_client_->osd_map_key, "# osd map\n\n a = 1B \n");
  ASSERT_EQ(osds.LoadFromETCD(), NimbErr::OK);
  // Hex "a" is OSD 10 and "1B" is node 27.
  EXPECT_EQ(osds.node_id(10), 0x1Bu);
  // A successful load replaces the map instead of merging into it, so the marker mapping is gone.
  EXPECT_EQ(osds.node_id(7), 0u);
}

// A save that fails must leave its store dirty, because a cleared flag would make the unsaved
// change look stored.
TEST_F(StoresEtcdTest, FailedSavesKeepBothStoresDirty) {
  OsdMapper osds(etcd_client_);
  osds.MapOsd(1, 1);
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  ASSERT_EQ(pools.AddOsd(1, 1, 1, false), NimbErr::OK);
  ASSERT_TRUE(pools.IsMapperDirty());
  // Puts another value in the master key, so that the saves below are refused with MgrNotMaster.
  TakeMasterKey("mgmt-2");
  LogCapture log(5);
  EXPECT_EQ(osds.SaveToETCD(), NimbErr::MgrNotMaster);
  EXPECT_TRUE(osds.IsDirty());
  EXPECT_EQ(pools.SaveToETCD(), NimbErr::MgrNotMaster);
  EXPECT_TRUE(pools.IsMapperDirty());
  EXPECT_EQ(log.LinesWith("Failed to save osd mappings").size(), 1u);
  EXPECT_EQ(log.LinesWith("Failed to save pool mappings").size(), 1u);
  // With the expected master value back, the same store saves without any new change, and the
  // dirty flag is cleared by that success.
  TakeMasterKey(kMasterValue);
  EXPECT_EQ(pools.SaveToETCD(), NimbErr::OK);
  EXPECT_FALSE(pools.IsMapperDirty());
}

TEST_F(StoresEtcdTest, PoolStoreRoundTripAndLegacyKey) {
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  // Id 0 asks for a generated id. The answer is 2 because a new store already holds the default
  // pool 1.
  ASSERT_EQ(pools.CreatePool(0, "fast", nullptr, nullptr, nullptr).second, 2);
  ASSERT_EQ(pools.AddOsd(3, 7, 2, false), NimbErr::OK);
  ASSERT_EQ(pools.AddGroup(4, 1, false), NimbErr::OK);
  ASSERT_EQ(pools.SaveToETCD(), NimbErr::OK);
  std::vector<char> record;
  ASSERT_TRUE(pools.EncodeRecord(&record));
  const std::string stored = Stored(etcd_client_->pool_key);
  // The key holds exactly the encoded record, with nothing added around it, so the same bytes can
  // be put under the older key below.
  EXPECT_EQ(stored, std::string(record.begin(), record.end()));

  // Written under the older key only: moved, then loaded.
  ASSERT_TRUE(client().SimpleRemove(etcd_client_->pool_key, false, true).ok());
  Put(etcd_client_->pool_legacy_key, stored);
  PoolStore loaded(nullptr, nullptr, nullptr, true, etcd_client_);
  ASSERT_EQ(loaded.LoadFromETCD(), NimbErr::OK);
  // The default pool of the fresh store and the stored pool 1 end up as one pool, so the count is
  // 2 and not 3.
  EXPECT_EQ(loaded.GetSize(), 2u);
  EXPECT_EQ(loaded.GetPool(2)->description(), "fast");
  EXPECT_TRUE(loaded.GetPool(2)->HasOsd(3));
  EXPECT_TRUE(loaded.GetPool(1)->HasGroup(4));
  // Moving the value between keys does not count as a change of the store.
  EXPECT_FALSE(loaded.IsMapperDirty());
  // The move copies the bytes as they are, without decoding and encoding them again.
  EXPECT_EQ(Stored(etcd_client_->pool_key), stored);
  EXPECT_EQ(Stored(etcd_client_->pool_legacy_key), "<missing>");
}

TEST_F(StoresEtcdTest, PoolStoreEmptyMissingAndCorruptValues) {
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  // Three outcomes are told apart: neither key gives DontExist, an empty value is accepted, and a
  // value that does not decode gives InternalError.
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::DontExist);
  Put(etcd_client_->pool_key, "");
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::OK);
  ASSERT_NE(pools.GetPool(1), nullptr);  // the default pool stays
  // The explicit length keeps the zero bytes; built from the pointer alone, the string would end
  // after its first byte.
  Put(etcd_client_->pool_key, std::string("\x05\x00\x00", 3));
  LogCapture log(5);
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::InternalError);
  EXPECT_EQ(log.LinesWith("Failed to decode pool mappings").size(), 1u);
  // After the failed decode the store still has just its default pool.
  EXPECT_EQ(pools.GetSize(), 1u);
}

// Each value that a store's own setters accept comes back unchanged from a
// save and a load into a fresh store: ids and node ids 0 and the highest
// ones, descriptions with any bytes, members in every capacity layer.
TEST_F(StoresEtcdTest, EverySettableValueSurvivesSaveAndLoad) {
  // One store's save and load as two callables that return the same kind of text. They work on
  // separate store objects, so etcd is the only way for the content to get from one to the other.
  struct RoundTrip {
    const char* store;
    // Fills a store through its setters, saves it; what it holds.
    std::function<std::string()> save;
    // Loads the stored value into a fresh store; what that holds.
    std::function<std::string()> load;
  };
  // A local name that the lambdas can capture; a data member such as etcd_client_ cannot be named
  // in a capture list by itself.
  const auto& holder = etcd_client_;
  // The group map of one node type.
  const auto mirror_groups = [&](const char* store, NodeType type) {
    // The two inner lambdas run after this helper has returned, so they copy its parameter `type`.
    // `holder` belongs to the test body, which outlives them, and may be held by reference.
    return RoundTrip{store,
                     [&holder, type] {
                       MirrorMapper mirrors(holder);
                       FillGroups(mirrors);
                       EXPECT_EQ(mirrors.SaveToETCD(type), NimbErr::OK);
                       return MirrorText(mirrors);
                     },
                     [&holder, type] {
                       MirrorMapper mirrors(holder);
                       EXPECT_EQ(mirrors.LoadFromETCD(type), NimbErr::OK);
                       return MirrorText(mirrors);
                     }};
  };
  const std::vector<RoundTrip> cases = {
      {"osd map",
       [&] {
         OsdMapper osds(holder);
         // Includes OSD 0, node 0 and the highest value of both types, 65535 and 4294967295. No
         // OSD id occurs twice, so each insertion must report a new mapping.
         for (auto [osd, node] : std::vector<std::pair<uint16_t, uint32_t>>{
                  {1, 7}, {2, 9}, {4, 0}, {0, 0x1A2B}, {10, 1}, {16, 255}, {0xFFFF, 0xFFFFFFFF}}) {
           EXPECT_TRUE(osds.MapOsd(osd, node).second) << osd;
         }
         EXPECT_EQ(osds.SaveToETCD(), NimbErr::OK);
         std::map<uint16_t, uint32_t> map;
         osds.GetMapping(map);
         return MapText(map);
       },
       [&] {
         PoolStore pools(nullptr, nullptr, nullptr, false, holder);
         OsdMapper osds(holder);
         osds.AttachPoolStore(&pools);
         EXPECT_EQ(osds.LoadFromETCD(), NimbErr::OK);
         std::map<uint16_t, uint32_t> map;
         osds.GetMapping(map);
         // The fresh pool store knew none of the OSDs, so the load must have put all of them into
         // the default pool.
         EXPECT_EQ(pools.GetPool(1)->osds().size(), map.size());
         return MapText(map);
       }},
      {"pool record",
       [&] {
         PoolStore pools(nullptr, nullptr, nullptr, false, holder);
         // sizeof minus one drops the closing terminator but keeps the zero byte inside the text.
         // The string constructor needs that length, since it would otherwise stop after "nul".
         static const char kOddBytes[] = "nul\0byte, = and\n# lines";
         EXPECT_EQ(pools.AddPool(0xFFFF, std::string(kOddBytes, sizeof(kOddBytes) - 1)),
                   NimbErr::OK);
         // The generated id is 2 although 65535 is already in use: it is the lowest free id after
         // the default pool, not one past the highest.
         EXPECT_EQ(pools.CreatePool(0, std::string(5000, 'd'), nullptr, nullptr, nullptr).second,
                   2);
         EXPECT_EQ(pools.AddPool(3, ""), NimbErr::OK);
         EXPECT_EQ(pools.AddOsd(0, 0, 1, false), NimbErr::OK);
         EXPECT_EQ(pools.AddOsd(0xFFFF, 0xFFFFFFFF, 0xFFFF, false), NimbErr::OK);
         // OSDs 3 and 4 share node 7 in pool 2, so that the node grouping has an entry with more
         // than one member.
         EXPECT_EQ(pools.AddOsd(3, 7, 2, false), NimbErr::OK);
         EXPECT_EQ(pools.AddOsd(4, 7, 2, false), NimbErr::OK);
         EXPECT_EQ(pools.AddGroup(0, 1, false), NimbErr::OK);
         EXPECT_EQ(pools.AddGroup(0xFFFF, 2, false), NimbErr::OK);
         EXPECT_EQ(pools.AddStandby(0, 0xFFFF, false), NimbErr::OK);
         EXPECT_EQ(pools.AddStandby(9, 1, false), NimbErr::OK);
         // Members in every layer, and an OSD that moved to another node
         // (its old node's entry stays in the grouping).
         pools.GetPool(1)->osdCapacityPools->AddOrUpd(0, 0, CapacityPoolType::Abnormal);
         pools.GetPool(0xFFFF)->osdCapacityPools->AddOrUpd(0xFFFF, 0xFFFFFFFF,
                                                           CapacityPoolType::Emergency);
         pools.GetPool(2)->osdCapacityPools->AddOrUpd(4, 7, CapacityPoolType::Normal);
         pools.GetPool(2)->osdCapacityPools->AddIfNotExists(3, 8, CapacityPoolType::Low);
         pools.GetPool(1)->groupCapacityPools->AddOrUpd(0, CapacityPoolType::Normal);
         pools.GetPool(2)->groupCapacityPools->AddOrUpd(0xFFFF, CapacityPoolType::Emergency);
         pools.GetPool(0xFFFF)->standbyCapacityPools->AddOrUpd(0, CapacityPoolType::Abnormal);
         EXPECT_EQ(pools.SaveToETCD(), NimbErr::OK);
         return PoolsText(pools);
       },
       [&] {
         PoolStore pools(nullptr, nullptr, nullptr, true, holder);
         EXPECT_EQ(pools.LoadFromETCD(), NimbErr::OK);
         return PoolsText(pools);
       }},
      mirror_groups("metadata mirror groups", NodeType::mds),
      mirror_groups("storage mirror groups", NodeType::oss),
      {"switch-over snapshot",
       [&] {
         MirrorMapper mirrors(holder);
         FillGroups(mirrors);
         // All three numbers are ids of groups that FillGroups has mapped.
         std::string switching = "1,65535,0";
         EXPECT_EQ(mirrors.SaveSnapshotToETCD(NodeType::oss, switching), NimbErr::OK);
         return SnapshotText(mirrors);
       },
       [&] {
         MirrorMapper mirrors(holder);
         EXPECT_EQ(mirrors.LoadSnapshotFromETCD(NodeType::oss), NimbErr::OK);
         return SnapshotText(mirrors);
       }},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.store);
    // Kept as a statement of its own because the save has to run before the load, and the
    // evaluation order of two function arguments is not fixed.
    const std::string saved = c.save();
    // Without this check a store that saved and loaded nothing would compare equal and pass.
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(c.load(), saved);
  }
}

}  // namespace
