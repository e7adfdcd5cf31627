// MirrorMapper's persistence in etcd: the group maps, the move from the
// older keys and the switch-over snapshot, against a real one-member etcd.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd_store_test_util.h"
#include "cluster/mirror_mapper.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "foundation/logger.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

namespace {

using Groups = std::map<uint16_t, OsdGroup>;

// Every test gets a mapper of its own on the fixture's etcd client, and reads or sets the mapper's
// groups, snapshot and dirty fields directly. No guard is taken for that, which holds only while a
// test body runs on a single thread.
class MirrorMapperEtcdTest : public EtcdStoreTest<MirrorMapperEtcdTest> {
 protected:
  void SetUp() override {
    EtcdStoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on to use a client that may not have been set up.
    if (HasFatalFailure()) return;
    // The older keys have to go as well: a value left under one would be loaded and moved, and a
    // test that expects a missing key would see groups instead.
    Clear({&etcd_client_->meta_mirror_groups_key, &etcd_client_->meta_mirror_groups_legacy_key,
           &etcd_client_->storage_mirror_groups_key,
           &etcd_client_->storage_mirror_groups_legacy_key,
           &etcd_client_->mirror_groups_snapshot_key});
    mapper_ = std::make_unique<MirrorMapper>(etcd_client_);
  }

  // Any type other than mds yields the storage key here, so pass only the types of kGroupTypes.
  const std::string& CurrentKey(NodeType type) const {
    return type == NodeType::mds ? etcd_client_->meta_mirror_groups_key
                                 : etcd_client_->storage_mirror_groups_key;
  }
  const std::string& LegacyKey(NodeType type) const {
    return type == NodeType::mds ? etcd_client_->meta_mirror_groups_legacy_key
                                 : etcd_client_->storage_mirror_groups_legacy_key;
  }

  std::unique_ptr<MirrorMapper> mapper_;
};

const NodeType kGroupTypes[] = {NodeType::mds, NodeType::oss};

TEST_F(MirrorMapperEtcdTest, SaveWritesOneHexLinePerGroupInTextOrder) {
  for (NodeType type : kGroupTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    // Group 26 becomes the key 1A, and the save collects its lines in a map sorted by text, so 1A
    // comes before 2 although 26 is the larger id. Members 10 and 11 become A and B.
    mapper_->groups = {{2, {3, 4}}, {26, {10, 11}}};
    mapper_->dirty = true;
    EXPECT_EQ(mapper_->SaveToETCD(type), NimbErr::OK);
    EXPECT_FALSE(mapper_->dirty);
    EXPECT_EQ(Stored(CurrentKey(type)), "1A=A,B\n2=3,4\n");
  }
  // Each kind keeps its own value.
  mapper_->groups = {{1, {7, 8}}};
  ASSERT_EQ(mapper_->SaveToETCD(NodeType::mds), NimbErr::OK);
  EXPECT_EQ(Stored(etcd_client_->meta_mirror_groups_key), "1=7,8\n");
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "1A=A,B\n2=3,4\n");
}

TEST_F(MirrorMapperEtcdTest, NodeTypeWithoutGroupsSavesNothing) {
  for (NodeType type : {NodeType::client, NodeType::mgr, NodeType::agent}) {
    mapper_->groups = {{2, {3, 4}}};
    mapper_->dirty = true;
    EXPECT_EQ(mapper_->SaveToETCD(type), NimbErr::OK);
    // The flag is cleared though nothing was written, so a node type without groups does not stay
    // dirty forever.
    EXPECT_FALSE(mapper_->dirty);
    // The load returns before it touches the map, so group 2 is still there afterwards.
    EXPECT_EQ(mapper_->LoadFromETCD(type), NimbErr::OK);
    EXPECT_EQ(mapper_->groups, (Groups{{2, {3, 4}}}));
  }
  EXPECT_EQ(Stored(etcd_client_->meta_mirror_groups_key), "<missing>");
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "<missing>");
}

TEST_F(MirrorMapperEtcdTest, FailedSaveKeepsTheMapDirty) {
  // Stored while the master key is still ours, so that finding this text again after the refused
  // save shows that the write did not happen.
  Put(etcd_client_->storage_mirror_groups_key, "1=2,3\n");
  // With another value in the master key, writes through the client are refused with MgrNotMaster.
  TakeMasterKey("mgmt-2");
  LogCapture log(kLogInfo);
  mapper_->groups = {{2, {3, 4}}};
  mapper_->dirty = true;
  EXPECT_EQ(mapper_->SaveToETCD(NodeType::oss), NimbErr::MgrNotMaster);
  EXPECT_TRUE(mapper_->dirty);
  // Counts error lines of any text, so a second error logged for the same failure would break the
  // test.
  EXPECT_EQ(log.LinesWith("[ERR]").size(), 1U);
  EXPECT_EQ(log.LinesWith("Failed to save mirror group mappings").size(), 1U);
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "1=2,3\n");

  // Once the key is ours again, the next save writes.
  TakeMasterKey(kMasterValue);
  EXPECT_EQ(mapper_->SaveToETCD(NodeType::oss), NimbErr::OK);
  EXPECT_FALSE(mapper_->dirty);
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "2=3,4\n");
}

