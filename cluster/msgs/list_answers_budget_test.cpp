// Hostile payloads against the list answers of the metadata and management
// services: payloads of the smallest items stop at the decode budget
// ("conn_max_decode_mem"), counts that the payload cannot hold fail before
// anything is built, and a directory page whose lists differ in length
// fails before its names are built.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/pool.h"
#include "msgs/decode_test_util.h"
#include "msgs/field_codecs.h"
#include "msgs/payload_test_util.h"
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

// The charge of one pool of a pool list: the pool in its shared block with
// its three capacity objects in theirs, and the four-layer arrays that
// these make: three of sets and the OSDs' one of maps by node.
constexpr uint64_t kPoolCharge =
    encdec::HeapBlock(sizeof(Pool) + 16) + encdec::HeapBlock(sizeof(OsdCapacityPools) + 16) +
    2 * encdec::HeapBlock(sizeof(NodeCapacityPools) + 16) +
    3 * encdec::HeapBlock(4 * sizeof(std::set<uint16_t>)) +
    encdec::HeapBlock(4 * sizeof(std::map<uint32_t, std::set<uint16_t>>));
// The list's array as it grows one pool at a time, 1, 2 and 4 slots of 16
// bytes (32, 48 and 80 bytes with malloc's header).
constexpr uint64_t kOnePoolGrowth = 32;
constexpr uint64_t kThreePoolsGrowth = 32 + 48 + 80;

