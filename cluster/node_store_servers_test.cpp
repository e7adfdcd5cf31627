#include "cluster/node_store_servers.h"

#include <memory>

#include <gtest/gtest.h>

#include "cluster/node_capacity_pools.h"
#include "net/node.h"

namespace {

TEST(NodeStoreServersTest, DeletedNodesLeaveTheCapacityLayers) {
  NodeCapacityPools layers(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  NodeStoreServers nodes(NodeType::mds);
  nodes.AttachCapacityPools(&layers);
  auto node = std::make_shared<Node>("m3", 3, 0);
  ASSERT_TRUE(nodes.InsertNode(node));
  EXPECT_EQ(nodes.RefNode(3), node);
  EXPECT_EQ(nodes.RefNode(0), nullptr);
  layers.AddIfNotExists(3, CapacityPoolType::Normal);
  layers.AddIfNotExists(4, CapacityPoolType::Normal);

  EXPECT_FALSE(nodes.DelNode(4));  // not registered: its layer entry stays
  CapacityPoolType layer;
  EXPECT_TRUE(layers.GetLayerAssignment(4, &layer));
  EXPECT_TRUE(nodes.DelNode(3));
  EXPECT_FALSE(layers.GetLayerAssignment(3, &layer));
  EXPECT_EQ(nodes.RefNode(3), nullptr);
  EXPECT_EQ(node->num_id, 3u);  // a holder keeps its node
}

}  // namespace