TEST_F(MirrorMapperEtcdTest, LoadEntersEveryLine) {
  // One stored text, the whole map it has to load as, and how often the load has to report a
  // corrupted line.
  struct Case {
    const char* text;
    Groups groups;
    // Only a value with fewer than two members counts; an unreadable key is not reported.
    size_t corrupt;
  };
  // Empty fields are dropped before members are counted, so 7,,8 is the complete pair 7 and 8,
  // while members after the second are ignored. A lone 7 is not kept as master: the group is
  // entered as 0/0. The key 10001 is 65537 in hex, of which the low 16 bits leave 1.
  const Case cases[] = {
      {"1A=A,B\n", {{26, {10, 11}}}, 0},
      {"5=7\n", {{5, {0, 0}}}, 1},
      {"5=7,,8\n", {{5, {7, 8}}}, 0},
      {"5=7,8,9\n2=3,4\n", {{5, {7, 8}}, {2, {3, 4}}}, 0},
      {"5=\n6=1,2\n", {{5, {0, 0}}, {6, {1, 2}}}, 1},
      // An unreadable key is group 0; ids are taken as 16 bits.
      {"zz=1,2\n", {{0, {1, 2}}}, 0},
      {"10001=1,2\n", {{1, {1, 2}}}, 0},
      {"ff=a,b\n", {{255, {10, 11}}}, 0},
  };
  for (NodeType type : kGroupTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      Put(CurrentKey(type), c.text);
      // Group 99 is in none of the texts, so it has to disappear: a load replaces the map and does
      // not merge into it.
      mapper_->groups = {{99, {1, 2}}};
      // Each successful load sets the flag, so it is reset here to show that this case sets it
      // too.
      mapper_->dirty = false;
      LogCapture log(kLogInfo);
      EXPECT_EQ(mapper_->LoadFromETCD(type), NimbErr::OK);
      EXPECT_EQ(mapper_->groups, c.groups);
      EXPECT_TRUE(mapper_->dirty);
      EXPECT_EQ(log.LinesWith("Corrupted mirror group mappings supplied").size(), c.corrupt);
    }
  }
}

TEST_F(MirrorMapperEtcdTest, LoadThenSaveWritesTheSameText) {
  Put(etcd_client_->storage_mirror_groups_key, "1A=A,B\n");
  ASSERT_EQ(mapper_->LoadFromETCD(NodeType::oss), NimbErr::OK);
  // A load marks the map dirty even when it equals the stored value, so a later save that depends
  // on the flag would write it back.
  ASSERT_TRUE(mapper_->dirty);
  // Written in between by someone else; the save puts the loaded text back.
  Put(etcd_client_->storage_mirror_groups_key, "2=3,4\n");
  EXPECT_EQ(mapper_->SaveToETCD(NodeType::oss), NimbErr::OK);
  EXPECT_FALSE(mapper_->dirty);
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "1A=A,B\n");
}

TEST_F(MirrorMapperEtcdTest, EmptyValueLeavesTheMapAlone) {
  // An empty value counts as nothing to load: the result is OK, not DontExist, and the return
  // comes before the map is cleared or marked dirty.
  Put(etcd_client_->meta_mirror_groups_key, "");
  mapper_->groups = {{3, {1, 2}}};
  EXPECT_EQ(mapper_->LoadFromETCD(NodeType::mds), NimbErr::OK);
  EXPECT_EQ(mapper_->groups, (Groups{{3, {1, 2}}}));
  EXPECT_FALSE(mapper_->dirty);
}

TEST_F(MirrorMapperEtcdTest, ValueUnderTheOlderKeyMovesToTheCurrentKey) {
  for (NodeType type : kGroupTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    // The current key is absent at this point, as SetUp cleared it and each kind has its own pair
    // of keys, so the load has to fall back to the older one.
    Put(LegacyKey(type), "3=1,2\n");
    EXPECT_EQ(mapper_->LoadFromETCD(type), NimbErr::OK);
    EXPECT_EQ(mapper_->groups, (Groups{{3, {1, 2}}}));
    EXPECT_TRUE(mapper_->dirty);
    EXPECT_EQ(Stored(CurrentKey(type)), "3=1,2\n");
    // The move ends with the older key removed, so the value is never left under both.
    EXPECT_EQ(Stored(LegacyKey(type)), "<missing>");
  }
}

