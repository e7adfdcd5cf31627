// Management queries against the loopback wire peer standing in for the
// master management service.
#include "cluster/nodes_tk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/pool.h"
#include "msgs/down_osd_msg.h"
#include "msgs/down_osd_resp_msg.h"
#include "msgs/get_nodes_msg.h"
#include "msgs/get_osd_mappings_resp_msg.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/get_states_and_mirror_groups_resp_msg.h"
#include "msgs/group_lists_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/recycle_resp_msg.h"
#include "net/abstract_node_map.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/pool_test_util.h"
#include "testing/wire_peer.h"

namespace {

using Action = WirePeer::Action;
using NodeVec = std::vector<std::shared_ptr<Node>>;

// The process factory of a daemon that asks the management service: the
// answers of the queries, and the tool's own types besides.
class MgmtRespFactory : public AbstractNetMessageFactory {
 public:
  // The answer of a query can be decoded only if its type is built here or by `tool_`. A test for
  // a new query needs its response type added to this switch unless `tool_` already knows it.
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case GetNodesRespMsg::kType:
        return new GetNodesRespMsg();
      case GetOsdMappingsRespMsg::kType:
        return new GetOsdMappingsRespMsg();
      case GetMirrorGroupsRespMsg::kType:
        return new GetMirrorGroupsRespMsg();
      case GetGroupsSnapshotRespMsg::kType:
        return new GetGroupsSnapshotRespMsg();
      case GetStandbyGroupsRespMsg::kType:
        return new GetStandbyGroupsRespMsg();
      case GetOsdStatesRespMsg::kType:
        return new GetOsdStatesRespMsg();
      case GetPoolRespMsg::kType:
        return new GetPoolRespMsg();
      case GetStatesAndMirrorGroupsRespMsg::kType:
        return new GetStatesAndMirrorGroupsRespMsg();
      case GetS3InfoRespMsg::kType:
        return new GetS3InfoRespMsg();
      case recycle::RecycleRespMsg::kType:
        return new recycle::RecycleRespMsg();
      case DownOsdRespMsg::kType:
        return new DownOsdRespMsg();
      default:
        return tool_.ConstructFromMsgType(type);
    }
  }

 private:
  NetMessageFactory tool_;
};

// `at` counts from the start of the frame, header included, so the payload begins at 40. The value
// is copied with memcpy because it may lie unaligned, and the caller must know that the frame
// reaches that far.
uint16_t U16At(WirePeer::Received const& m, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, m.frame.data() + at, 2);
  return v;
}
uint32_t U32At(WirePeer::Received const& m, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, m.frame.data() + at, 4);
  return v;
}
uint16_t FeatureFlags(WirePeer::Received const& m) { return U16At(m, 4); }
// The header takes 40 bytes. The subtraction is unsigned, so it holds only for frames with a
// complete header.
size_t PayloadLen(WirePeer::Received const& m) { return m.frame.size() - 40; }

class NodesTkTest : public ::testing::Test {
 protected:
  NodesTkTest() {
    // The members are already built when this body runs, so peer.port() can be used as the TCP
    // port of `mgr_`. The UDP port stays 0.
    env_.app().msg_factory = &factory;
    mgr_ =
        std::make_shared<Node>("mgr1", 1, 0, peer.port(), pool_test::Nics({"127.0.0.1"}), nullptr);
    mgr_->type = NodeType::mgr;
  }

  // Requests of one type that the peer received, in order.
  std::vector<WirePeer::Received> Requests(uint16_t type) const {
    // The peer's record covers the whole test, so counts add up over several calls of a query.
    // Each test gets a new fixture and starts with an empty record.
    std::vector<WirePeer::Received> out;
    for (auto const& m : peer.Messages()) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }

  // A node as the management service lists it.
  std::shared_ptr<Node> Listed(std::string const& id, uint32_t num_id,
                               std::vector<std::string> const& ips = {"127.0.0.9"}) {
    // Ports 8005 (UDP) and 8003 (TCP) are what the hand-over test expects back after the trip over
    // the wire. The type is client unless a test changes it.
    auto node = std::make_shared<Node>(id, num_id, 8005, 8003, pool_test::Nics(ips), nullptr);
    node->type = NodeType::client;
    return node;
  }

  // `last` is the mark that ends a paged listing. The number of nodes has no say in it: a page
  // with one node and no mark is followed by another request.
  Action Page(NodeVec nodes, bool last) {
    GetNodesRespMsg resp;
    resp.nodes = std::move(nodes);
    resp.last_page = last;
    return Action::Reply(resp);
  }

  pool_test::Env env_;
  MgmtRespFactory factory;
  WirePeer peer;
  std::shared_ptr<Node> mgr_;
};

