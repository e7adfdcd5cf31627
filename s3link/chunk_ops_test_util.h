// Test helpers of the chunk-operation and per-file export tests: the storage
// side of a test cluster served by one StorageFake (one loopback address per
// storage node), the fake's object store over a test S3 server, reached with
// the reference client of the S3 fixtures (CurlS3Request), apart from the
// object I/O under test, and the fixture of the link operations over all of
// it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_map.h"
#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "cluster/osd_mapper.h"
#include "cluster/pool_store.h"
#include "cluster/standby_mapper.h"
#include "cluster/stripe_pattern.h"
#include "fsclient/dfs.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "net/rpc_timeout_cfg.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/msgs/link_msg_factory.h"
#include "s3link/worker_control.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_test_endpoint.h"
#include "testing/storage_fake.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace chunk_test {

// The chunk requests of the tests wait this long for their answers.
constexpr RpcTimeoutCfg kWait{10000, false, true};

// Storage nodes 20 + k on 127.0.0.(2 + k), k = 0..3, serving OSDs 101 to
// 104 (OSD 100 + k + 1 on node 20 + k); OSDs 101/102 form mirror group 5
// and 103/104 mirror group 6; standby group 7 is 104/101. All are served by
// one StorageFake.
struct StorageCluster {
  static constexpr int kNodes = 4;

  StorageCluster() : fake(Addrs()) {
    for (int k = 0; k < kNodes; ++k) {
      const uint32_t id = 20 + k;
      auto node = std::make_shared<Node>("stor" + std::to_string(id), id, 0, fake.port(),
                                         pool_test::Nics({Addrs()[k]}), nullptr);
      node->type = NodeType::oss;
      nodes.InsertNode(node);
      osds.MapOsd(static_cast<uint16_t>(101 + k), id);
    }
    groups.groups[5] = OsdGroup{101, 102};
    groups.groups[6] = OsdGroup{103, 104};
    standbys.groups[7] = OsdGroup{104, 101};
    map.oss_nodes = &nodes;
    map.osd_map = &osds;
    map.oss_groups = &groups;
    map.pools = &pools;
  }

  static std::vector<std::string> Addrs() {
    return {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  }

  StorageFake fake;
  NodeStoreServers nodes{NodeType::oss};
  OsdMapper osds;
  MirrorMapper groups;
  StandbyMapper standbys;
  PoolStore pools{nullptr, &standbys, &osds, true, nullptr};
  ClusterMap map;
};

// A pattern of `kind` over `targets` with chunks of `chunk` bytes.
inline StripePattern* Pattern(StripePatternType kind, uint32_t chunk,
                              std::vector<uint16_t> const& targets) {
  const uint32_t n = static_cast<uint32_t>(targets.size());
  switch (kind) {
    case StripePatternType::Mirror:
      return new MirrorPattern(chunk, 0, n, targets);
    case StripePatternType::Standby:
      return new StandbyPattern(chunk, 0, n, targets);
    default:
      return new Raid0Pattern(chunk, 0, n, targets);
  }
}

// Percent-encodes all but the unreserved characters (and '/' when
// `keep_slash`).
inline std::string UriEncode(std::string const& text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The fake's object store: buckets by id on one test S3 server.
class CurlObjectStore : public StorageFake::ObjectStore {
 public:
  CurlObjectStore(S3TestEndpoint endpoint, std::map<uint32_t, std::string> buckets)
      : endpoint_(std::move(endpoint)), buckets_(std::move(buckets)) {}

  bool ReadRange(uint32_t bucket_id, std::string const& key, uint64_t offset, uint64_t length,
                 std::string* data, std::string* error) override {
    if (length == 0) {
      data->clear();
      return true;
    }
    auto answer = CurlS3Request::Send(
        endpoint_, "GET", Path(bucket_id, key), "", "",
        {"Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)});
    if (answer.status != 206 && answer.status != 200) {
      *error = "GET " + std::to_string(answer.status) + " " + answer.error + answer.body;
      return false;
    }
    *data = answer.body;
    return true;
  }

  bool UploadPart(uint32_t bucket_id, std::string const& key, std::string const& upload_id,
                  uint32_t part_number, std::string const& data, std::string* etag,
                  std::string* error) override {
    auto answer = CurlS3Request::Send(
        endpoint_, "PUT", Path(bucket_id, key),
        "partNumber=" + std::to_string(part_number) + "&uploadId=" + UriEncode(upload_id, false),
        data);
    if (answer.status != 200) {
      *error = "PUT part " + std::to_string(answer.status) + " " + answer.error + answer.body;
      return false;
    }
    *etag = answer.headers["etag"];
    return true;
  }

 private:
  std::string Path(uint32_t bucket_id, std::string const& key) const {
    auto it = buckets_.find(bucket_id);
    return "/" + (it != buckets_.end() ? it->second : std::string("unknown")) + "/" +
           UriEncode(key, true);
  }

  S3TestEndpoint endpoint_;
  std::map<uint32_t, std::string> buckets_;
};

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
