// Test helpers of the storage side of a test cluster for the chunk-operation
// and export tests and benchmarks: storage nodes served by one StorageFake
// (one loopback address per storage node), stripe patterns over its OSDs,
// and the fake's object store over a test S3 server, reached with the
// reference client of the S3 fixtures (CurlS3Request), apart from the object
// I/O under test.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
#include "net/node.h"
#include "net/pool_test_util.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/s3_test_endpoint.h"
#include "testing/storage_fake.h"

namespace chunk_test {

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

  NimbErr ReadRange(uint32_t bucket_id, std::string const& key, uint64_t offset, uint64_t length,
                    std::string* data, std::string* error) override {
    if (length == 0) {
      data->clear();
      return NimbErr::OK;
    }
    auto answer = Send(
        "GET", Path(bucket_id, key), "", "",
        {"Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)});
    if (answer.status != 206 && answer.status != 200) {
      *error = "GET " + std::to_string(answer.status) + " " + answer.error + answer.body;
      const bool refused = answer.status == 401 || answer.status == 403;
      return refused ? NimbErr::PermissionDenied : NimbErr::S3Error;
    }
    *data = answer.body;
    return NimbErr::OK;
  }

  bool UploadPart(uint32_t bucket_id, std::string const& key, std::string const& upload_id,
                  uint32_t part_number, std::string const& data, std::string* etag,
                  std::string* error) override {
    auto answer = Send(
        "PUT", Path(bucket_id, key),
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
  // A request over an idle pooled connection (a new one when none is idle),
  // so that the fake's part uploads reuse their streams to the server.
  CurlS3Request::Answer Send(std::string const& method, std::string const& path,
                             std::string const& query, std::string const& body,
                             std::vector<std::string> const& headers = {}) {
    std::unique_ptr<CurlS3Request::Connection> conn;
    {
      std::lock_guard<std::mutex> lock(idle_mutex_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!conn) conn = std::make_unique<CurlS3Request::Connection>();
    CurlS3Request::Answer answer = conn->Send(endpoint_, method, path, query, body, headers);
    std::lock_guard<std::mutex> lock(idle_mutex_);
    idle_.push_back(std::move(conn));
    return answer;
  }

  std::string Path(uint32_t bucket_id, std::string const& key) const {
    auto it = buckets_.find(bucket_id);
    return "/" + (it != buckets_.end() ? it->second : std::string("unknown")) + "/" +
           UriEncode(key, true);
  }

  S3TestEndpoint endpoint_;
  std::map<uint32_t, std::string> buckets_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<CurlS3Request::Connection>> idle_;
};

}  // namespace chunk_test
