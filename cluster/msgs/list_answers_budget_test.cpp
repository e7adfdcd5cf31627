// Hostile payloads against the list answers of the metadata and management
// services: payloads of the smallest items stop at the decode budget
// ("conn_max_decode_mem"), counts that the payload cannot hold fail before
// anything is built, and a directory page whose lists differ in length
// fails before its names are built.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/pool.h"
#include "msgs/decode_test_util.h"
#include "msgs/field_codecs.h"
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

// A count under the default budget that the remaining bytes cannot back
// fails before anything is charged or built for it: 4 Mi nodes (a 64 MiB
// array of node pointers), 1 Mi NICs of a node, 32 Mi configuration records.
TEST(ListAnswersBudget, CountsTheBytesCannotBackChargeNothing) {
  Payload nodes;
  nodes.Put<uint32_t>(1).Put<uint8_t>(0).Put<uint32_t>(uint32_t{4} << 20).Zeros(64);
  Payload nics;
  nics.Put<uint32_t>(1).Put<uint8_t>(0).Put<uint32_t>(1);
  MinimalNode(nics, 7, uint32_t{1} << 20);
  nics.Zeros(64);
  const uint32_t records = uint32_t{32} << 20;
  const HostileCase node_count{"node count", nodes, DecodeMsg<GetNodesRespMsg>};
  const HostileCase nic_count{"NIC count", nics, DecodeMsg<GetNodesRespMsg>};
  // The one-node array before the NICs is the node list's own (16 -> 32).
  decode_test::ExpectFailsBeforeCharging(node_count);
  decode_test::ExpectFailsBeforeCharging(nic_count, 32);
  const HostileCase s3_cases[] = {
      {"bucket records", Payload().EmptyList().Put(records).Zeros(64), DecodeMsg<GetS3InfoRespMsg>},
      {"tiering records", Payload().EmptyList().Put<uint32_t>(0).EmptyList().Put(records).Zeros(64),
       DecodeMsg<GetS3InfoRespMsg>},
      {"link records",
       Payload().EmptyList().Put<uint32_t>(0).EmptyList().Put<uint32_t>(0).Put(records).Zeros(64),
       DecodeMsg<GetS3InfoRespMsg>},
  };
  for (auto const& c : s3_cases) decode_test::ExpectFailsBeforeCharging(c);
}

// The feature words of a node are built twice, by the decode and in the
// node, and both are charged: the charge covers at least the heap that the
// decode requests (counted where the address sanitizer runs), so a budget
// one byte below that heap refuses the decode.
TEST(ListAnswersBudget, NodeFeatureBitsAreCharged) {
  if (!decode_test::HeapPeak::Supported()) GTEST_SKIP() << "needs the address sanitizer's heap";
  const uint32_t words = uint32_t{1} << 20;  // 4 MiB of feature words
  Payload p;
  p.Put<uint32_t>(1).Put<uint8_t>(0).Put<uint32_t>(1);
  p.Put<uint32_t>(0).Put<uint8_t>(0);  // id text
  p.Put<uint32_t>(7).Put<uint32_t>(0).Put<uint16_t>(0).Put<uint16_t>(0).Put<uint32_t>(0);
  p.Put<uint32_t>(0).Put<uint8_t>(0);  // version text
  p.Put<uint32_t>(32 * words).Put<uint32_t>(0).Zeros(size_t{4} * words);
  p.Put<uint32_t>(0);  // NIC count (an even word count has no pad word)
  p.Put<uint8_t>(1);
  uint64_t heap = 0;
  {
    LogCapture log(5);
    bool ok = false;
    heap = decode_test::HeapPeak::Of([&] { ok = DecodeMsg<GetNodesRespMsg>(p.bytes); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(log.LinesWith("memory budget").empty());
    EXPECT_GE(heap, uint64_t{8} << 20);
  }
  LogCapture log(5);
  ScopedSettings settings;
  settings.SetBudget(heap - 1);
  EXPECT_FALSE(DecodeMsg<GetNodesRespMsg>(p.bytes));
  EXPECT_EQ(log.LinesWith("Refused to decode msg over the memory budget.").size(), 1u);
}

// The charge of a pool list, worked by hand: each pool in its shared block
// with its three capacity objects in theirs, and the list's array as it
// grows one pool at a time, 1, 2 and 4 slots of 16 bytes (32, 48 and 80
// bytes with malloc's header). Empty descriptions own no heap. A budget of
// exactly that decodes the three pools; one byte less refuses the list.
TEST(ListAnswersBudget, PoolListChargesItsPoolsAndItsGrowth) {
  GetPoolRespMsg sent;
  for (uint16_t id = 1; id <= 3; ++id) sent.pools.push_back(std::make_shared<Pool>(id, ""));
  Encoder size(nullptr, 0);
  sent.EncodePayload(size);
  std::vector<char> bytes(size.position());
  Encoder e(bytes.data(), bytes.size());
  sent.EncodePayload(e);
  ASSERT_TRUE(e.Good());

  using encdec::HeapBlock;
  const uint64_t pool = HeapBlock(sizeof(Pool) + 16) + HeapBlock(sizeof(OsdCapacityPools) + 16) +
                        2 * HeapBlock(sizeof(NodeCapacityPools) + 16);
  const uint64_t charge = 3 * pool + 32 + 48 + 80;
  {
    LogCapture log(5);
    ScopedSettings settings;
    settings.SetBudget(charge);
    GetPoolRespMsg m;
    ASSERT_TRUE(m.DecodePayload(bytes.data(), bytes.size()));
    ASSERT_EQ(m.pools.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(m.pools[i]->GetId(), i + 1);
    EXPECT_TRUE(log.LinesWith("memory budget").empty());
  }
  LogCapture log(5);
  ScopedSettings settings;
  settings.SetBudget(charge - 1);
  GetPoolRespMsg m;
  EXPECT_FALSE(m.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_TRUE(m.pools.empty());
  EXPECT_EQ(log.LinesWith("Refused to decode msg over the memory budget.").size(), 1u);
}

}  // namespace list_answers_budget_test