TEST_F(MirrorMapperEtcdTest, MissingKeysAndRefusedMovesLoseNothing) {
  // Neither key: DontExist, and the map is as it was.
  mapper_->groups = {{7, {8, 9}}};
  EXPECT_EQ(mapper_->LoadFromETCD(NodeType::oss), NimbErr::DontExist);
  EXPECT_EQ(mapper_->groups, (Groups{{7, {8, 9}}}));
  EXPECT_FALSE(mapper_->dirty);

  // The move is refused (not the master): the load still takes the older
  // value, and the older key stays until a move succeeds.
  Put(etcd_client_->storage_mirror_groups_legacy_key, "3=1,2\n");
  TakeMasterKey("mgmt-2");
  EXPECT_EQ(mapper_->LoadFromETCD(NodeType::oss), NimbErr::OK);
  EXPECT_EQ(mapper_->groups, (Groups{{3, {1, 2}}}));
  // A refused move leaves both keys as they were, so a later load finds the older value and can
  // try the move again.
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_key), "<missing>");
  EXPECT_EQ(Stored(etcd_client_->storage_mirror_groups_legacy_key), "3=1,2\n");
}

TEST_F(MirrorMapperEtcdTest, LoadedGroupsJoinThePoolOfTheirMaster) {
  PoolStore pools;
  ASSERT_EQ(pools.AddPool(1, "Default"), NimbErr::OK);
  ASSERT_EQ(pools.AddPool(2, "fast"), NimbErr::OK);
  pools.GetPool(1)->AddOsd(10, 70);
  pools.GetPool(1)->AddOsd(11, 70);
  pools.GetPool(2)->AddOsd(3, 71);
  mapper_->AttachPoolStore(&pools);
  // Group 1A is 26 with master A, OSD 10, so it joins pool 1; group 2 has master 3 and joins pool
  // 2. The master alone decides: the slaves' pools are not looked at.
  Put(etcd_client_->storage_mirror_groups_key, "1A=A,B\n2=3,4\n5=A\n9=E,F\n");
  ASSERT_EQ(mapper_->LoadFromETCD(NodeType::oss), NimbErr::OK);
  EXPECT_EQ(pools.GetPool(1)->groups(), (std::set<uint16_t>{26}));
  EXPECT_EQ(pools.GetPool(2)->groups(), (std::set<uint16_t>{2}));
  // Group 9's master is in no pool, group 5 has no members: in no pool.
  EXPECT_EQ(mapper_->groups.size(), 4U);
}

TEST_F(MirrorMapperEtcdTest, SnapshotSwitchesTheListedGroups) {
  mapper_->groups = {{3, {1, 2}}, {4, {5, 6}}, {10, {11, 12}}};
  // The snapshot is rebuilt from the saved entries, so the stale group 77 has to vanish.
  mapper_->snapshot = {{77, {1, 1}}};
  // Groups that keep their roles are logged at debug level, so a higher threshold would hide the
  // lines counted below.
  LogCapture log(kLogDbg);
  // The ids are compared as decimal text with those of the map: x and 9 match no group and are
  // passed over without an error, so only group 3 switches.
  std::string switch_ids = "3,x,9,,";
  EXPECT_EQ(mapper_->SaveSnapshotToETCD(NodeType::oss, switch_ids), NimbErr::OK);
  // Ids are decimal but members hex: group 10 with 11 and 12 gives 10=B,C. As text, 10 sorts
  // before 3.
  EXPECT_EQ(Stored(etcd_client_->mirror_groups_snapshot_key), "10=B,C\n3=2,1\n4=5,6\n");
  EXPECT_EQ(mapper_->snapshot, (Groups{{3, {2, 1}}, {4, {5, 6}}, {10, {11, 12}}}));
  // The switch shows only in the snapshot; the live map keeps 1 as master of group 3 and is not
  // marked dirty.
  EXPECT_EQ(mapper_->groups, (Groups{{3, {1, 2}}, {4, {5, 6}}, {10, {11, 12}}}));
  EXPECT_FALSE(mapper_->dirty);

  const auto switching = log.LinesWith("Switching group: ");
  ASSERT_EQ(switching.size(), 1U);
  EXPECT_NE(switching[0].find("[INFO]"), std::string::npos) << switching[0];
  EXPECT_NE(switching[0].find("Switching group: 3 into snapshot, new (master/slave): 2/1"),
            std::string::npos);
  EXPECT_EQ(log.LinesWith("Save group: 4 into snapshot, (master/slave): 5/6").size(), 1U);
  EXPECT_EQ(log.LinesWith("Save group: 10 into snapshot, (master/slave): 11/12").size(), 1U);

  // The lists append in ascending group-id order.
  std::list<uint16_t> ids{1}, masters{1}, slaves{1};
  mapper_->GetSnapshotMappingAsLists(ids, masters, slaves);
  EXPECT_EQ(ids, (std::list<uint16_t>{1, 3, 4, 10}));
  EXPECT_EQ(masters, (std::list<uint16_t>{1, 2, 5, 11}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{1, 1, 6, 12}));
}

