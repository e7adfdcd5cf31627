// Test fixture of the chunk-operation and per-file export tests: the link
// operations over the storage side of a test cluster (storage_cluster_test_util.h)
// and the object I/O aimed at a moto server, which also serves as the
// storage fake's object store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsclient/dfs.h"
#include "net/pool_test_util.h"
#include "net/rpc_timeout_cfg.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/msgs/link_msg_factory.h"
#include "s3link/storage_cluster_test_util.h"
#include "s3link/worker_control.h"
#include "testing/fn_thread.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_test_endpoint.h"
#include "testing/storage_fake.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace chunk_test {

// The chunk requests of the tests wait this long for their answers.
constexpr RpcTimeoutCfg kWait{10000, false, true};

// Calls `run` (which runs a link's threads through `ops`) on a module
// thread of the test's application and waits for it at most `limit`. A run
// that has not returned by then fails the test and is stopped through
// `ops`; one that has not returned 5 s after that (a stage may wait on a
// queue that only the run itself can release) ends the process, as it
// works on the test's objects.
inline void RunWithin(s3link::BucketLinkOps& ops, std::function<void()> const& run,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  FnThread runner("bounded_run", [&] {
    run();
    returned.set_value();
  });
  runner.Start();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the run has not ended after " << limit.count() << " s; stopping it";
    ops.SetStopRunning();
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "the run has not ended after its stop either; giving up\n");
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }
  runner.Join();
}

// The link operations over the storage cluster, with the worker pool
// running and the object I/O aimed at one moto server (started once per
// suite) with buckets "bkt" and "other": bucket configurations 1 and 2 are
// "bkt" (the same host), 3 is "other". The storage fake's object store is
// the same server. Link `link` imports from and exports to bucket 1 and
// lies on "/l".
class LinkOpsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kMiB = 1 << 20;
  // moto takes parts of at least 5 MiB (but the last).
  static constexpr uint32_t kPart = 5 * kMiB;

  static void SetUpTestSuite() {
    std::string error;
    moto_ = MotoFixture::Start({}, &error).release();
    start_error_ = error;
    for (const char* bucket : {"bkt", "other"}) {
      if (moto_ && start_error_.empty() && !moto_->CreateBucket(bucket, &error)) {
        start_error_ = error;
      }
    }
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_;
    env_.app().msg_factory = &factory_;
    object_store_ = std::make_unique<CurlObjectStore>(
        moto_->endpoint(), std::map<uint32_t, std::string>{{1, "bkt"}, {2, "bkt"}, {3, "other"}});
    cluster_.fake.ServeChunkOps(object_store_.get());
    h_.Build(moto_->endpoint(), kPart, 8 * kMiB, kPart);
    for (uint32_t id : {1u, 2u, 3u}) {
      S3BucketCfg cfg = h_.Cfg(moto_->endpoint().HostPort());
      cfg.id = id;
      if (id == 3) cfg.bucket = "other";
      s3_store_.AddS3BucketCfg(id, cfg);
    }
    h_.io->bucket_cfg = s3_store_.GetS3BucketCfg(1);
    ops_ = std::make_unique<s3link::BucketLinkOps>(dfs_, nullptr, &s3_store_, h_.pool.get(),
                                                   cluster_.map);
    ops_->s3io = h_.io;
    ops_->chunk_op_timeout = kWait;
    ASSERT_EQ(ops_->CreateWorkerList(4), NimbErr::OK);
    ops_->worker_control->StartWorkers();
    link_.id = 3;
    link_.dir = "/l";
    link_.import_cfg.bucket_id = 1;
    link_.export_cfg.bucket_id = 1;
  }
  void TearDown() override {
    if (ops_ != nullptr && ops_->worker_control != nullptr) ops_->worker_control->StopWorkers();
  }

  // A file of `size` bytes with entry id `eid`, recorded in bucket 1 under
  // `key`, striped by `pattern` (owned by `info`).
  static void Describe(DFS::FileInfo& info, std::string const& eid, int64_t size,
                       StripePattern* pattern, std::string const& key = "") {
    delete info.pattern;
    info.pattern = pattern;
    info.entry.entry_id = eid;
    info.entry.entry_type = 2;
    info.peid = "P" + eid;
    info.aux_1 = 7;
    info.size = size;
    info.s3_info.bucket_id = 1;
    info.s3_info.link = 3;
    info.s3_info.strip = pattern->chunk_size;
    info.s3_info.key = key;
    info.s3_info.etag = "ETAG_INVALID";
  }

  // The chunk requests received since the last call.
  std::vector<StorageFake::ChunkRequest> NewRequests() {
    auto all = cluster_.fake.ChunkRequests();
    std::vector<StorageFake::ChunkRequest> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  // Puts `data` under `key` of "bkt" with the reference client.
  void PutObject(std::string const& key, std::string const& data) {
    auto answer =
        CurlS3Request::Send(moto_->endpoint(), "PUT", "/bkt/" + UriEncode(key, true), "", data);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  static MotoFixture* moto_;
  static std::string start_error_;

  pool_test::Env env_;
  s3link::LinkMsgFactory factory_;
  StorageCluster cluster_;
  std::unique_ptr<CurlObjectStore> object_store_;
  aws_io_test::Harness h_;
  S3Store s3_store_;
  std::shared_ptr<DFS> dfs_ = std::make_shared<DFS>(cluster_.map, 16, 4, 100);
  std::unique_ptr<s3link::BucketLinkOps> ops_;
  s3link::BucketLink link_;
  size_t seen_ = 0;
};

inline MotoFixture* LinkOpsTest::moto_ = nullptr;
inline std::string LinkOpsTest::start_error_;

}  // namespace chunk_test