TEST_F(NodesTkTest, FetchNodesHandsOverNodesAndRoot) {
  GetNodesRespMsg resp;
  resp.root_id = 7;
  resp.root_mirrored = true;
  auto a = Listed("mds-a", 7, {"127.0.0.7", "127.0.0.8"});
  a->type = NodeType::mds;
  a->version_str = "6.13.2";
  resp.nodes = {a, Listed("mds-b", 9)};
  // The same answer is scripted twice, once for each of the two FetchNodes calls below.
  peer.Script(GetNodesMsg::kType, {Action::Reply(resp), Action::Reply(resp)});

  // A client application adds bit 0x100; any other sends 0x87.
  env_.app().node_type = NodeType::client;
  // The old entry makes the difference between replacing and appending visible: after the call
  // there must be two nodes, not three.
  NodeVec nodes{Listed("old", 99)};
  uint32_t root = 0;
  bool mirrored = false;
  ASSERT_EQ(NodesTk::FetchNodes(*mgr_, NodeType::mds, nodes, true, &root, &mirrored), NimbErr::OK);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->id, "mds-a");
  EXPECT_EQ(nodes[0]->num_id, 7u);
  EXPECT_EQ(nodes[0]->type, NodeType::mds);
  EXPECT_EQ(nodes[0]->version_str, "6.13.2");
  EXPECT_EQ(nodes[0]->port_udp, 8005);
  EXPECT_EQ(nodes[0]->port_tcp(), 8003);
  auto nics = nodes[0]->nic_list(false);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics.back().ip.ToStr(), "127.0.0.8");
  EXPECT_EQ(nodes[1]->id, "mds-b");
  EXPECT_EQ(root, 7u);
  EXPECT_TRUE(mirrored);

  env_.app().node_type = NodeType::mds;
  // The root pointers are left at their null defaults here, though the answer carries a root; the
  // query must cope with that.
  ASSERT_EQ(NodesTk::FetchNodes(*mgr_, NodeType::oss, nodes, false), NimbErr::OK);

  auto reqs = Requests(GetNodesMsg::kType);
  ASSERT_EQ(reqs.size(), 2u);
  // 0x187 is 0x87 plus 0x100. Both lack bit 0x10, which the requests of the paged client listing
  // carry together with an offset and a page size.
  EXPECT_EQ(FeatureFlags(reqs[0]), 0x187);
  EXPECT_EQ(FeatureFlags(reqs[1]), 0x87);
  // Without the paging bit the payload is the node type alone.
  EXPECT_EQ(PayloadLen(reqs[0]), 4u);
  EXPECT_EQ(U32At(reqs[0], 40), static_cast<uint32_t>(NodeType::mds));
  EXPECT_EQ(U32At(reqs[1], 40), static_cast<uint32_t>(NodeType::oss));
}

TEST_F(NodesTkTest, FetchNodesFailureKeepsTheCallersData) {
  // The scripted General(4) answer comes out as S3WorkerBusy, so the caller sees the specific
  // error and not a mere failure. The starting values 3 and false show that the root is not
  // written on this path.
  peer.Script(GetNodesMsg::kType, {Action::General(4)});
  NodeVec nodes{Listed("old", 99)};
  uint32_t root = 3;
  bool mirrored = false;
  EXPECT_EQ(NodesTk::FetchNodes(*mgr_, NodeType::mds, nodes, false, &root, &mirrored),
            NimbErr::S3WorkerBusy);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->id, "old");
  EXPECT_EQ(root, 3u);
  EXPECT_FALSE(mirrored);
}

TEST_F(NodesTkTest, ClientNodesComeInPagesFromTheLastNodeId) {
  // The first call uses up three pages, asking from 0, then 9000, then 9100, the last id of each
  // page before. The fourth page answers the second call, which starts again at 0, so its id 10 is
  // fine although 9200 was reached earlier.
  peer.Script(
      GetNodesMsg::kType,
      {Page({Listed("c1", 4), Listed("c2", 9000)}, false), Page({Listed("c3", 9100)}, false),
       Page({Listed("c4", 9200)}, true), Page({Listed("c5", 10)}, true)});
  NodeVec nodes{Listed("old", 99)};
  ASSERT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, false, nodes, true, true), NimbErr::OK);
  // The nodes of all three pages are gathered in page order, and the caller's old entry is gone.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0]->id, "c1");
  EXPECT_EQ(nodes[3]->id, "c4");
  ASSERT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, false, nodes, false, false), NimbErr::OK);
  ASSERT_EQ(nodes.size(), 1u);

  auto reqs = Requests(GetNodesMsg::kType);
  ASSERT_EQ(reqs.size(), 4u);
  const uint32_t offsets[] = {0, 9000, 9100, 0};
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    // 0x77 is the base 0x17 with both options, 0x20 and 0x40; the second call asked for neither.
    EXPECT_EQ(FeatureFlags(reqs[i]), i < 3 ? 0x77 : 0x17);
    EXPECT_EQ(U32At(reqs[i], 40), static_cast<uint32_t>(NodeType::client));
    // The payload of a paged request holds three 32-bit values: the node type at 40, the offset at
    // 44 and the page size at 48.
    EXPECT_EQ(U32At(reqs[i], 44), offsets[i]);
    EXPECT_EQ(U32At(reqs[i], 48), NodesTk::kClientPageSize);
  }
}

