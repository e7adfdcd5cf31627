// The OSD map's save against a real one-member etcd that refuses writes
// once its database is over its space quota: the save fails at once and
// the map's lock is free again for its readers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/etcd_test_util.h"
#include "cluster/etcd_store_test_util.h"
#include "cluster/osd_mapper.h"
#include "foundation/logger.h"
#include "foundation/nimb_err.h"
#include "testing/etcd_fixture.h"
#include "testing/log_capture.h"

namespace {

class OsdMapperEtcdTest : public EtcdStoreTest<OsdMapperEtcdTest> {
 public:
  static EtcdFixture::Options EtcdOptions() {
    EtcdFixture::Options options;
    options.extra_args = {"--quota-backend-bytes=262144"};
    return options;
  }
};

// The save holds the map's exclusive lock across its etcd write. Should the
// write wait for a rebuild of the channel (which a refused request cannot
// bring), the waits below are bounded, and the node then gives up master so
// that the save returns and the reader gets the lock.
TEST_F(OsdMapperEtcdTest, SaveOverTheSpaceQuotaFailsAtOnceAndFreesTheMap) {
  Clear({&etcd_client_->osd_map_key});
  OsdMapper osds(etcd_client_);
  osds.MapOsd(1, 7);
  ASSERT_EQ(osds.SaveToETCD(), NimbErr::OK);

  const etcd::Status filled = etcd::FillUntilOverQuota(client(), "/osd-quota/fill/");
  ASSERT_EQ(filled.code, 8) << filled.ToStr();
  ASSERT_TRUE(client().Init());
  osds.MapOsd(2, 8);
  ASSERT_TRUE(osds.IsDirty());

  LogCapture log(kLogInfo);
  const int bound_ms = 10000;
  std::atomic<bool> save_started{false};
  std::atomic<bool> read_done{false};
  uint32_t read_node = 0;
  std::thread reader([&] {
    while (!save_started.load()) std::this_thread::yield();
    read_node = osds.node_id(2);
    read_done = true;
  });
  const std::optional<NimbErr> saved = etcd::CallWithin<NimbErr>(
      bound_ms,
      [&] {
        save_started = true;
        return osds.SaveToETCD();
      },
      [&] { app_->SetMaster(false); });
  // The reader got the lock within the bound too.
  const bool read_in_time = etcd::WaitFor([&] { return read_done.load(); }, bound_ms);
  if (!read_in_time) app_->SetMaster(false);
  reader.join();

  ASSERT_TRUE(saved.has_value()) << "the save did not return";
  EXPECT_EQ(*saved, NimbErr::InternalError);
  EXPECT_TRUE(read_in_time);
  EXPECT_EQ(read_node, 8U);
  EXPECT_TRUE(osds.IsDirty());
  EXPECT_EQ(log.LinesWith("Failed to save osd mappings").size(), 1U);
  EXPECT_TRUE(log.LinesWith("API call sleep").empty());
  EXPECT_FALSE(client().chan_has_problem());
  EXPECT_EQ(Stored(etcd_client_->osd_map_key), "1=7\n");
}

}  // namespace
