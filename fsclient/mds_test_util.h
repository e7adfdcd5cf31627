// Test helpers of the file-system client tests: the metadata nodes of a test
// cluster, all served by one fake on their own loopback addresses, with the
// root on node 2 and nodes 3 and 4 as the metadata mirror group. The tests
// own the fake, the node store and the mirror mapper.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "net/node.h"
#include "net/pool_test_util.h"

namespace mds_test {

// Adds a metadata node of each (id, loopback address) of `nodes` to `mds`,
// reached at `port` on its address; makes node 2 the root and nodes 3 and 4
// the mirror group `group` of `mirrors`.
inline void BuildMdsCluster(NodeStoreServers& mds, MirrorMapper& mirrors, uint16_t port,
                            uint16_t group,
                            std::initializer_list<std::pair<unsigned, const char*>> nodes) {
  for (auto [id, addr] : nodes) {
    auto node = std::make_shared<Node>("mds" + std::to_string(id), id, 0, port,
                                       pool_test::Nics({addr}), nullptr);
    node->type = NodeType::mds;
    mds.InsertNode(node);
  }
  mds.SetRootNodeID(2, true, false);
  mirrors.groups[group] = OsdGroup{3, 4};
}

}  // namespace mds_test