TEST_F(NodesTkTest, ClientPagingStopsOnAFailureOrAPageThatDoesNotMoveOn) {
  NodeVec nodes{Listed("old", 99)};
  // Checked after each failing walk. Nodes from pages that did arrive must not show up in the
  // caller's list, so the walk has to collect them apart and hand them over only at its end.
  auto keeps_old = [&] { return nodes.size() == 1 && nodes[0]->id == "old"; };

  // A failing second page.
  peer.Script(GetNodesMsg::kType, {Page({Listed("c1", 5)}, false), Action::General(4)});
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false),
            NimbErr::S3WorkerBusy);
  EXPECT_TRUE(keeps_old());

  // An empty page not marked last, first and later.
  peer.Script(GetNodesMsg::kType, {Page({}, false)});
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false),
            NimbErr::InternalError);
  EXPECT_TRUE(keeps_old());
  peer.Script(GetNodesMsg::kType, {Page({Listed("c1", 5)}, false), Page({}, false)});
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false),
            NimbErr::InternalError);
  EXPECT_TRUE(keeps_old());
  // A page that ends on the offset it was asked for.
  peer.Script(GetNodesMsg::kType, {Page({Listed("c1", 5)}, false), Page({Listed("c1", 5)}, false)});
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false),
            NimbErr::InternalError);
  EXPECT_TRUE(keeps_old());

  // Each call asked each page once: 2 + 1 + 2 + 2 requests.
  EXPECT_EQ(Requests(GetNodesMsg::kType).size(), 7u);

  // An empty last page ends a listing normally.
  peer.Script(GetNodesMsg::kType, {Page({Listed("c1", 5)}, false), Page({}, true)});
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false), NimbErr::OK);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->id, "c1");
}

// A peer whose pages end alternately at ids 9 and 5 never repeats an offset;
// the walk must end at the first next offset that does not increase. (The
// peer gives up after 50 pages, so that a walk that goes on still ends.)
TEST_F(NodesTkTest, ClientPagingEndsWhenTheNextOffsetGoesBack) {
  const Action nine = Page({Listed("c9", 9)}, false);
  const Action five = Page({Listed("c5", 5)}, false);
  const Action last = Page({}, true);
  // The counter is atomic because the peer answers while the test's own thread is blocked in the
  // query.
  std::atomic<int> answered{0};
  peer.SetResponder(GetNodesMsg::kType, [&](WirePeer::Received const&) {
    const int n = answered.fetch_add(1);
    if (n >= 50) return last;
    return n % 2 == 0 ? nine : five;
  });
  NodeVec nodes{Listed("old", 99)};
  // The first page, asked from 0, ends at 9 and moves on; the second, asked from 9, ends at 5, and
  // the walk stops after two requests. A test for an unchanged offset alone would miss this, as 9
  // and 5 always differ.
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(*mgr_, true, nodes, false, false),
            NimbErr::InternalError);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->id, "old");
  const auto reqs = Requests(GetNodesMsg::kType);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(U32At(reqs[0], 44), 0u);
  EXPECT_EQ(U32At(reqs[1], 44), 9u);
  // The responder refers to local variables of this test, while the peer belongs to the fixture
  // and lives longer. It has to be removed before those locals go.
  peer.SetResponder(GetNodesMsg::kType, {});
}