// Decodes the pool answer under a budget of exactly `charge` and hands the
// message to `check`; one byte less refuses the answer with one line and
// leaves no pools.
void ExpectChargedExactly(std::vector<char> const& bytes, uint64_t charge,
                          std::function<void(GetPoolRespMsg const&)> const& check) {
  {
    LogCapture log(5);
    ScopedSettings settings;
    settings.SetBudget(charge);
    GetPoolRespMsg m;
    ASSERT_TRUE(m.DecodePayload(bytes.data(), bytes.size()));
    EXPECT_TRUE(log.LinesWith("memory budget").empty());
    check(m);
  }
  LogCapture log(5);
  ScopedSettings settings;
  settings.SetBudget(charge - 1);
  GetPoolRespMsg m;
  EXPECT_FALSE(m.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_TRUE(m.pools.empty());
  EXPECT_EQ(log.LinesWith("Refused to decode msg over the memory budget.").size(), 1u);
}

// The charge of a pool list, worked by hand: each pool and the list's array
// as it grows. Empty descriptions own no heap. A budget of exactly that
// decodes the three pools; one byte less refuses the list.
TEST(ListAnswersBudget, PoolListChargesItsPoolsAndItsGrowth) {
  GetPoolRespMsg sent;
  for (uint16_t id = 1; id <= 3; ++id) sent.pools.push_back(std::make_shared<Pool>(id, ""));
  Encoder size(nullptr, 0);
  sent.EncodePayload(size);
  std::vector<char> bytes(size.position());
  Encoder e(bytes.data(), bytes.size());
  sent.EncodePayload(e);
  ASSERT_TRUE(e.Good());

  ExpectChargedExactly(bytes, 3 * kPoolCharge + kThreePoolsGrowth, [](GetPoolRespMsg const& m) {
    ASSERT_EQ(m.pools.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(m.pools[i]->GetId(), i + 1);
  });
}

// The pool record's forms written by hand, so that one field of an entry
// can be made big on its own and ids can repeat.
using Ids = std::vector<uint16_t>;

void IdSetOf(Payload& p, Ids const& ids) {
  p.Put(static_cast<uint32_t>(8 + 2 * ids.size())).Put(static_cast<uint32_t>(ids.size()));
  for (uint16_t id : ids) p.Put(id);
}

// A sized field of four layers, layer i written by layer(p, i).
template <typename Fn>
void LayersOf(Payload& p, Fn&& layer) {
  Payload body;
  for (uint32_t i = 0; i < 4; ++i) layer(body, i);
  p.Put(static_cast<uint32_t>(8 + body.bytes.size())).Put<uint32_t>(4);
  p.bytes.insert(p.bytes.end(), body.bytes.begin(), body.bytes.end());
}

// One pool entry with an empty description; its layered members are all in
// the Low layer.
struct Entry {
  Ids osds, groups, standbys;
  Ids osd_low;
  std::vector<std::pair<uint32_t, Ids>> nodes_low;  // the OSDs of the Low layer by node
  std::vector<std::pair<uint16_t, uint32_t>> osd_nodes;
  Ids group_low, standby_low;
};

// A pool answer of the entries, with pool ids 1, 2, ...
Payload PoolAnswer(std::vector<Entry> const& entries) {
  Payload p;
  p.Put<uint64_t>(entries.size());
  uint16_t id = 1;
  for (Entry const& e : entries) {
    p.Put(id++).Put<uint32_t>(0).Put<uint8_t>(0);
    IdSetOf(p, e.osds);
    IdSetOf(p, e.groups);
    IdSetOf(p, e.standbys);
    const auto low_only = [](Ids const& low) {
      return [&low](Payload& b, uint32_t i) { IdSetOf(b, i == 1 ? low : Ids{}); };
    };
    LayersOf(p, low_only(e.osd_low));
    LayersOf(p, [&e](Payload& b, uint32_t i) {
      b.Put(static_cast<uint32_t>(i == 1 ? e.nodes_low.size() : 0));
      if (i != 1) return;
      for (auto const& [node, osds] : e.nodes_low) {
        b.Put(node);
        IdSetOf(b, osds);
      }
    });
    p.Put(static_cast<uint32_t>(e.osd_nodes.size()));
    for (auto [osd, node] : e.osd_nodes) p.Put(osd).Put(node);
    LayersOf(p, low_only(e.group_low));
    LayersOf(p, low_only(e.standby_low));
  }
  return p;
}

Ids EveryId() {
  Ids ids(65536);
  std::iota(ids.begin(), ids.end(), uint16_t{0});
  return ids;
}

// Pool answers that build many times the bytes they take (a set or map
// node of 48 bytes and more for an id of two, a node of the grouping for
// twelve bytes, a pool and its capacity objects for an entry of 186) stop
// at the budget, each kind of member on its own.
TEST(ListAnswersBudget, PoolAnswersOfMembersStopAtTheBudget) {
  const Ids every = EveryId();
  Entry full_sets;
  full_sets.osds = full_sets.groups = full_sets.standbys = every;
  Entry empty_nodes;
  for (uint32_t node = 1; node <= 200000; ++node) empty_nodes.nodes_low.push_back({node, {}});
  Entry node_map;
  for (uint16_t osd : every) node_map.osd_nodes.push_back({osd, 7});
  const std::vector<Entry> empty_pools(6000);
  auto decode = [](std::vector<char> const& bytes) { return DecodeMsg<GetPoolRespMsg>(bytes); };
  const HostileCase cases[] = {
      {"pools of three full id sets", PoolAnswer({full_sets, full_sets, full_sets, full_sets}),
       decode},
      {"grouping of nodes without OSDs", PoolAnswer({empty_nodes}), decode},
      {"node map of every OSD", PoolAnswer({node_map}), decode},
      {"pools without members", PoolAnswer(empty_pools), decode},
  };
  for (auto const& c : cases) decode_test::ExpectStopsAtSmallBudget(c);
}

// A pool answer with members in every field and every layer decodes whole
// under a budget of exactly what it builds: the pools and the list's growth
// (as above) and one node per member: each id of the sets and layers, each
// node of the grouping, each OSD of the node map. One byte less refuses it.
TEST(ListAnswersBudget, PoolMembersAreChargedAndDecodeIntact) {
  GetPoolRespMsg sent;
  for (uint16_t id = 1; id <= 3; ++id) {
    auto pool = std::make_shared<Pool>(id, "");
    for (uint16_t osd = 0; osd < 40 * id; ++osd) pool->AddOsd(osd, 100 + osd % 5);
    pool->osdCapacityPools->AddOrUpd(3, 103, CapacityPoolType::Normal);
    pool->osdCapacityPools->AddOrUpd(4, 104, CapacityPoolType::Emergency);
    pool->osdCapacityPools->AddOrUpd(9, 104, CapacityPoolType::Abnormal);
    for (uint16_t group = 1; group <= 10; ++group) pool->AddGroup(group * id);
    for (uint16_t standby = 1001; standby <= 1007; ++standby) pool->AddStandby(standby);
    pool->groupCapacityPools->AddOrUpd(2 * id, CapacityPoolType::Normal);
    pool->standbyCapacityPools->AddOrUpd(1001, CapacityPoolType::Abnormal);
    sent.pools.push_back(pool);
  }
  const std::vector<char> bytes = testing_payload::Payload(sent);

  uint64_t ids = 0;
  uint64_t grouped_nodes = 0;
  uint64_t mapped_osds = 0;
  const auto count_ids = [&ids](std::vector<std::set<uint16_t>> const& layers) {
    for (auto const& layer : layers) ids += layer.size();
  };
  for (auto const& pool : sent.pools) {
    ids += pool->osds().size() + pool->groups().size() + pool->standbys().size();
    const OsdCapacityPools::Record record = pool->osdCapacityPools->RecordSnapshot();
    count_ids(record.layers);
    for (auto const& layer : record.layers_by_node) {
      grouped_nodes += layer.size();
      for (auto const& [node, osds] : layer) ids += osds.size();
    }
    mapped_osds += record.osd_nodes.size();
    count_ids(pool->groupCapacityPools->LayersSnapshot());
    count_ids(pool->standbyCapacityPools->LayersSnapshot());
  }
  ASSERT_GT(grouped_nodes, 0u);
  ASSERT_GT(mapped_osds, 0u);
  const uint64_t charge = 3 * kPoolCharge + kThreePoolsGrowth +
                          ids * encdec::NodeHeap<std::set<uint16_t>>() +
                          grouped_nodes * encdec::NodeHeap<OsdCapacityPools::NodeGrouping>() +
                          mapped_osds * encdec::NodeHeap<std::map<uint16_t, uint32_t>>();
  ExpectChargedExactly(bytes, charge, [&bytes](GetPoolRespMsg const& m) {
    ASSERT_EQ(m.pools.size(), 3u);
    EXPECT_TRUE(m.pools[2]->HasOsd(119));
    CapacityPoolType layer = CapacityPoolType::Low;
    EXPECT_TRUE(m.pools[0]->osdCapacityPools->GetLayerAssignment(9, &layer));
    EXPECT_EQ(layer, CapacityPoolType::Abnormal);
    // Every member of every field, in its layer: the decoded pools encode to
    // the bytes they came from.
    EXPECT_EQ(testing_payload::Payload(m), bytes);
  });
}

// Repeated keys: an id set keeps a repeated id once, the node map takes an
// OSD's later node and the grouping a node's later set; a repeat builds no
// second node and is charged none, while both sets of a repeated node were
// built and are charged.
TEST(ListAnswersBudget, RepeatedPoolMembersAreKeptOnceAndChargedOnce) {
  Entry entry;
  entry.osds = {3, 5, 3};
  entry.osd_low = {5, 3, 5};
  entry.nodes_low = {{7, {3}}, {8, {9}}, {7, {3, 5}}};
  entry.osd_nodes = {{3, 7}, {5, 8}, {3, 9}};
  const Payload p = PoolAnswer({entry});
  const uint64_t charge = kPoolCharge + kOnePoolGrowth +
                          (2 + 2 + 4) * encdec::NodeHeap<std::set<uint16_t>>() +
                          2 * encdec::NodeHeap<OsdCapacityPools::NodeGrouping>() +
                          2 * encdec::NodeHeap<std::map<uint16_t, uint32_t>>();
  ExpectChargedExactly(p.bytes, charge, [](GetPoolRespMsg const& m) {
    ASSERT_EQ(m.pools.size(), 1u);
    EXPECT_EQ(m.pools[0]->osds(), (std::set<uint16_t>{3, 5}));
    const OsdCapacityPools::Record record = m.pools[0]->osdCapacityPools->RecordSnapshot();
    EXPECT_EQ(record.layers[1], (std::set<uint16_t>{3, 5}));
    EXPECT_EQ(record.layers_by_node[1], (OsdCapacityPools::NodeGrouping{{7, {3, 5}}, {8, {9}}}));
    EXPECT_EQ(record.osd_nodes, (std::map<uint16_t, uint32_t>{{3, 9}, {5, 8}}));
  });
}

}  // namespace list_answers_budget_test
