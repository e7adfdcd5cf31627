// Test fixture of the DFS tests: metadata nodes 2 (the root) and 3 (master
// of the mirror group kGroup) served by one MdsFake on their own loopback
// addresses, a facade over them whose pauses and clock are recorded and
// faked instead of slept and read, and helpers to script owner lookups.
// Test-only; included by the *_test.cpp files of this folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/msgs/link_msg_factory.h"
#include "testing/mds_fake.h"

namespace dfs_test {

using Answer = MdsFake::LocateAnswer;

constexpr char kA2[] = "127.0.0.2";
constexpr char kA3[] = "127.0.0.3";
constexpr uint16_t kGroup = 10;      // master 3
constexpr uint32_t kPageSize = 3;    // entries per listing request
constexpr uint64_t kCacheSize = 4;   // cached directories
constexpr uint64_t kEvictBatch = 2;  // evicted at once

// An owner-lookup answer: the entry "e<depth>" of that owner, flags and type.
inline Answer At(uint32_t depth, uint32_t owner, uint32_t flags, uint32_t type,
                 NimbErr result = NimbErr::OK) {
  Answer a;
  a.result = result;
  a.entry.owner_node_id = owner;
  a.entry.flags = flags;
  a.entry.entry_id = "e" + std::to_string(depth);
  a.entry.entry_type = type;
  a.depth = depth;
  return a;
}

// Occurrences of `text` in `log`.
inline size_t CountLogged(std::string const& log, std::string const& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class DFSTest : public ::testing::Test {
 protected:
  DFSTest()
      : fake_({kA2, kA3}), mds_(NodeType::mds), dfs_(Map(), kCacheSize, kEvictBatch, kPageSize) {
    env_.app().msg_factory = &factory_;
    mds_test::BuildMdsCluster(mds_, mirrors_, fake_.port(), kGroup, {{2, kA2}, {3, kA3}});
    dfs_.pause = [this](uint32_t secs) {
      pauses_.push_back(secs);
      clock_ms_ += uint64_t{secs} * 1000;
    };
    dfs_.now_ms = [this] { return clock_ms_; };
  }

  ClusterMap Map() {
    ClusterMap map;
    map.app = &env_.app();
    map.mds_groups = &mirrors_;
    map.mds_nodes = &mds_;
    return map;
  }

  bool Logged(std::string const& text) const {
    return env_.log.Contents().find(text) != std::string::npos;
  }
  size_t Count(std::string const& text) const { return CountLogged(env_.log.Contents(), text); }

  pool_test::Env env_;
  s3link::LinkMsgFactory factory_;
  MdsFake fake_;
  NodeStoreServers mds_;
  MirrorMapper mirrors_;
  DFS dfs_;
  std::vector<uint32_t> pauses_;
  uint64_t clock_ms_ = 1000000;  // advanced by the pauses
};

}  // namespace dfs_test