TEST_F(NodesTkTest, ListQueriesSendTheirRequestAndHandOverTheAnswer) {
  GetOsdMappingsRespMsg maps;
  maps.osd_ids = {1, 2};
  maps.node_ids = {10, 20};
  GetMirrorGroupsRespMsg groups;
  groups.group_ids = {5};
  groups.masters = {1};
  groups.slaves = {2};
  GetGroupsSnapshotRespMsg snap;
  snap.group_ids = {6, 7};
  snap.masters = {3, 4};
  snap.slaves = {8, 9};
  GetStandbyGroupsRespMsg standby;
  standby.group_ids = {11};
  standby.masters = {12};
  standby.slaves = {13};
  // Three of these queries fill the same three lists, so only the request type tells them apart.
  // Each type has its own answer with different numbers, and a query that sent the wrong type
  // would return the wrong lists.
  peer.Script(1025, {Action::Reply(maps)});
  peer.Script(1047, {Action::Reply(groups)});
  peer.Script(1111, {Action::Reply(snap)});
  peer.Script(1079, {Action::Reply(standby)});

  std::list<uint16_t> osds{99};
  std::list<uint32_t> owners{99};
  ASSERT_TRUE(NodesTk::FetchOsdMappings(*mgr_, &osds, &owners, true));
  EXPECT_EQ(osds, (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(owners, (std::list<uint32_t>{10, 20}));

  // The same lists serve three queries in a row without being cleared. Each answer must replace
  // the one before: {5}, then {6, 7}, then {11}.
  std::list<uint16_t> ids, masters, slaves;
  ASSERT_TRUE(NodesTk::FetchGroups(*mgr_, NodeType::oss, &ids, &masters, &slaves, false));
  EXPECT_EQ(ids, (std::list<uint16_t>{5}));
  EXPECT_EQ(masters, (std::list<uint16_t>{1}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{2}));
  ASSERT_TRUE(NodesTk::FetchGroupsSnapshot(*mgr_, NodeType::mds, &ids, &masters, &slaves, false));
  EXPECT_EQ(ids, (std::list<uint16_t>{6, 7}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{8, 9}));
  ASSERT_TRUE(NodesTk::FetchStandby(*mgr_, &ids, &masters, &slaves, false));
  EXPECT_EQ(ids, (std::list<uint16_t>{11}));
  EXPECT_EQ(masters, (std::list<uint16_t>{12}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{13}));

  struct Want {
    uint16_t type;
    size_t payload;
    uint32_t node_type;
  };
  // The queries that take no node type send an empty payload. For the others the expected value is
  // written as a plain number, 2 for oss and 1 for mds, which pins the value on the wire and not
  // just the enum name.
  for (Want w : {Want{1025, 0, 0}, Want{1047, 4, 2}, Want{1111, 4, 1}, Want{1079, 0, 0}}) {
    SCOPED_TRACE(w.type);
    auto reqs = Requests(w.type);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(FeatureFlags(reqs[0]), 0);
    ASSERT_EQ(PayloadLen(reqs[0]), w.payload);
    // Without a payload the frame ends at byte 40, so nothing can be read there.
    if (w.payload == 4) {
      EXPECT_EQ(U32At(reqs[0], 40), w.node_type);
    }
  }
}

TEST_F(NodesTkTest, OsdStatesHandOverOnlyTheListsAskedFor) {
  GetOsdStatesRespMsg states;
  states.ids = {3, 4};
  states.reach_states = {0, 2};
  states.consistency_states = {1, 0};
  // A default answer serves any number of requests of the type; both calls below get the same
  // lists.
  peer.SetDefault(1049, Action::Reply(states));

  std::list<uint16_t> ids;
  std::list<uint8_t> reach{9}, consistency{9};
  // Null pointers mark lists the caller does not want. Between them the two calls leave out each
  // list once, so every one of the three null checks is exercised.
  ASSERT_TRUE(NodesTk::FetchOsdStates(*mgr_, NodeType::oss, &ids, nullptr, nullptr, false));
  EXPECT_EQ(ids, (std::list<uint16_t>{3, 4}));
  ASSERT_TRUE(NodesTk::FetchOsdStates(*mgr_, NodeType::oss, nullptr, &reach, &consistency, false));
  EXPECT_EQ(reach, (std::list<uint8_t>{0, 2}));
  EXPECT_EQ(consistency, (std::list<uint8_t>{1, 0}));
  auto reqs = Requests(1049);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(U32At(reqs[0], 40), static_cast<uint32_t>(NodeType::oss));
}

TEST_F(NodesTkTest, PoolsStatesS3AndRecycleRecords) {
  GetPoolRespMsg pools;
  auto p = std::make_shared<Pool>(2, "fast");
  p->AddOsd(5, 50);
  pools.pools = {p};
  peer.Script(1066, {Action::Reply(pools)});

  GetStatesAndMirrorGroupsRespMsg combined;
  combined.target_ids = {1, 2};
  combined.reach_states = {0, 1};
  combined.consistency_states = {0, 2};
  combined.group_ids = {3};
  combined.masters = {1};
  combined.slaves = {2};
  // Both calls get an answer that contains this text; only the second one passes a string to
  // receive it.
  combined.cidr_reach_text = "0,3:2,2";
  peer.SetDefault(1053, Action::Reply(combined));

  GetS3InfoRespMsg s3;
  s3.bucket_ids = {1};
  S3BucketCfg b;
  b.id = 1;
  b.host = "s3.local:9000";
  b.bucket = "cold";
  b.secret = "k";
  b.sfile_size = 1 << 20;
  s3.buckets = {b};
  s3.tiering_ids = {4};
  S3TieringCfg t;
  t.tiering_id = 4;
  t.local_bucket_id = 1;
  t.path = "/tiered";
  s3.tierings = {t};
  peer.Script(1145, {Action::Reply(s3)});

  recycle::RecycleRespMsg recycled;
  recycle::Recycle r;
  r.path = "/trash";
  r.expire_time = 3600;
  recycled.records[8] = r;
  peer.Script(1198, {Action::Reply(recycled)});

  std::vector<std::shared_ptr<Pool>> got_pools;
  ASSERT_TRUE(NodesTk::FetchPool(*mgr_, got_pools, false));
  ASSERT_EQ(got_pools.size(), 1u);
  EXPECT_EQ(got_pools[0]->GetId(), 2);
  EXPECT_EQ(got_pools[0]->description(), "fast");
  EXPECT_TRUE(got_pools[0]->HasOsd(5));

  std::list<uint16_t> targets, groups, masters, slaves;
  std::list<uint8_t> reach, consistency;
  std::string text = "old";
  // `text` is not passed here, so the request carries no feature bit. The second call does pass
  // it, which sets bit 0x2 and replaces "old".
  ASSERT_TRUE(NodesTk::FetchSvrStatesAndGroupInfos(*mgr_, NodeType::oss, &targets, &groups,
                                                   &masters, &slaves, &reach, &consistency, false));
  EXPECT_EQ(targets, (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(groups, (std::list<uint16_t>{3}));
  EXPECT_EQ(masters, (std::list<uint16_t>{1}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{2}));
  EXPECT_EQ(reach, (std::list<uint8_t>{0, 1}));
  EXPECT_EQ(consistency, (std::list<uint8_t>{0, 2}));
  ASSERT_TRUE(NodesTk::FetchSvrStatesAndGroupInfos(*mgr_, NodeType::oss, &targets, &groups,
                                                   &masters, &slaves, &reach, &consistency, false,
                                                   &text));
  EXPECT_EQ(text, "0,3:2,2");
  auto combined_reqs = Requests(1053);
  ASSERT_EQ(combined_reqs.size(), 2u);
  EXPECT_EQ(FeatureFlags(combined_reqs[0]), 0);
  EXPECT_EQ(FeatureFlags(combined_reqs[1]), 0x2);

  // The answer has no links: the caller's stale link list is emptied.
  std::list<uint32_t> bucket_ids{9, 10}, tiering_ids;
  std::list<S3BucketCfg> buckets(2);
  std::list<S3TieringCfg> tierings;
  std::list<S3LinkCfg> links{S3LinkCfg{77}};
  ASSERT_TRUE(NodesTk::FetchS3Info(*mgr_, bucket_ids, buckets, tiering_ids, tierings, links, true));
  EXPECT_EQ(bucket_ids, (std::list<uint32_t>{1}));
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets.front().host, "s3.local:9000");
  EXPECT_EQ(buckets.front().bucket, "cold");
  EXPECT_EQ(buckets.front().secret, "k");
  EXPECT_EQ(buckets.front().sfile_size, 1u << 20);
  EXPECT_EQ(buckets.front().state, 3);
  EXPECT_EQ(tiering_ids, (std::list<uint32_t>{4}));
  ASSERT_EQ(tierings.size(), 1u);
  EXPECT_EQ(tierings.front().path, "/tiered");
  EXPECT_EQ(tierings.front().local_bucket_id, 1u);
  EXPECT_TRUE(links.empty());
  auto s3_reqs = Requests(1145);
  ASSERT_EQ(s3_reqs.size(), 1u);
  EXPECT_EQ(FeatureFlags(s3_reqs[0]), 0x1f);

  // A later answer without anything empties every list the caller reuses.
  peer.Script(1145, {Action::Reply(GetS3InfoRespMsg())});
  ASSERT_TRUE(NodesTk::FetchS3Info(*mgr_, bucket_ids, buckets, tiering_ids, tierings, links, true));
  EXPECT_TRUE(bucket_ids.empty());
  EXPECT_TRUE(buckets.empty());
  EXPECT_TRUE(tiering_ids.empty());
  EXPECT_TRUE(tierings.empty());
  EXPECT_TRUE(links.empty());

  // Key 1 must vanish and key 8 appear. The size check matters, because a merge would leave both
  // records in the map.
  std::map<uint32_t, recycle::Recycle> records{{1, recycle::Recycle{}}};
  ASSERT_TRUE(NodesTk::FetchRecycleInfo(*mgr_, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(8).path, "/trash");
  EXPECT_EQ(records.at(8).expire_time, 3600);
  auto recycle_reqs = Requests(1198);
  ASSERT_EQ(recycle_reqs.size(), 1u);
  // Operation 1 with the u32 argument 0.
  ASSERT_EQ(PayloadLen(recycle_reqs[0]), 8u);
  EXPECT_EQ(U32At(recycle_reqs[0], 40), 1u);
  EXPECT_EQ(U32At(recycle_reqs[0], 44), 0u);
}

TEST_F(NodesTkTest, FailedQueriesLeaveTheCallersContainers) {
  // These are the request types of the nine queries below, in the order in which they are called.
  // Each one gets an error answer.
  for (uint16_t type : {1025, 1047, 1111, 1079, 1049, 1066, 1053, 1145, 1198})
    peer.SetDefault(type, Action::General(4));

  // Every list starts with a value of its own, so a change, a clearing or a swap between lists
  // shows. The lists are shared by several queries and compared only after the last call, which
  // covers all of them together.
  std::list<uint16_t> a{1}, b{2}, c{3}, d{4};
  std::list<uint32_t> n{5};
  std::list<uint8_t> r{6}, s{7};
  std::vector<std::shared_ptr<Pool>> pools{std::make_shared<Pool>(9, "keep")};
  std::list<uint32_t> bucket_ids{1};
  std::list<S3BucketCfg> buckets(1);
  std::list<uint32_t> tiering_ids{2};
  std::list<S3TieringCfg> tierings(1);
  std::list<S3LinkCfg> links(1);
  std::map<uint32_t, recycle::Recycle> records{{3, {}}};

  EXPECT_FALSE(NodesTk::FetchOsdMappings(*mgr_, &a, &n, false));
  EXPECT_FALSE(NodesTk::FetchGroups(*mgr_, NodeType::oss, &a, &b, &c, false));
  EXPECT_FALSE(NodesTk::FetchGroupsSnapshot(*mgr_, NodeType::oss, &a, &b, &c, false));
  EXPECT_FALSE(NodesTk::FetchStandby(*mgr_, &a, &b, &c, false));
  EXPECT_FALSE(NodesTk::FetchOsdStates(*mgr_, NodeType::oss, &a, &r, &s, false));
  EXPECT_FALSE(NodesTk::FetchPool(*mgr_, pools, false));
  EXPECT_FALSE(
      NodesTk::FetchSvrStatesAndGroupInfos(*mgr_, NodeType::oss, &a, &b, &c, &d, &r, &s, false));
  EXPECT_FALSE(
      NodesTk::FetchS3Info(*mgr_, bucket_ids, buckets, tiering_ids, tierings, links, false));
  EXPECT_FALSE(NodesTk::FetchRecycleInfo(*mgr_, records));

  EXPECT_EQ(a, (std::list<uint16_t>{1}));
  EXPECT_EQ(b, (std::list<uint16_t>{2}));
  EXPECT_EQ(c, (std::list<uint16_t>{3}));
  EXPECT_EQ(d, (std::list<uint16_t>{4}));
  EXPECT_EQ(n, (std::list<uint32_t>{5}));
  EXPECT_EQ(r, (std::list<uint8_t>{6}));
  EXPECT_EQ(s, (std::list<uint8_t>{7}));
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]->GetId(), 9);
  // The five S3 containers started with one entry each, hence 5.
  EXPECT_EQ(
      bucket_ids.size() + buckets.size() + tiering_ids.size() + tierings.size() + links.size(), 5u);
  EXPECT_EQ(records.count(3), 1u);
  // The node appears in the log as type, text id and numeric id, which for `mgr_` gives
  // mgr.mgr1.1.
  EXPECT_EQ(env_.log.LinesWith("Failed to fetchS3Info node = mgr.mgr1.1").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to fetchRecycleInfo node = mgr.mgr1.1").size(), 1u);
}

// Makes `master` the answer of the application's master lookup while it lives.
class MasterHook {
 public:
  // The lookup function keeps its own shared pointer, so the node lives at least as long as the
  // hook. The application is held by reference only and must outlive it.
  MasterHook(TestApp& app, std::shared_ptr<Node> master) : app_(app) {
    app_.master_mgmt = [master](int) { return master; };
  }
  ~MasterHook() { app_.master_mgmt = nullptr; }

 private:
  TestApp& app_;
};

TEST_F(NodesTkTest, DownNotificationGoesToTheMaster) {
  {
    // The inner block ends this hook, and with it the null master, before the next one is set.
    // Without a master the call fails and sends no request.
    MasterHook hook(env_.app(), nullptr);
    EXPECT_FALSE(NodesTk::StopServerSendDownOsd(NodeType::oss, 21));
    EXPECT_EQ(env_.log.LinesWith("Failed to reference master mgr").size(), 1u);
  }
  MasterHook hook(env_.app(), mgr_);
  // The first answer reports success and serves the first call. The two InUse answers are for the
  // second call, one for each of its attempts.
  peer.Script(1135, {Action::Reply(DownOsdRespMsg(0)),
                     Action::Reply(DownOsdRespMsg(static_cast<uint32_t>(NimbErr::InUse))),
                     Action::Reply(DownOsdRespMsg(static_cast<uint32_t>(NimbErr::InUse)))});
  // A success ends the call at once: one request is on record, not two.
  EXPECT_TRUE(NodesTk::StopServerSendDownOsd(NodeType::oss, 21));
  auto reqs = Requests(1135);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(PayloadLen(reqs[0]), 8u);
  EXPECT_EQ(U32At(reqs[0], 40), static_cast<uint32_t>(NodeType::oss));
  EXPECT_EQ(U32At(reqs[0], 44), 21u);
  // Logged by this call and by the one without a master.
  EXPECT_EQ(env_.log.LinesWith("DownOsd msg NodeType=2, node_id=21").size(), 2u);

  // Both attempts are refused, which makes 1 + 2 = 3 requests in the record. Each refused attempt
  // logs its own pair of lines, so both messages are counted twice.
  EXPECT_FALSE(NodesTk::StopServerSendDownOsd(NodeType::oss, 21));
  EXPECT_EQ(Requests(1135).size(), 3u);
  EXPECT_EQ(env_.log.LinesWith("Mgr reported a error. err=InUse").size(), 2u);
  EXPECT_EQ(
      env_.log.LinesWith("DownOsdResp msg not receive or error, NodeType=2, node_id=21").size(),
      2u);
}

class RecordingMap : public AbstractNodeMap {
 public:
  // The id is recorded before the answer is decided, so refused nodes appear in `added` as well.
  bool AddNode(std::shared_ptr<Node> node) override {
    added.push_back(node->num_id);
    return node->num_id % 2 == 0;  // refuses odd ids
  }
  bool AddNodeEx(std::shared_ptr<Node> node, uint32_t*) override { return AddNode(node); }
  // The remaining overrides return empty results, since moving nodes into a store only adds to it.
  std::shared_ptr<Node> RefFirstNode() const override { return nullptr; }
  std::shared_ptr<Node> RefNextNode(std::shared_ptr<Node> const&) const override { return nullptr; }
  std::vector<std::shared_ptr<Node>> RefAllNodes() const override { return {}; }
  std::vector<std::shared_ptr<Node>> RefNodesOffset(uint32_t, uint32_t) const override {
    return {};
  }
  uint32_t GetSize() const override { return 0; }
  std::string SocketConn(uint32_t, bool, bool) const override { return ""; }

  std::vector<uint32_t> added;
};

TEST_F(NodesTkTest, MovingNodesIntoAStoreEmptiesTheList) {
  NodeVec nodes{Listed("a", 3), Listed("b", 4), Listed("c", 5)};
  RecordingMap store;
  // Nodes 3 and 5 are refused and 4 is accepted, yet all three are offered in list order and the
  // list ends up empty. A refused node is not kept for another try.
  NodesTk::MoveNodesFromListToStore(nodes, &store);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(store.added, (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(NodesTkTest, LocalNicCapabilitiesGoToTheNormalPools) {
  // The list holds one ordinary NIC and one RDMA NIC; a single RDMA NIC is enough for the
  // capability to be set.
  std::list<NicAddress> local_nics = pool_test::Nics({"127.0.0.1"});
  local_nics.push_back(pool_test::Nic("127.0.0.2", NICADDRTYPE_RDMA));
  Node local("self", 1, 0, 0, local_nics, nullptr);
  NodeVec nodes{Listed("a", 3), Listed("b", 4)};
  NodesTk::ApplyLocalNicCapsToList(local, nodes);
  for (auto const& n : nodes) {
    EXPECT_TRUE(n->conn_pool->nic_caps.supports_rdma);
    // The second pool of each node must keep its own capabilities; only `conn_pool` is written.
    EXPECT_FALSE(n->sync_pool->nic_caps.supports_rdma);
  }
  Node tcp_only("self2", 2, 0, 0, pool_test::Nics({"127.0.0.1"}), nullptr);
  // Applying a list without RDMA takes the capability away again, so the value is overwritten and
  // not merged with the earlier one.
  NodesTk::ApplyLocalNicCapsToList(tcp_only, nodes);
  EXPECT_FALSE(nodes[0]->conn_pool->nic_caps.supports_rdma);
}

}  // namespace

namespace {

std::vector<char> PayloadOf(NetMessage const& m) {
  // The first call has no buffer and only yields the needed size; the second writes the message.
  // The 40 header bytes are then dropped, because DecodePayload expects the payload alone.
  const auto [fit, size] = m.EncodeMessage(nullptr, 0);
  std::vector<char> all(size);
  m.EncodeMessage(all.data(), all.size());
  (void)fit;
  return std::vector<char>(all.begin() + 40, all.end());
}

TEST(MgmtRespCodecTest, TruncatedAndHostileAnswersFailAndKeepTheirContents) {
  pool_test::Env env;
  GetNodesRespMsg nodes;
  auto n = std::make_shared<Node>("c1", 4, 1, 2, pool_test::Nics({"127.0.0.5"}), nullptr);
  nodes.nodes = {n};
  nodes.last_page = false;
  const auto good = PayloadOf(nodes);
  GetNodesRespMsg back;
  ASSERT_TRUE(back.DecodePayload(good.data(), good.size()));
  ASSERT_EQ(back.nodes.size(), 1u);
  EXPECT_FALSE(back.last_page);
  // Every shorter prefix, the empty one included, must be refused. `m` starts with one node, so a
  // decoder that cleared or filled its list before it knew the whole payload was good would be
  // caught.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    GetNodesRespMsg m;
    m.nodes = {n};
    EXPECT_FALSE(m.DecodePayload(good.data(), cut)) << cut;
    EXPECT_EQ(m.nodes.size(), 1u);
  }
  // A node count far beyond the payload.
  std::vector<char> bomb = good;
  const uint32_t huge = 0x7fffffff;
  // The node count is the 32-bit value at payload offset 5. The payload was made for one node, so
  // a count of 2147483647 must lead to a failed decode.
  std::memcpy(bomb.data() + 5, &huge, 4);
  EXPECT_FALSE(back.DecodePayload(bomb.data(), bomb.size()));
  // A NIC of an unknown kind.
  std::vector<char> bad_nic = good;
  int32_t bad = 7;
  // The NIC record is the last before the page flag: type, then the name text.
  const std::string name(n->nic_list(false).front().name);
  // The name is stored as a 4-byte length, its characters and a closing zero byte. With a name of
  // four characters that is 9 bytes, so the NIC type starts 1 + 9 + 4 = 14 bytes before the end.
  const size_t name_len = 4 + name.size() + 1;
  std::memcpy(bad_nic.data() + good.size() - 1 - name_len - 4, &bad, 4);
  EXPECT_FALSE(back.DecodePayload(bad_nic.data(), bad_nic.size()));

  GetS3InfoRespMsg s3;
  s3.links = {S3LinkCfg{1}, S3LinkCfg{2}};
  const auto s3_good = PayloadOf(s3);
  GetS3InfoRespMsg s3_back;
  ASSERT_TRUE(s3_back.DecodePayload(s3_good.data(), s3_good.size()));
  EXPECT_EQ(s3_back.links.size(), 2u);
  // One missing byte spoils the whole answer, and the two links decoded just before must still be
  // there.
  EXPECT_FALSE(s3_back.DecodePayload(s3_good.data(), s3_good.size() - 1));
  EXPECT_EQ(s3_back.links.size(), 2u);

  GetPoolRespMsg pools;
  pools.pools = {std::make_shared<Pool>(3, "p")};
  const auto pool_good = PayloadOf(pools);
  GetPoolRespMsg pool_back;
  ASSERT_TRUE(pool_back.DecodePayload(pool_good.data(), pool_good.size()));
  EXPECT_EQ(pool_back.pools.at(0)->GetId(), 3);
  EXPECT_FALSE(pool_back.DecodePayload(pool_good.data(), pool_good.size() - 1));
  std::vector<char> many = pool_good;
  const uint64_t count = uint64_t{1} << 40;
  // The pool count is a 64-bit value at the start of the payload, unlike the 32-bit node count
  // above. 2 to the power of 40 pools cannot fit in a payload made for one.
  std::memcpy(many.data(), &count, 8);
  EXPECT_FALSE(pool_back.DecodePayload(many.data(), many.size()));
  EXPECT_EQ(pool_back.pools.size(), 1u);
}

// The capabilities are written under each pool's mutex: while a reader
// holds it, the writer waits.
TEST_F(NodesTkTest, LocalNicCapabilitiesAreWrittenUnderThePoolsLock) {
  std::list<NicAddress> local_nics = pool_test::Nics({"127.0.0.1"});
  local_nics.push_back(pool_test::Nic("127.0.0.2", NICADDRTYPE_RDMA));
  Node local("self", 1, 0, 0, local_nics, nullptr);
  NodeVec nodes{Listed("a", 3)};
  std::atomic<bool> written{false};
  // The thread object is declared outside the block so that it can be joined after the guard is
  // gone. Joining inside the block would hang: the writer waits for the lock that this thread
  // holds.
  std::thread writer;
  {
    NodeConnPool::Guard hold(*nodes[0]->conn_pool);
    // `written` is set only after the call has returned, so it stays false for as long as the
    // writer waits for the pool's lock.
    writer = std::thread([&] {
      NodesTk::ApplyLocalNicCapsToList(local, nodes);
      written = true;
    });
    // Long enough for an unguarded write to land; the write must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A writer that starts late cannot make this fail, it only makes the check weaker. These are
    // EXPECT checks on purpose of flow: an ASSERT would leave the test with the thread still
    // joinable, and its destructor would end the program.
    EXPECT_FALSE(written.load());
    // The field may be read here because this thread still holds the pool's lock.
    EXPECT_FALSE(nodes[0]->conn_pool->nic_caps.supports_rdma);
  }
  // The join comes before the last read of the capabilities, which needs no lock afterwards, and
  // before `nodes` and `local`, which the thread uses by reference, go out of scope.
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(nodes[0]->conn_pool->nic_caps.supports_rdma);
}

}  // namespace