TEST_F(MirrorMapperEtcdTest, RefusedSnapshotSaveKeepsTheSnapshot) {
  mapper_->groups = {{3, {1, 2}}};
  // The snapshot follows etcd only after a successful write, so it has to stay 1/2 and not become
  // 2/1.
  mapper_->snapshot = {{3, {1, 2}}};
  TakeMasterKey("mgmt-2");
  LogCapture log(kLogInfo);
  std::string switch_ids = "3";
  EXPECT_EQ(mapper_->SaveSnapshotToETCD(NodeType::oss, switch_ids), NimbErr::MgrNotMaster);
  EXPECT_EQ(mapper_->snapshot, (Groups{{3, {1, 2}}}));
  EXPECT_EQ(log.LinesWith("Failed to save mirror group mappings snapshot").size(), 1U);
  EXPECT_EQ(Stored(etcd_client_->mirror_groups_snapshot_key), "<missing>");
}

TEST_F(MirrorMapperEtcdTest, LoadSnapshotReadsDecimalGroupIds) {
  mapper_->snapshot = {{3, {1, 2}}};
  EXPECT_EQ(mapper_->LoadSnapshotFromETCD(NodeType::oss), NimbErr::DontExist);
  EXPECT_EQ(mapper_->snapshot, (Groups{{3, {1, 2}}}));

  // Unlike the missing key above, an empty value gives OK, but it leaves the snapshot alone just
  // the same.
  Put(etcd_client_->mirror_groups_snapshot_key, "");
  EXPECT_EQ(mapper_->LoadSnapshotFromETCD(NodeType::oss), NimbErr::OK);
  EXPECT_EQ(mapper_->snapshot, (Groups{{3, {1, 2}}}));

  // The key 10 is group 10, where the group map's hex keys would make it 16. The members are hex,
  // so A,F is 10 and 15; the single member of group 7 makes it 0/0 and is reported once.
  Put(etcd_client_->mirror_groups_snapshot_key, "10=2,1\n7=3\n12=A,F\n");
  LogCapture log(kLogInfo);
  mapper_->groups = {{1, {2, 3}}};
  EXPECT_EQ(mapper_->LoadSnapshotFromETCD(NodeType::oss), NimbErr::OK);
  EXPECT_EQ(mapper_->snapshot, (Groups{{7, {0, 0}}, {10, {2, 1}}, {12, {10, 15}}}));
  EXPECT_EQ(mapper_->groups, (Groups{{1, {2, 3}}}));
  EXPECT_FALSE(mapper_->dirty);
  EXPECT_EQ(log.LinesWith("Corrupted mirror group mappings snapshot supplied").size(), 1U);
}

// Only storage groups have a snapshot; other node types are refused before
// etcd is asked, and a map without an etcd client cannot persist.
TEST_F(MirrorMapperEtcdTest, RefusedWithoutCallingEtcd) {
  // Either call would leave a trace if it got through: a load would fill the empty snapshot, and a
  // save with group 3 switched would turn this text into 3=2,1.
  Put(etcd_client_->mirror_groups_snapshot_key, "3=1,2\n");
  mapper_->groups = {{3, {1, 2}}};
  std::string switch_ids = "3";
  for (NodeType type : {NodeType::mds, NodeType::client, NodeType::mgr}) {
    EXPECT_EQ(mapper_->SaveSnapshotToETCD(type, switch_ids), NimbErr::InternalError);
    EXPECT_EQ(mapper_->LoadSnapshotFromETCD(type), NimbErr::InternalError);
  }
  EXPECT_TRUE(mapper_->snapshot.empty());
  EXPECT_EQ(Stored(etcd_client_->mirror_groups_snapshot_key), "3=1,2\n");

  // Built without an etcd client, so each call below has to stop before it uses one.
  MirrorMapper detached;
  detached.groups = {{3, {1, 2}}};
  detached.dirty = true;
  EXPECT_EQ(detached.SaveToETCD(NodeType::oss), NimbErr::InternalError);
  EXPECT_TRUE(detached.dirty);
  EXPECT_EQ(detached.LoadFromETCD(NodeType::mds), NimbErr::InternalError);
  // The snapshot calls check the node type first, so only oss reaches the check for the client.
  EXPECT_EQ(detached.SaveSnapshotToETCD(NodeType::oss, switch_ids), NimbErr::InternalError);
  EXPECT_EQ(detached.LoadSnapshotFromETCD(NodeType::oss), NimbErr::InternalError);
  EXPECT_EQ(detached.groups, (Groups{{3, {1, 2}}}));
}

}  // namespace
