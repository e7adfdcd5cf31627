/*
 * Drives a registry of nodes through announcements, deletions, list merges, root changes and
 * lookups, and checks return values, reported ids and log lines. The rules of identity and of the
 * root are tables of cases run in a loop. Other tests attach real OSD maps, capacity layers,
 * mirror groups or a state store and look for the effects there. Two tests use further threads,
 * one to wait for a master and one to print a node while it is inserted, and another detects a
 * lock held too long by starting a reader from a node's destructor.
 */
#include "cluster/node_store_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/node_capacity_pools.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "net/net_test_util.h"
#include "net/nic_detector_v2.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/pool_test_util.h"

namespace {

// A node with both pools, as an announcement brings it.
std::shared_ptr<Node> Announced(std::string const& name, uint32_t id, bool master = false) {
  // The node listens on UDP port 8005 and TCP port 8003. A test that checks an update announces
  // other ports, so that the change shows.
  auto node = std::make_shared<Node>(name, id, 8005, 8003, pool_test::Nics({"127.0.0.9"}), nullptr);
  node->is_master = master;
  return node;
}

// Keeps the order of the input, so comparing with a list of ids checks the order of a walk as well
// as its members.
std::vector<uint32_t> Ids(std::vector<std::shared_ptr<Node>> const& nodes) {
  std::vector<uint32_t> ids;
  for (auto const& n : nodes) ids.push_back(n->num_id);
  return ids;
}

// GoogleTest builds a new fixture for each test, so each test works with its own env_.
class NodeStoreServersTest : public ::testing::Test {
 protected:
  pool_test::Env env_;
};

// One announcement against a prepared store: the local node and the stored nodes come first, then
// a node with this name and id is announced, and the last four fields are what must hold
// afterwards.
struct AdmissionCase {
  const char* what;
  NodeType type;
  uint32_t local_id;  // 0: no local node ("me")
  std::vector<std::pair<std::string, uint32_t>> stored;
  std::string name;
  uint32_t id;
  bool result;
  uint32_t out;
  uint32_t size;            // GetSize afterwards
  std::string name_at_out;  // name stored under `out` afterwards ("" when none)
};

// The rows cover each way out of the announcement rules except a lack of free ids. For example,
// with "c" stored under 7, announcing "c" with id 0 updates node 7, while announcing it with id 9
// is refused and reports 7. A metadata store accepts the same name twice and ends with two nodes.
TEST_F(NodeStoreServersTest, AnnouncementsFollowTheIdentityRules) {
  const AdmissionCase cases[] = {
      {"local id is skipped", NodeType::oss, 5, {}, "x", 5, false, 5, 1, "me"},
      {"first generated id", NodeType::mgr, 0, {}, "a", 0, true, 1, 1, "a"},
      {"id after the local one", NodeType::mgr, 1, {}, "a", 0, true, 2, 2, "a"},
      {"smallest free id",
       NodeType::client,
       0,
       {{"p", 1}, {"q", 2}, {"r", 4}},
       "a",
       0,
       true,
       3,
       4,
       "a"},
      {"known name gets its old id", NodeType::client, 0, {{"c", 7}}, "c", 0, false, 7, 1, "c"},
      {"name known under another id is refused",
       NodeType::client,
       0,
       {{"c", 7}},
       "c",
       9,
       false,
       7,
       1,
       "c"},
      {"name of the local node is refused", NodeType::agent, 2, {}, "me", 9, false, 2, 1, "me"},
      {"metadata names are no key", NodeType::mds, 0, {{"m", 7}}, "m", 9, true, 9, 2, "m"},
      {"same id, other name conflicts", NodeType::oss, 0, {{"a", 3}}, "b", 3, false, 0, 1, ""},
      {"same id, same name updates", NodeType::oss, 0, {{"a", 3}}, "a", 3, false, 3, 1, "a"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    NodeStoreServers store(c.type);
    // The local node is set before the others are stored, so they are admitted under the same
    // rules as the node under test.
    if (c.local_id != 0) store.SetLocalNode(std::make_shared<Node>("me", c.local_id, 0));
    for (auto const& [name, id] : c.stored)
      ASSERT_TRUE(store.AddNodeEx(Announced(name, id), nullptr));
    // A value that no row expects shows whether the call wrote the id at all, also in the conflict
    // row, where it must become 0.
    uint32_t out = 12345;
    EXPECT_EQ(store.AddNodeEx(Announced(c.name, c.id), &out), c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(store.GetSize(), c.size);
    // For the conflict row this asks for id 0, which finds no node and so compares as an empty
    // name.
    auto at = store.RefNode(c.out);
    EXPECT_EQ(at == nullptr ? std::string() : at->id, c.name_at_out);
    // The local node is left out because SetLocalNode does not give it the store's type, whereas
    // an announced node gets it on insertion.
    if (at != nullptr && at->num_id != c.local_id) {
      EXPECT_EQ(at->type, c.type);
    }
  }
  // The conflict leaves the stored node as it was.
  NodeStoreServers oss(NodeType::oss);
  // Holding the pointer lets the test compare the object itself and not just its id.
  auto known = Announced("a", 3);
  ASSERT_TRUE(oss.AddNodeEx(known, nullptr));
  EXPECT_FALSE(oss.AddNodeEx(Announced("b", 3), nullptr));
  EXPECT_EQ(oss.RefNode(3), known);
  EXPECT_EQ(known->id, "a");
  EXPECT_EQ(env_.log.LinesWith("Reject node with same name=c id=9 existing_id=7").size(), 1u);
  // Two lines are due: one from the conflict row of the table and one from the store just above,
  // which repeats the same names and id.
  EXPECT_EQ(env_.log.LinesWith("Conflicted node id=3 active=a curr=b").size(), 2u);
}

// Id 0 is refused by a storage store and replaced by a generated id in a management store. The
// last part fills a store until no id is handed out.
TEST_F(NodeStoreServersTest, AddNodeWithoutIdAndIdExhaustion) {
  NodeStoreServers oss(NodeType::oss);
  EXPECT_FALSE(oss.AddNode(Announced("s", 0)));
  EXPECT_EQ(oss.GetSize(), 0u);
  EXPECT_EQ(env_.log.LinesWith("Should never happen: Rejecting node_id==0: name=s type=oss").size(),
            1u);
  NodeStoreServers mgr(NodeType::mgr);
  // The store is empty, so the first generated id is 1.
  EXPECT_TRUE(mgr.AddNode(Announced("g", 0)));
  ASSERT_NE(mgr.RefNode(1), nullptr);

  NodeStoreServers full(NodeType::client);
  // 65534 nodes are one more than the 65533 with which the generator still searches. InsertNode
  // skips the scan for equal names that an announcement makes in a client store, which would add
  // up to about two billion comparisons here.
  for (uint32_t id = 1; id <= 65534; ++id) {
    ASSERT_TRUE(full.InsertNode(std::make_shared<Node>("n" + std::to_string(id), id, 0)));
  }
  // Starts away from 0, so the check below proves that the failed call wrote the 0.
  uint32_t out = 77;
  EXPECT_FALSE(full.AddNodeEx(std::make_shared<Node>("new", 0, 0), &out));
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(env_.log.LinesWith("Failed to generate node id name=new").size(), 1u);
}

TEST_F(NodeStoreServersTest, KnownNodeTakesTheAnnouncedState) {
  NodeStoreServers store(NodeType::client);
  auto known = Announced("c", 4);
  ASSERT_TRUE(store.AddNodeEx(known, nullptr));
  // Same name and id, but other ports and another NIC, so each value checked below can only come
  // from this second announcement.
  auto again = std::make_shared<Node>("c", 4, 9100, 9200, pool_test::Nics({"127.0.0.7"}), nullptr);
  again->version = 42;
  again->version_str = "v42";
  EXPECT_FALSE(store.AddNodeEx(again, nullptr));
  // The first object stays in the store and takes the values over; the second one is not stored.
  EXPECT_EQ(store.RefNode(4), known);
  EXPECT_EQ(known->version, 42u);
  EXPECT_EQ(known->version_str, "v42");
  EXPECT_EQ(known->port_udp, 9100);
  EXPECT_EQ(known->port_tcp(), 9200);
  ASSERT_EQ(known->nic_list(false).size(), 1u);
  EXPECT_EQ(known->nic_list(false).front().ip.ToStr(), "127.0.0.7");
}

// Follows one management node from slave to master and back, then adds a second that is master
// from the start. The counted log lines show when the store posted its semaphore.
TEST_F(NodeStoreServersTest, MasterTrackingAndWaitForMgr) {
  NodeStoreServers mgr(NodeType::mgr);
  ASSERT_TRUE(mgr.AddNodeEx(Announced("m1", 1), nullptr));
  EXPECT_EQ(mgr.RefFirstNode(), nullptr);
  EXPECT_EQ(env_.log.LinesWith("Failed to find master mgr").size(), 1u);
  // A slave alone does not satisfy the wait, so this one runs into its time limit.
  EXPECT_FALSE(mgr.WaitForMgr(50));

  bool found = false;
  // The announcement may come before or after the thread starts to wait, and both orders must end
  // in true: either the first look at the map finds the master or the post wakes the thread. The
  // long limit keeps a slow machine from failing the test.
  std::thread waiter([&] { found = mgr.WaitForMgr(30000); });
  EXPECT_FALSE(mgr.AddNodeEx(Announced("m1", 1, true), nullptr));
  waiter.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(env_.log.LinesWith("Update existing node name=m1 from=slave to=master").size(), 1u);
  EXPECT_EQ(mgr.RefFirstNode(), mgr.RefNode(1));

  EXPECT_FALSE(mgr.AddNodeEx(Announced("m1", 1, true), nullptr));  // still master: no post
  EXPECT_EQ(env_.log.LinesWith("Master mgr is coming online name=m1").size(), 1u);
  // A limit of 0 returns false before the map is looked at, even though a master is known.
  EXPECT_FALSE(mgr.WaitForMgr(0));
  EXPECT_TRUE(mgr.WaitForMgr(750));

  EXPECT_FALSE(mgr.AddNodeEx(Announced("m1", 1, false), nullptr));  // demoted
  EXPECT_FALSE(mgr.RefNode(1)->is_master);
  // If the waiter found the master without sleeping, its post is still in the semaphore. The wait
  // must then wake, see no master and go on to a false result.
  EXPECT_FALSE(mgr.WaitForMgr(30));
  // A new node that arrives as master posts on insertion, not through the change from slave to
  // master.
  EXPECT_TRUE(mgr.AddNodeEx(Announced("m2", 2, true), nullptr));  // new master
  EXPECT_EQ(env_.log.LinesWith("Master mgr is coming online name=m2").size(), 1u);
  EXPECT_TRUE(mgr.WaitForMgr(30));
}

TEST_F(NodeStoreServersTest, RootNodeRules) {
  struct Step {
    uint32_t id;
    bool force, mirrored, result;
    uint32_t root;
    bool root_mirrored;
  };
  // Each step builds on the root left by the one before. Plain 5 becomes the first root and plain
  // 6 is refused; mirrored 7 displaces 5 and then withstands plain 9 and mirrored 8; force puts
  // plain 9 in place, and a forced 0 clears it.
  const Step steps[] = {
      {0, false, false, false, 0, false}, {5, false, false, true, 5, false},
      {6, false, false, false, 5, false}, {7, false, true, true, 7, true},
      {9, false, false, false, 7, true},  {8, false, true, false, 7, true},
      {9, true, false, true, 9, false},   {0, true, false, true, 0, false},
  };
  NodeStoreServers store(NodeType::mds);
  for (auto const& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(store.SetRootNodeID(s.id, s.force, s.mirrored), s.result);
    EXPECT_EQ(store.root_node_id(), s.root);
    EXPECT_EQ(store.IsRootMirrored(), s.root_mirrored);
  }
  auto node = Announced("m", 9);
  ASSERT_TRUE(store.AddNodeEx(node, nullptr));
  ASSERT_TRUE(store.SetRootNodeID(9, true, false));
  // A plain root is a node id, so no mirror map is needed to resolve it.
  EXPECT_EQ(store.RefRootNode(nullptr), node);
}

// A node whose freeing lets a reader of the store try to get through: freeing
// a node may wait out a NIC detector probe of its pools, so a replaced or
// removed node must go after the store's lock is released.
class ReaderCheckingNode : public Node {
 public:
  // The future and the flag belong to the caller, because they are read after this object is gone.
  ReaderCheckingNode(NodeStoreServers& store, uint32_t id, std::future<void>& reader,
                     bool& reader_passed)
      : Node("checking", id, 0), store_(store), reader_(reader), reader_passed_(reader_passed) {}
  ~ReaderCheckingNode() override {
    // The lambda must capture this local reference and not the member: a reader held up by the
    // lock may run on after the node has been freed.
    NodeStoreServers& store = store_;
    // The reader runs in a thread of its own, since a lookup from this thread could block on a
    // lock the thread itself holds. A local future would wait for the reader in its destructor and
    // deadlock in that case, so the caller's future takes it.
    reader_ = std::async(std::launch::async, [&store] { store.RefNode(1); });
    // A reader held up by the lock gets through once it is released; the
    // caller's future waits for it then.
    reader_passed_ = reader_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

 private:
  NodeStoreServers& store_;
  std::future<void>& reader_;
  bool& reader_passed_;
};

// If a change freed the node under the exclusive lock, the reader would wait for that lock, the
// five seconds would pass and the flag would stay false.
TEST_F(NodeStoreServersTest, ReplacedAndRemovedNodesGoAfterTheLock) {
  struct Case {
    const char* what;
    bool as_local;  // the checking node is the local node, else stored under id 5
    std::function<void(NodeStoreServers&)> change;
  };
  const Case cases[] = {
      {"stored node replaced by InsertNode", false,
       [](NodeStoreServers& s) { s.InsertNode(std::make_shared<Node>("new", 5, 0)); }},
      {"stored node replaced by SetLocalNode", false,
       [](NodeStoreServers& s) { s.SetLocalNode(std::make_shared<Node>("me", 5, 0)); }},
      {"local node replaced by SetLocalNode", true,
       [](NodeStoreServers& s) { s.SetLocalNode(std::make_shared<Node>("me", 6, 0)); }},
      {"stored node removed by DelNode", false, [](NodeStoreServers& s) { s.DelNode(5); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    NodeStoreServers store(NodeType::oss);
    // Declared after the store, so it is destroyed first: its destructor waits for a reader that
    // may still be using the store.
    std::future<void> reader;
    bool reader_passed = false;
    {
      // The inner block and the moves leave the store as the sole owner, so the change under test
      // drops the last reference and runs the destructor.
      auto checking = std::make_shared<ReaderCheckingNode>(store, 5, reader, reader_passed);
      if (c.as_local) {
        store.SetLocalNode(std::move(checking));
      } else {
        ASSERT_TRUE(store.InsertNode(std::move(checking)));
      }
    }
    c.change(store);
    ASSERT_TRUE(reader.valid());  // the node was freed
    // The destructor may have given up waiting, so the reader is allowed to finish before the
    // result is judged and the store goes.
    reader.wait();
    EXPECT_TRUE(reader_passed);
  }
}

// A node whose pool the NIC detector already tests, and so prints, gets the
// store's type on insertion; the detector's lines show the new type.
TEST_F(NodeStoreServersTest, TypeSetWhileTheDetectorPrintsTheNode) {
  // Both ways of inserting write the node's type, so both are run against a detector that reads it
  // at the same time.
  struct Case {
    const char* what;
    std::function<bool(NodeStoreServers&, std::shared_ptr<Node>)> insert;
  };
  const Case cases[] = {
      {"InsertNode", [](NodeStoreServers& s, std::shared_ptr<Node> n) { return s.InsertNode(n); }},
      {"AddNode", [](NodeStoreServers& s, std::shared_ptr<Node> n) { return s.AddNode(n); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    NodeStoreServers store(NodeType::oss);
    // The name carries the case, so lines logged by the first case cannot satisfy the waits of the
    // second.
    auto node = Announced(std::string("t-") + c.what, 3);
    NodeConnPool* pool = node->conn_pool.get();
    // A node that no store has taken yet prints its type as 0, and after the insertion the same
    // line begins with oss.
    const std::string before = "Detect node=0." + node->id + ".3 ";
    const std::string after = "Detect node=oss." + node->id + ".3 ";
    NicDetectorV2 detector;
    std::atomic<bool> stop{false};
    // The pool is offered and tested again about once a millisecond, so passes run before, during
    // and after the insertion.
    std::thread passes = env_.Thread([&] {
      while (!stop.load()) {
        detector.AddDetectPool(pool);
        detector.DetectPool(pool);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Waiting for the old text proves that the detector was already printing the node when the
    // insertion starts.
    EXPECT_TRUE(net_test::WaitFor([&] { return !env_.log.LinesWith(before).empty(); }));
    EXPECT_TRUE(c.insert(store, node));
    EXPECT_TRUE(net_test::WaitFor([&] { return !env_.log.LinesWith(after).empty(); }));
    // The thread uses the detector, the flag and the pool, so it is stopped and joined before they
    // go out of scope.
    stop = true;
    passes.join();
    EXPECT_EQ(store.RefNode(3), node);
  }
}

// The local node has id 3 and lies between the stored 1 and 5, so the walks must slot it in. The
// second store has the local id above the stored one, which covers the end of the list.
TEST_F(NodeStoreServersTest, WalkingAndTexts) {
  NodeStoreServers store(NodeType::oss);
  store.SetLocalNode(std::make_shared<Node>("me", 3, 0));
  // 5 goes in before 1, so an ascending result cannot come from the order of insertion.
  for (uint32_t id : {5u, 1u})
    ASSERT_TRUE(store.AddNodeEx(Announced("s" + std::to_string(id), id), nullptr));
  EXPECT_EQ(Ids(store.RefAllNodes()), (std::vector<uint32_t>{1, 3, 5}));
  std::vector<uint32_t> walked;
  for (auto n = store.RefFirstNode(); n != nullptr; n = store.RefNextNode(n))
    walked.push_back(n->num_id);
  EXPECT_EQ(walked, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(store.GetSize(), 3u);
  EXPECT_TRUE(store.RefNodesOffset(0, 10).empty());
  EXPECT_EQ(store.ToStr(12), "Unknown node: oss [ID: 12]");
  EXPECT_EQ(store.ToStr(5), "oss.s5.5");
  EXPECT_TRUE(store.IsNodeActive(3));
  EXPECT_FALSE(store.IsNodeActive(4));
  EXPECT_FALSE(store.DelNode(3));  // the local node stays
  EXPECT_EQ(store.RefNode(3)->id, "me");
  // The heartbeat reaches the local node as well, although DelNode has just refused it.
  EXPECT_TRUE(store.UpdateLastHeartbeatTime(3));
  EXPECT_FALSE(store.UpdateLastHeartbeatTime(4));
  EXPECT_EQ(store.SocketConn(4, false, false), "");
  // Id 0 asks for all stored nodes in ascending order. The local node 3 adds nothing to the text.
  EXPECT_EQ(store.SocketConn(0, false, false),
            store.SocketConn(1, false, false) + store.SocketConn(5, false, false));

  NodeStoreServers low(NodeType::oss);
  low.SetLocalNode(std::make_shared<Node>("me", 9, 0));
  // With no stored node the walk starts at the local node.
  EXPECT_EQ(low.RefFirstNode()->num_id, 9u);
  ASSERT_TRUE(low.AddNodeEx(Announced("a", 2), nullptr));
  EXPECT_EQ(Ids(low.RefAllNodes()), (std::vector<uint32_t>{2, 9}));
  // The local node has the highest id, so nothing follows it.
  EXPECT_EQ(low.RefNextNode(low.RefNode(9)), nullptr);
}

// Lookups by name in a storage store, where names are no key: the local
// node first when it has the name, then the stored nodes with it in
// ascending id order; an unknown name finds none.
TEST_F(NodeStoreServersTest, NodesByName) {
  NodeStoreServers store(NodeType::oss);
  // The local node has the highest id of the three twins, so finding it first in the result shows
  // that it does not take part in the order by id.
  store.SetLocalNode(std::make_shared<Node>("twin", 9, 0));
  for (auto const& [name, id] :
       std::vector<std::pair<std::string, uint32_t>>{{"twin", 7}, {"other", 4}, {"twin", 2}}) {
    ASSERT_TRUE(store.AddNodeEx(Announced(name, id), nullptr));
  }
  EXPECT_EQ(Ids(store.RefNodesByName("twin")), (std::vector<uint32_t>{9, 2, 7}));
  EXPECT_EQ(Ids(store.RefNodesByName("other")), (std::vector<uint32_t>{4}));
  EXPECT_TRUE(store.RefNodesByName("none").empty());
  EXPECT_TRUE(NodeStoreServers(NodeType::oss).RefNodesByName("twin").empty());
}

// Ids 3 and 4 both have a layer entry and an OSD, but only 3 is registered as a node. That
// separates an OSD without a node from an OSD that is not mapped at all.
TEST_F(NodeStoreServersTest, DeletedNodesLeaveTheOsdMapAndCapacityLayers) {
  NodeCapacityPools layers(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  OsdMapper osds;
  NodeStoreServers nodes(NodeType::oss);
  nodes.AttachCapacityPools(&layers);
  nodes.AttachOsdMapper(&osds);
  auto node = Announced("s3", 3);
  ASSERT_TRUE(nodes.AddNodeEx(node, nullptr));
  layers.AddIfNotExists(3, CapacityPoolType::Normal);
  layers.AddIfNotExists(4, CapacityPoolType::Normal);
  osds.MapOsd(101, 3);
  osds.MapOsd(102, 4);

  // Starts as an error that the lookup does not produce, so OK must have been written by the call.
  NimbErr err = NimbErr::InternalError;
  EXPECT_EQ(nodes.RefNodeByOsdID(101, &osds, &err), node);
  EXPECT_EQ(err, NimbErr::OK);
  EXPECT_EQ(nodes.RefNodeByOsdID(102, &osds, &err), nullptr);
  EXPECT_EQ(err, NimbErr::UknownNode);
  EXPECT_EQ(nodes.RefNodeByOsdID(103, &osds, &err), nullptr);
  EXPECT_EQ(err, NimbErr::UnknownOsd);

  EXPECT_FALSE(nodes.DelNode(4));  // not registered: its entries stay
  CapacityPoolType layer;
  EXPECT_TRUE(layers.GetLayerAssignment(4, &layer));
  EXPECT_TRUE(osds.HasOsd(102));
  // Deleting node 3 must reach both attachments: its layer entry and OSD 101 are gone afterwards.
  EXPECT_TRUE(nodes.DelNode(3));
  EXPECT_FALSE(layers.GetLayerAssignment(3, &layer));
  EXPECT_FALSE(osds.HasOsd(101));
  EXPECT_EQ(nodes.RefNode(3), nullptr);
  EXPECT_EQ(node->num_id, 3u);  // a holder keeps its node
}

TEST_F(NodeStoreServersTest, MirroredRootAndMetadataTargetRemoval) {
  MirrorMapper mirrors;
  // Group 1 has node 9 as its master and node 8 as its slave.
  std::list<uint16_t> group_ids = {1}, masters = {9}, slaves = {8}, check, promoted;
  mirrors.SyncGroupsFromLists(group_ids, masters, slaves, 0, &check, promoted);
  OsdStateStore states(NodeType::mds);
  states.AddIfNotExists(9, CombinedOsdState{});
  NodeStoreServers mds(NodeType::mds);
  mds.AttachStateStore(&states);
  auto master = Announced("m9", 9);
  ASSERT_TRUE(mds.AddNodeEx(Announced("m8", 8), nullptr));
  ASSERT_TRUE(mds.AddNodeEx(master, nullptr));
  // The 1 is the id of the group, and no node 1 exists. The root resolves to node 9 through the
  // mirror map.
  ASSERT_TRUE(mds.SetRootNodeID(1, false, true));
  EXPECT_EQ(mds.RefRootNode(&mirrors), master);
  // Force is needed, since a mirrored root is in place and another one does not displace it.
  ASSERT_TRUE(mds.SetRootNodeID(2, true, true));  // a group the map does not know
  EXPECT_EQ(mds.RefRootNode(&mirrors), nullptr);

  EXPECT_TRUE(mds.DelNode(9));
  CombinedOsdState state;
  // The state store was given an entry for 9 above, and deleting the node removed it.
  EXPECT_FALSE(states.GetState(9, &state));
}

// Before the merge the store knows 1, 2 and 5 and has the local node 4; the list names 2, 3, 4 and
// 6. So 3 and 6 are new, 1 and 5 vanish, and 4 is reported on neither side.
TEST_F(NodeStoreServersTest, SyncNodesReportsNewAndVanishedIds) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    NodeStoreServers store(NodeType::client);
    store.SetLocalNode(std::make_shared<Node>("me", 4, 0));
    auto kept = Announced("b", 2);
    for (auto const& n : {Announced("a", 1), kept, Announced("e", 5)}) {
      ASSERT_TRUE(store.AddNodeEx(n, nullptr));
    }
    // A second object for the known node 2, with another version, so that an update can be told
    // from a node left alone.
    auto listed_b = Announced("b", 2);
    listed_b->version = 7;
    std::vector<std::shared_ptr<Node>> list = {
        listed_b, Announced("c", 3), std::make_shared<Node>("me", 4, 0), Announced("a", 6)};
    // The 99 shows that the merge appends to the caller's list and does not clear it.
    std::vector<uint32_t> added = {99};
    std::vector<uint32_t> removed;
    store.SyncNodes(list, &added, &removed, update);
    EXPECT_EQ(added, (std::vector<uint32_t>{99, 3, 6}));
    EXPECT_EQ(removed, (std::vector<uint32_t>{1, 5}));
    // "a" vanished from 1 first, so it may come back under 6.
    EXPECT_EQ(Ids(store.RefAllNodes()), (std::vector<uint32_t>{2, 3, 4, 6}));
    EXPECT_EQ(store.RefNode(2), kept);
    // Without update a known node is not announced again and keeps version 0; with it, the version
    // 7 is copied into the same object.
    EXPECT_EQ(kept->version, update ? 7u : 0u);
    EXPECT_EQ(store.RefNode(4)->id, "me");
  }
}

// The management service's list may come in any order: the merge puts it in
// ascending id first, so no known node is taken for vanished (which would
// unmap its OSDs) nor announced again as new.
TEST_F(NodeStoreServersTest, SyncNodesTakesAListInAnyOrder) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    OsdMapper osds(nullptr);
    NodeStoreServers store(NodeType::oss);
    store.AttachOsdMapper(&osds);
    // Held so that the check at the end can tell the original node from one that was deleted and
    // announced anew.
    auto node3 = Announced("s3", 3);
    ASSERT_TRUE(store.AddNodeEx(node3, nullptr));
    ASSERT_TRUE(store.AddNodeEx(Announced("s5", 5), nullptr));
    ASSERT_TRUE(osds.MapOsd(30, 3).second);
    // The ids fall from 5 to 1. Walked as it stands, the merge would take 3 for vanished on
    // meeting 5, then report 3 and 1 as new.
    std::vector<std::shared_ptr<Node>> list = {Announced("s5", 5), Announced("s3", 3),
                                               Announced("s1", 1)};
    std::vector<uint32_t> added;
    std::vector<uint32_t> removed;
    store.SyncNodes(list, &added, &removed, update);
    EXPECT_EQ(added, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(removed.empty());
    // Deleting node 3 would have unmapped its OSD, so this holds only if the node never left the
    // store.
    EXPECT_EQ(osds.node_id(30), 3u);
    EXPECT_EQ(store.RefNode(3).get(), node3.get());
    EXPECT_EQ(Ids(store.RefAllNodes()), (std::vector<uint32_t>{1, 3, 5}));
  }
}

}  // namespace
