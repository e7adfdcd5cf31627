// Test set-up of the link-operation tests: a test application with a
// master management node served by a MgmtFake that keeps link records, two
// metadata nodes (2, the root, at 127.0.0.2 and 3 at 127.0.0.3) served by
// one MdsFake, a file-system facade and the link operations over them, and
// a message factory that builds every answer these tests receive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/msgs/meta_msg_factory_test_util.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "cluster/node_store_servers.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/set_dentry_msg.h"
#include "msgs/set_dir_tiering_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"

namespace link_test {

constexpr char kRootAddr[] = "127.0.0.2";
constexpr char kMdsAddr[] = "127.0.0.3";
constexpr uint16_t kGroup = 10;        // metadata mirror group of nodes 3 and 4
constexpr uint32_t kListPageSize = 4;  // entries per directory listing request
// Errno answers of the management service.
constexpr uint32_t kEIO = 5;     // IoError
constexpr uint32_t kEBUSY = 16;  // InUse

// The metadata test factory plus the other answers of the link operations.
class LinkMsgFactory : public MetaMsgFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case s3link::BucketLinkOpRespMsg::kType:
        return new s3link::BucketLinkOpRespMsg();
      case SetDirPatternRespMsg::kType:
        return new SetDirPatternRespMsg();
      case SetDentryRespMsg::kType:
        return new SetDentryRespMsg();
      case SetDirTieringRespMsg::kType:
        return new SetDirTieringRespMsg();
      default:
        return MetaMsgFactory::ConstructFromMsgType(type);
    }
  }
};

// The owner-lookup answer for an entry at `depth` owned by `owner`.
inline MdsFake::LocateAnswer At(uint32_t depth, uint32_t owner, uint32_t type,
                                NimbErr result = NimbErr::OK) {
  MdsFake::LocateAnswer a;
  a.result = result;
  a.entry.owner_node_id = owner;
  a.entry.entry_id = "e" + std::to_string(depth);
  a.entry.entry_type = type;
  a.depth = depth;
  return a;
}

class LinkCluster {
  // First, so that they outlive the fakes, whose threads record into them.
  mutable std::mutex order_mutex_;
  std::vector<uint16_t> order_;

 public:
  LinkCluster()
      : mds_fake({kRootAddr, kMdsAddr}),
        records(mgmt),
        mds_nodes(NodeType::mds),
        master(std::make_shared<Node>("mgr1", 1, 0, mgmt.port(), pool_test::Nics({"127.0.0.1"}),
                                      nullptr)) {
    env.app().msg_factory = &factory;
    master->type = NodeType::mgr;
    env.app().master_mgmt = [this](int) { return master; };
    mds_test::BuildMdsCluster(mds_nodes, mirrors, mds_fake.port(), kGroup,
                              {{2, kRootAddr}, {3, kMdsAddr}});
    map.app = &env.app();
    map.mds_groups = &mirrors;
    map.mds_nodes = &mds_nodes;
    dfs = std::make_shared<DFS>(map, 16, 4, kListPageSize);
    dfs->pause = [](uint32_t) {};
    ops = std::make_unique<s3link::BucketLinkOps>(dfs, nullptr, nullptr, nullptr, map);
    // The link operations send one request at a time, so the order in
    // which the fakes see them is the order of sending.
    auto record = [this](WirePeer::Received const& m) {
      if (WirePeer::IsChannelSetup(m.type)) return;
      std::lock_guard<std::mutex> lock(order_mutex_);
      order_.push_back(m.type);
    };
    mgmt.peer().set_on_message(record);
    mds_fake.peer().set_on_message(record);
  }

  // Types of the requests that reached the metadata fake and the management
  // fake, in arrival order across both (channel set-up left out).
  std::vector<uint16_t> RequestTypes() const {
    std::lock_guard<std::mutex> lock(order_mutex_);
    return order_;
  }

  pool_test::Env env;
  LinkMsgFactory factory;
  MgmtFake mgmt;
  MdsFake mds_fake;
  LinkRecordsFake records;
  NodeStoreServers mds_nodes;
  MirrorMapper mirrors;
  std::shared_ptr<Node> master;
  ClusterMap map;
  std::shared_ptr<DFS> dfs;
  std::unique_ptr<s3link::BucketLinkOps> ops;
};

}  // namespace link_test
