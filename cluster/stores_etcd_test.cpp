// The stored values of the OSD map and the pool store against a real
// one-member etcd: save and load round trips, the move from the older keys,
// refused values and failed writes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd_store_test_util.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

namespace {

class StoresEtcdTest : public EtcdStoreTest<StoresEtcdTest> {
 protected:
  void SetUp() override {
    EtcdStoreTest::SetUp();
    if (HasFatalFailure()) return;
    Clear({&etcd_client_->osd_map_key, &etcd_client_->osd_map_legacy_key, &etcd_client_->pool_key,
           &etcd_client_->pool_legacy_key});
  }
};

TEST_F(StoresEtcdTest, OsdMapRoundTripInKeyTextOrder) {
  OsdMapper osds(etcd_client_);
  osds.MapOsd(2, 5);
  osds.MapOsd(16, 255);
  ASSERT_TRUE(osds.IsDirty());
  ASSERT_EQ(osds.SaveToETCD(), NimbErr::OK);
  EXPECT_FALSE(osds.IsDirty());
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "10=FF\n2=5\n");

  OsdStateStore states(NodeType::oss);
  CombinedOsdState up;
  up.reach_state = kOsdReachUp;
  states.AddIfNotExists(2, up);  // known: its state is kept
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
  ASSERT_TRUE(states.GetState(2, &state));
  EXPECT_EQ(state.reach_state, kOsdReachUp);
  ASSERT_TRUE(states.GetState(16, &state));
  EXPECT_EQ(OsdStateStore::StateToStr(state), "pend/clean");
  EXPECT_TRUE(pools.GetPool(1)->HasOsd(16));
  EXPECT_EQ(pools.GetPoolByOsdId(2)->GetId(), 1);

  // An empty map stores the empty text.
  OsdMapper empty(etcd_client_);
  ASSERT_EQ(empty.SaveToETCD(), NimbErr::OK);
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "");
  LogCapture log(5);
  EXPECT_EQ(loaded.LoadFromETCD(), NimbErr::OK);
  EXPECT_EQ(log.LinesWith("Found empty osd map file").size(), 1u);
  EXPECT_EQ(loaded.node_id(16), 255u);
}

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
  osds.MapOsd(7, 9);
  // Neither key.
  EXPECT_EQ(osds.LoadFromETCD(), NimbErr::DontExist);
  EXPECT_EQ(osds.node_id(7), 9u);
  // Values in which a line is no pair of hex ids are refused whole.
  for (const char* text : {"1=2\nzz=3\n", "1=\n", "1=0\n", "10000=1\n", "x\n"}) {
    SCOPED_TRACE(text);
    Put(etcd_client_->osd_map_key, text);
    EXPECT_EQ(osds.LoadFromETCD(), NimbErr::InvalidArgument);
    EXPECT_EQ(osds.node_id(7), 9u);
    EXPECT_EQ(osds.node_id(1), 0u);
  }
  // Comments, empty lines and spaces are accepted.
  Put(etcd_client_->osd_map_key, "# osd map\n\n a = 1B \n");
  ASSERT_EQ(osds.LoadFromETCD(), NimbErr::OK);
  EXPECT_EQ(osds.node_id(10), 0x1Bu);
  EXPECT_EQ(osds.node_id(7), 0u);
}

TEST_F(StoresEtcdTest, FailedSavesKeepBothStoresDirty) {
  OsdMapper osds(etcd_client_);
  osds.MapOsd(1, 1);
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  ASSERT_EQ(pools.AddOsd(1, 1, 1, false), NimbErr::OK);
  ASSERT_TRUE(pools.IsMapperDirty());
  TakeMasterKey("mgmt-2");
  LogCapture log(5);
  EXPECT_EQ(osds.SaveToETCD(), NimbErr::MgrNotMaster);
  EXPECT_TRUE(osds.IsDirty());
  EXPECT_EQ(pools.SaveToETCD(), NimbErr::MgrNotMaster);
  EXPECT_TRUE(pools.IsMapperDirty());
  EXPECT_EQ(log.LinesWith("Failed to save osd mappings").size(), 1u);
  EXPECT_EQ(log.LinesWith("Failed to save pool mappings").size(), 1u);
  TakeMasterKey(kMasterValue);
  EXPECT_EQ(pools.SaveToETCD(), NimbErr::OK);
  EXPECT_FALSE(pools.IsMapperDirty());
}

TEST_F(StoresEtcdTest, PoolStoreRoundTripAndLegacyKey) {
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  ASSERT_EQ(pools.CreatePool(0, "fast", nullptr, nullptr, nullptr).second, 2);
  ASSERT_EQ(pools.AddOsd(3, 7, 2, false), NimbErr::OK);
  ASSERT_EQ(pools.AddGroup(4, 1, false), NimbErr::OK);
  ASSERT_EQ(pools.SaveToETCD(), NimbErr::OK);
  std::vector<char> record;
  ASSERT_TRUE(pools.EncodeRecord(&record));
  const std::string stored = Stored(etcd_client_->pool_key);
  EXPECT_EQ(stored, std::string(record.begin(), record.end()));

  // Written under the older key only: moved, then loaded.
  ASSERT_TRUE(client().SimpleRemove(etcd_client_->pool_key, false, true).ok());
  Put(etcd_client_->pool_legacy_key, stored);
  PoolStore loaded(nullptr, nullptr, nullptr, true, etcd_client_);
  ASSERT_EQ(loaded.LoadFromETCD(), NimbErr::OK);
  EXPECT_EQ(loaded.GetSize(), 2u);
  EXPECT_EQ(loaded.GetPool(2)->description(), "fast");
  EXPECT_TRUE(loaded.GetPool(2)->HasOsd(3));
  EXPECT_TRUE(loaded.GetPool(1)->HasGroup(4));
  EXPECT_FALSE(loaded.IsMapperDirty());
  EXPECT_EQ(Stored(etcd_client_->pool_key), stored);
  EXPECT_EQ(Stored(etcd_client_->pool_legacy_key), "<missing>");
}

TEST_F(StoresEtcdTest, PoolStoreEmptyMissingAndCorruptValues) {
  PoolStore pools(nullptr, nullptr, nullptr, false, etcd_client_);
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::DontExist);
  Put(etcd_client_->pool_key, "");
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::OK);
  ASSERT_NE(pools.GetPool(1), nullptr);  // the default pool stays
  Put(etcd_client_->pool_key, std::string("\x05\x00\x00", 3));
  LogCapture log(5);
  EXPECT_EQ(pools.LoadFromETCD(), NimbErr::InternalError);
  EXPECT_EQ(log.LinesWith("Failed to decode pool mappings").size(), 1u);
  EXPECT_EQ(pools.GetSize(), 1u);
}

}  // namespace
