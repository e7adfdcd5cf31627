// Hostile payloads against the list answers of the metadata and management
// services: payloads of the smallest items stop at the decode budget
// ("conn_max_decode_mem"), counts that the payload cannot hold fail before
// anything is built, and a directory page whose lists differ in length
// fails before its names are built.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "msgs/decode_test_util.h"
#include "net/node.h"
#include "testing/log_capture.h"

namespace list_answers_budget_test {

using decode_test::DecodeMsg;
using decode_test::HostileCase;
using decode_test::Payload;
using decode_test::ScopedSettings;

constexpr uint32_t kItems = uint32_t{4} << 20;

// A node with empty texts, 32 feature bits and `nics` as its NIC count.
void MinimalNode(Payload& p, uint32_t num_id, uint32_t nics = 0) {
  p.Put<uint32_t>(0).Put<uint8_t>(0);  // id text
  p.Put(num_id).Put<uint32_t>(0).Put<uint16_t>(0).Put<uint16_t>(0).Put<uint32_t>(0);
  p.Put<uint32_t>(0).Put<uint8_t>(0);                                      // version text
  p.Put<uint32_t>(32).Put<uint32_t>(0).Put<uint32_t>(0).Put<uint32_t>(0);  // feature bits
  p.Put(nics);
}

Payload Nodes(uint32_t n) {
  Payload p;
  p.Put<uint32_t>(1).Put<uint8_t>(0).Put(n);
  for (uint32_t i = 0; i < n; ++i) MinimalNode(p, i);
  return p.Put<uint8_t>(1);
}

// A directory page's result and next offset.
Payload PageHead() { return Payload().Put<uint32_t>(0).Put<int64_t>(0); }

TEST(ListAnswersBudget, PayloadsOfTinyItemsStopAtTheBudget) {
  const HostileCase cases[] = {
      {"link entries of empty strings",
       Payload().Put<uint32_t>(0).Put<uint32_t>(0).ZeroItems(kItems, 1).Put<uint32_t>(0).Zeros(1),
       DecodeMsg<LinkKvRespMsg>},
      {"directory page of empty names",
       PageHead().ZeroItems(kItems, 1).ZeroItems(kItems, 1).ZeroItems(kItems, 8).ZeroItems(kItems,
                                                                                           8),
       DecodeMsg<ListDirFromOffsetRespMsg>},
      {"node list of minimal nodes", Nodes(100000), DecodeMsg<GetNodesRespMsg>},
  };
  for (auto const& c : cases) decode_test::ExpectStopsAtSmallBudget(c);
}

// Without an application the default budget applies; these fail on their
// structure, before the lists they announce are built.
TEST(ListAnswersBudget, BadStructureFailsBeforeBuilding) {
  const uint32_t huge = 0xffffffff;
  Payload bad_nic;
  bad_nic.Put<uint32_t>(1).Put<uint8_t>(0).Put<uint32_t>(1);
  MinimalNode(bad_nic, 7, huge);
  bad_nic.Zeros(64);
  const HostileCase cases[] = {
      {"directory page whose type list is shorter than its names",
       PageHead().ZeroItems(kItems, 1).EmptyList().EmptyList().EmptyList(),
       DecodeMsg<ListDirFromOffsetRespMsg>},
      {"directory page whose last list runs past the payload",
       PageHead()
           .ZeroItems(kItems, 1)
           .ZeroItems(kItems, 1)
           .ZeroItems(kItems, 8)
           .Put<uint32_t>(8 + kItems * 8)
           .Put(kItems),
       DecodeMsg<ListDirFromOffsetRespMsg>},
      {"link entries count beyond the payload",
       Payload().Put<uint32_t>(0).Put<uint32_t>(0).Put<uint32_t>(9).Put(huge).Zeros(1),
       DecodeMsg<LinkKvRespMsg>},
      {"node count beyond the payload", Payload().Put<uint32_t>(1).Put<uint8_t>(0).Put(huge),
       DecodeMsg<GetNodesRespMsg>},
      {"NIC count beyond the payload", bad_nic, DecodeMsg<GetNodesRespMsg>},
  };
  for (auto const& c : cases) decode_test::ExpectFailsWithoutBuilding(c);
}

// A node list of a real size decodes under a small budget.
TEST(ListAnswersBudget, NodeListUnderTheBudgetDecodes) {
  LogCapture log(5);
  ScopedSettings settings({"--conn_max_decode_mem=1M"});
  const Payload p = Nodes(50);
  GetNodesRespMsg m;
  ASSERT_TRUE(m.DecodePayload(p.bytes.data(), p.bytes.size()));
  ASSERT_EQ(m.nodes.size(), 50u);
  EXPECT_EQ(m.nodes.back()->num_id, 49u);
  EXPECT_TRUE(log.LinesWith("memory budget").empty());
}

}  // namespace list_answers_budget_test
