// Mirror-group creation against a scripted management service (the master
// management node) and scripted storage services on 127.0.0.2 to 127.0.0.4.
#include "cluster/mirror_group_creator.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_store_servers.h"
#include "cluster/pool_store.h"
#include "msgs/msg_factory_test_util.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "testing/log_capture.h"
#include "testing/mgmt_fake.h"
#include "testing/storage_fake.h"

namespace {

using Answer = MgmtFake::SetMirrorGroupAnswer;
using PathStat = StorageFake::PathStat;

// The three loopback addresses play three hosts, all served by one storage fake on one port. The
// fake notes the address each request came in on, so a test can tell which host was asked.
const std::string kHostA = "127.0.0.2";
const std::string kHostB = "127.0.0.3";
const std::string kHostC = "127.0.0.4";

// What an operation printed.
struct Printed {
  std::string out;
  std::string err;
};

// Runs `fn` with both output streams captured and hands back its result, so a call can sit inside
// an EXPECT macro: the capture has ended before the macro prints anything itself. `fn` must return
// a value. Each call overwrites both texts, so one Printed serves several calls and holds the last
// one's output.
template <typename Fn>
auto Capture(Printed* printed, Fn&& fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = fn();
  printed->out = ::testing::internal::GetCapturedStdout();
  printed->err = ::testing::internal::GetCapturedStderr();
  return result;
}

// The level of the latest log line whose message is `message`; empty when
// there is none.
std::optional<std::string> LevelOf(LogCapture const& log, std::string const& message) {
  // The walk does not stop at a match, so a later line replaces an earlier one. Lines that do not
  // parse are passed over, and the message must match in full, not in part.
  std::optional<std::string> level;
  for (auto const& text : log.Lines()) {
    auto line = LogLine::Parse(text);
    if (line && line->message == message) level = line->level;
  }
  return level;
}

// Wires one creator to its registries, a pool store and two scripted services. A test adds nodes
// and members with AddStorage or AddMeta, scripts the answers, runs an operation, and then
// compares the printed texts, the log and the requests the fakes received. The framework builds a
// new fixture for each test, so maps, scripts and request lists start empty.
class MirrorGroupCreatorTest : public ::testing::Test {
 protected:
  MirrorGroupCreatorTest()
      : storage({kHostA, kHostB, kHostC}),
        mgmt_nodes(NodeType::mgr),
        meta_nodes(NodeType::mds),
        storage_nodes_(NodeType::oss) {
    env_.app().msg_factory = &factory;
    mgr_ =
        std::make_shared<Node>("mgr1", 1, 0, mgmt.port(), pool_test::Nics({"127.0.0.1"}), nullptr);
    // The mark is set by hand because no management traffic sets it here. A failed exchange can
    // take it away again, as GroupsSnapshot shows, and a test that goes on after one must restore
    // it.
    mgr_->is_master = true;
    mgmt_nodes.InsertNode(mgr_);
    // AddStorage puts members in this pool unless told otherwise, so it has to exist before the
    // first node is added.
    pools.AddPool(PoolStore::DEFAULT_POOL_ID, PoolStore::DEFAULT_POOL_NAME);
    creator_.mgmt_nodes = &mgmt_nodes;
    creator_.meta_nodes = &meta_nodes;
    creator_.pool_store = &pools;
    // Storage groups are the default setup; UseMetadataGroups points the creator at the other
    // registry.
    creator_.member_nodes = &storage_nodes_;
  }

  // A node of host `name` at `ip` (served by the storage fake) in `store`,
  // serving `members`, which join `pool` unless it is 0.
  void AddNode(NodeStoreServers& store, std::string const& name, uint32_t id, std::string const& ip,
               std::vector<uint16_t> const& members, uint16_t pool = PoolStore::DEFAULT_POOL_ID) {
    store.InsertNode(
        std::make_shared<Node>(name, id, 0, storage.port(), pool_test::Nics({ip}), nullptr));
    for (uint16_t m : members) {
      // Both maps get the member: `all_osds` is what the size check walks, `free_osds` is what the
      // pairing draws from and empties. A member in only one of them would be asked for its size
      // but not paired, or the reverse.
      creator_.all_osds.MapOsd(m, id);
      creator_.free_osds.MapOsd(m, id);
      if (pool != 0) pools.AddOsd(m, id, pool, false);
    }
  }
  void AddStorage(std::string const& name, uint32_t id, std::string const& ip,
                  std::vector<uint16_t> const& osds, uint16_t pool = PoolStore::DEFAULT_POOL_ID) {
    AddNode(storage_nodes_, name, id, ip, osds, pool);
  }
  // A metadata node serving itself as member.
  void AddMeta(std::string const& name, uint16_t id, std::string const& ip) {
    // The node id doubles as the member id, and pool 0 keeps the member out of the pool store,
    // since metadata members belong to no storage pool.
    AddNode(meta_nodes, name, id, ip, {id}, 0);
  }
  // One registry then plays two parts: it serves the members and it names the root node that must
  // be master.
  void UseMetadataGroups() {
    creator_.node_type = NodeType::mds;
    creator_.member_nodes = &meta_nodes;
  }

  // Runs a pairing of `c` that must stop: InternalError, the texts `out`
  // and `err` printed, the pairs `made` before the stop and the ERR
  // line `err_log` (none when null). A pairing that stopped is a failure
  // for CreateGroups even with force, and nothing goes out.
  void ExpectPairingStops(MirrorGroupCreator& c, std::list<OsdGroup> const& made, const char* out,
                          const char* err, const char* err_log) {
    std::list<uint16_t> new_ids;
    std::list<OsdGroup> new_groups;
    Printed p;
    const NimbErr result =
        Capture(&p, [&] { return c.GenerateGroups(&new_ids, &new_groups, nullptr); });
    EXPECT_EQ(result, NimbErr::InternalError);
    EXPECT_EQ(p.out, out);
    EXPECT_EQ(p.err, err);
    EXPECT_EQ(new_groups, made);
    // Ids and pairs are appended together, so the lists keep equal length even when the pairing
    // stops halfway.
    EXPECT_EQ(new_ids.size(), made.size());
    if (err_log != nullptr) {
      // LevelOf gives an empty optional when the line is missing, which is unequal to any text, so
      // a missing line fails here too.
      EXPECT_EQ(LevelOf(env_.log, err_log), "ERR");
    }
    // Passes on the very result and lists of the stopped pairing, including pairs already made.
    // That no request went out is checked by the callers on the management fake, once all their
    // rows have run.
    EXPECT_FALSE(c.CreateGroups(result, &new_ids, &new_groups));
  }

  // The requests in order of arrival, cut down to their member pairs so that they compare directly
  // with a list of groups.
  std::vector<OsdGroup> Requested() const {
    std::vector<OsdGroup> out;
    for (auto const& r : mgmt.SetMirrorGroupRequests()) out.push_back({r.master_id, r.slave_id});
    return out;
  }

  // Declared first: the nodes below need the application on this thread.
  pool_test::Env env_;
  TestMsgFactory factory;
  // Each scripted answer serves one exchange; when the script is used up, the service closes the
  // stream and the exchange fails.
  MgmtFake mgmt;
  StorageFake storage;
  std::shared_ptr<Node> mgr_;  // the master management node
  NodeStoreServers mgmt_nodes;
  NodeStoreServers meta_nodes;
  NodeStoreServers storage_nodes_;
  PoolStore pools;
  // Declared after the registries and the pool store it borrows, so it is destroyed before them.
  MirrorGroupCreator creator_;
  // Output lists of GenerateGroups, which appends and does not clear them: a second pairing in the
  // same test would add to the first one's result.
  std::list<uint16_t> ids;
  std::list<OsdGroup> groups;
};

// GenerateID goes one past the largest used id and falls back to the smallest free one only when
// the top is taken: {1, 2, 7} gives 8, not the gap at 3, while {1, 2, 65535} gives 3.
// GenerateUniqueID takes the smallest free id from the start.
TEST_F(MirrorGroupCreatorTest, GroupIds) {
  std::list<uint16_t> all;
  // The counter is wider than the ids: a 16-bit one would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t i = 1; i <= 65535; ++i) all.push_back(static_cast<uint16_t>(i));
  struct Row {
    std::list<uint16_t> used;
    uint16_t id;
  };
  for (Row const& r :
       {Row{{}, 1}, Row{{1, 2, 7}, 8}, Row{{3, 65535}, 1}, Row{{1, 2, 65535}, 3}, Row{all, 0}}) {
    EXPECT_EQ(MirrorGroupCreator::GenerateID(&r.used), r.id) << r.used.size();
  }

  // OSD 3 is on a node, OSD 4 on node 0: 4 counts as free.
  OsdMapper map;
  map.MapOsd(3, 9);
  map.MapOsd(4, 0);
  const std::list<uint16_t> used = {1, 2};
  // Ids 1 and 2 are used and 3 is held by node 9, so 4 is the first that passes both filters. The
  // next two calls drop one filter each and fall back to 3 and to 1.
  EXPECT_EQ(creator_.GenerateUniqueID(&map, &used), 4);
  EXPECT_EQ(creator_.GenerateUniqueID(nullptr, &used), 3);
  EXPECT_EQ(creator_.GenerateUniqueID(&map, nullptr), 1);
  // 65535 is never given.
  std::list<uint16_t> up_to_max = all;
  // Takes 65535 off the list, leaving 1 to 65534 used. The only id still unused is then the one
  // above kMaxUniqueID, and the answer must be 0.
  up_to_max.pop_back();
  EXPECT_EQ(creator_.GenerateUniqueID(nullptr, &up_to_max), 0);
}

// Two choices run on one count map, so the second sees the master counted by the first. The same
// pairs go through both key modes and must come out differently.
TEST_F(MirrorGroupCreatorTest, ChooseMasterBalancesByAddressOrNodeId) {
  // Nodes 11 and 12 are one host with one address.
  AddStorage("hostA", 11, kHostA, {1});
  AddStorage("hostA", 12, kHostA, {2});
  AddStorage("hostB", 21, kHostB, {3});

  struct Row {
    bool by_address;
    OsdGroup second_pair;  // (2, 3) after balancing
  };
  // Member 1 wins the first pair in both modes. By address its host then has one master against
  // none for hostB, so (2, 3) is swapped to (3, 2); by node id, nodes 12 and 21 both stand at 0
  // and the tie keeps 2.
  for (Row const& r : {Row{true, {3, 2}}, Row{false, {2, 3}}}) {
    SCOPED_TRACE(r.by_address);
    std::map<uint32_t, uint64_t> counts;
    uint16_t first = 1, second = 3;
    creator_.ChooseMasterOsd(&counts, &first, &second, r.by_address);
    EXPECT_EQ(first, 1);  // a tie keeps the first
    EXPECT_EQ(second, 3);
    // By address, 2 shares its key with 1, which is a master already; by
    // node id, nodes 12 and 21 have no master yet.
    first = 2;
    second = 3;
    creator_.ChooseMasterOsd(&counts, &first, &second, r.by_address);
    EXPECT_EQ((OsdGroup{first, second}), r.second_pair);
    uint64_t total = 0;
    for (auto const& [key, n] : counts) total += n;
    EXPECT_EQ(total, 2u);
    // By node id there are three keys for two masters: nodes 11 and 12 count one each, and the
    // losing node 21 is left in the map with 0. Looking a key up for the comparison therefore
    // creates its entry.
    EXPECT_EQ(counts.size(), r.by_address ? 2u : 3u);
  }

  // A member without a known node has key 0 in both modes.
  std::map<uint32_t, uint64_t> counts{{0, 5}};
  uint16_t first = 9, second = 1;
  creator_.ChooseMasterOsd(&counts, &first, &second, true);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 9);
}

// The calls build on each other, since each member found leaves `free_osds`: 2, 3, 4 and at last 5
// are taken. The order of the checks is therefore part of the test.
TEST_F(MirrorGroupCreatorTest, FindNextOsdGroupsHostsByNameAndFiltersByPool) {
  pools.AddPool(2, "second");
  AddStorage("hostA", 11, kHostA, {5});
  AddStorage("hostA", 12, kHostA, {2});
  // HostB has one node in each pool, so the pool filter has to choose between members of a single
  // host and not just between hosts.
  AddStorage("hostB", 21, kHostB, {3}, 1);
  AddStorage("hostB", 22, kHostB, {4}, 2);

  // Hosts A {2, 5} and B {3, 4} tie: A, met first, gives its smallest.
  EXPECT_EQ(creator_.FindNextOsd(0, 0), 2);
  EXPECT_FALSE(creator_.free_osds.HasOsd(2));
  // Host A (through either of its nodes) is left out.
  EXPECT_EQ(creator_.FindNextOsd(11, 0), 3);
  // Only pool 2's members count: host A has none left.
  EXPECT_EQ(creator_.FindNextOsd(0, 2), 4);
  // Only 5 is still free, and it sits on node 11. Excluding node 12 excludes the whole host of
  // that name, so nothing is found although the member's own node was not the one given.
  EXPECT_EQ(creator_.FindNextOsd(12, 0), 0);
  // Member 5 is free but in the default pool, so the filter for pool 2 rejects it. The next call
  // without filters takes it, and the one after that finds an empty map.
  EXPECT_EQ(creator_.FindNextOsd(0, 2), 0);
  EXPECT_EQ(creator_.FindNextOsd(0, 0), 5);
  EXPECT_EQ(creator_.FindNextOsd(0, 0), 0);
}

// Both hosts offer two members, so 1 is taken first and 3 comes from the other host; the tie makes
// 1 master. Next come 2 and 4: hostA has a master by now and hostB has none, so the pair is turned
// round to (4, 2).
TEST_F(MirrorGroupCreatorTest, TwoHostsPairAcrossHostsAndBalanceMasters) {
  AddStorage("hostA", 11, kHostA, {1, 2});
  AddStorage("hostB", 21, kHostB, {3, 4});
  storage.AnswerPathStats(
      {{NimbErr::OK, 1000}, {NimbErr::OK, 1000}, {NimbErr::OK, 1000}, {NimbErr::OK, 1000}});
  // With 7 as the only existing id the new ids go on at 8. The second group gets 9, so an id
  // handed out in this run counts as used as well.
  const std::list<uint16_t> existing = {7};

  Printed p;
  EXPECT_EQ(Capture(&p, [&] { return creator_.GenerateGroups(&ids, &groups, &existing); }),
            NimbErr::OK);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(ids, (std::list<uint16_t>{8, 9}));
  EXPECT_EQ(groups, (std::list<OsdGroup>{{1, 3}, {4, 2}}));

  // Every member was asked for its size, in registry order, on its host.
  auto asked = storage.PathStatRequests();
  // Stops the test on a wrong count, because the loop below indexes `expected`, which has four
  // entries.
  ASSERT_EQ(asked.size(), 4u);
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {kHostA, 1}, {kHostA, 2}, {kHostB, 3}, {kHostB, 4}};
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].addr, expected[i].first);
    EXPECT_EQ(asked[i].osd_id, expected[i].second);
    EXPECT_EQ(asked[i].feature_flags & 0x1, 0);
  }

  mgmt.AnswerSetMirrorGroup({{NimbErr::OK, 8}, {NimbErr::OK, 9}});
  EXPECT_TRUE(Capture(&p, [&] { return creator_.CreateGroups(NimbErr::OK, &ids, &groups); }));
  EXPECT_EQ(p.out,
            "Mirror mirror group successfully set: groupID 8 -> osd IDs 1, 3\n"
            "Mirror mirror group successfully set: groupID 9 -> osd IDs 4, 2\n");
  auto sent = mgmt.SetMirrorGroupRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].decoded);
  // Storage groups travel as node type 2; the metadata test expects 1 for the same field.
  EXPECT_EQ(sent[1].node_type, 2u);
  EXPECT_EQ(sent[1].master_id, 4);
  EXPECT_EQ(sent[1].slave_id, 2);
  EXPECT_EQ(sent[1].group_id, 9);
  EXPECT_TRUE(sent[1].flag);
  EXPECT_EQ(sent[1].ack_id, "");
  EXPECT_EQ(LevelOf(env_.log,
                    "Set mirror group successfully. new_group_id=9, new_osd_id=4, slave_osd_id=2"),
            "INFO");
}

// Each row triggers a different warning. In all three the pairing still delivers (1, 2) and uses
// up the free members, but the result becomes InvalidArgument, which CreateGroups sends only with
// force.
TEST_F(MirrorGroupCreatorTest, WarningsMarkInvalidArgumentAndPairingGoesOn) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::vector<uint16_t>>> hosts;  // name -> OSDs
    // Left empty where sizes are not the point; the expected texts of those rows then hold neither
    // a size warning nor a node error.
    std::vector<PathStat> sizes;
    std::list<OsdGroup> groups;
    const char* out;
    std::vector<std::string> err_logs;
  };
  // Three candidates give two warnings: the odd count is noticed first, and member 3 is reported
  // once 1 and 2 are paired and nobody is left for it. In the one-host row no other host can offer
  // a partner for 1, so 2 is taken from the same host and reported.
  const Row rows[] = {
      {"three candidates",
       {{"hostA", {1}}, {"hostB", {2}}, {"hostC", {3}}},
       {},
       {{1, 2}},
       "[WARNING] Odd number of osds detected. One osd left without a mirror group.\n"
       "[WARNING] Storage osd with osdNumID 3 unused, because no second osd available.\n",
       {"Odd number of osds detected. One osd left without a mirror group",
        "Oss osd unused, because no second osd available. osd_num_id=3"}},
      {"one host",
       {{"hostA", {1, 2}}},
       {},
       {{1, 2}},
       "[WARNING] 1 and 2, but both osds are located on the same server.\n",
       {"Created new mirror group using osds, but both osds are located on the same server. "
        "master_osd=1, slave_osd=2"}},
      {"sizes differ",
       {{"hostA", {1}}, {"hostB", {2}}},
       {{NimbErr::OK, 1000}, {NimbErr::OK, 2000}},
       {{1, 2}},
       "[WARNING] Osd size differs. Automatic mode does not take this into account. It is "
       "recommended that all storage osds have the same size when using automatic mode.\n",
       {}},
  };
  const std::string ips[] = {kHostA, kHostB, kHostC};
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row needs its own creator: the pairing empties `free_osds`, and members of an earlier
    // row left in `all_osds` would be asked for their size again.
    MirrorGroupCreator fresh;
    fresh.mgmt_nodes = &mgmt_nodes;
    fresh.pool_store = &pools;
    NodeStoreServers nodes(NodeType::oss);
    fresh.member_nodes = &nodes;
    uint32_t node_id = 30;
    size_t host = 0;
    for (auto const& [name, osds] : r.hosts) {
      // The id is raised before use, so hosts get 31, 32 and 33, and the mappings below read the
      // same value. Addresses are handed out by position, which limits a row to three hosts.
      nodes.InsertNode(std::make_shared<Node>(name, ++node_id, 0, storage.port(),
                                              pool_test::Nics({ips[host++]}), nullptr));
      for (uint16_t osd : osds) {
        fresh.all_osds.MapOsd(osd, node_id);
        fresh.free_osds.MapOsd(osd, node_id);
        // The fixture's pool store is shared by the rows, so OSDs 1 and 2 are added anew in each
        // of them, OSD 2 on node 32, then 31, then 32 again.
        pools.AddOsd(osd, node_id, 1, true);
      }
    }
    storage.AnswerPathStats(r.sizes);
    std::list<uint16_t> new_ids;
    std::list<OsdGroup> new_groups;
    Printed p;
    EXPECT_EQ(Capture(&p, [&] { return fresh.GenerateGroups(&new_ids, &new_groups, nullptr); }),
              NimbErr::InvalidArgument);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(new_groups, r.groups);
    EXPECT_EQ(new_ids, (std::list<uint16_t>{1}));
    std::map<uint16_t, uint32_t> left;
    fresh.free_osds.GetMapping(left);
    // The unpaired member 3 of the first row is gone as well: a member is taken off the free map
    // when it is picked, not when its group is complete.
    EXPECT_TRUE(left.empty());
    for (auto const& message : r.err_logs) EXPECT_EQ(LevelOf(env_.log, message), "ERR") << message;
  }
  // The logged wording differs from the printed one, and its level is WARN where the other
  // warnings are logged as ERR. The comparison is exact, so the text has to stay letter for letter
  // as the creator logs it.
  EXPECT_EQ(LevelOf(env_.log,
                    "Osd size differs. Automatic mode does not take this into account. It is "
                    "recommended that all osds have the same size when the same size when useing "
                    "automatic mode"),
            "WARN");
}

// Pool membership decides where each pairing stops. The pool texts go to standard error without a
// log line being expected, the other two to standard output with an ERR line.
TEST_F(MirrorGroupCreatorTest, StopsKeepThePairsMadeAndSendNothing) {
  struct Row {
    const char* name;
    std::vector<uint16_t> in_pool;  // of OSDs 1 and 2 on host A, 3 and 4 on host B
    bool no_members;
    std::list<OsdGroup> groups;
    const char* out;
    const char* err;
    const char* err_log;
  };
  // In the first row 1 and 3 pair up, then 2 is picked and has no pool; the finished pair stays in
  // the output. In the second row 1 finds no partner in its pool while 2, 3 and 4 are still free,
  // which stops the pairing, unlike the single last member that only gives a warning.
  const Row rows[] = {
      {"master without pool",
       {1, 3},
       false,
       {{1, 3}},
       "",
       "Could not add mirror group: Requested master osd is not a member of a pool.\n",
       nullptr},
      {"no second member",
       {1},
       false,
       {},
       "No second osd for mirror group found.\n",
       "",
       "No second osd for mirror group found"},
      {"no free member",
       {},
       true,
       {},
       "No osds without a mirror group found. Mirror groups have not been changed.\n",
       "",
       "No osds without a mirror group found. Mirror groups have not been changed"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    MirrorGroupCreator fresh;
    // Force lets warnings pass but must not let a stopped pairing through, which the shared helper
    // checks with CreateGroups.
    fresh.force = true;
    fresh.mgmt_nodes = &mgmt_nodes;
    // Membership is what varies, so a pool store shared between rows would carry members over from
    // one to the next.
    PoolStore own_pools;
    own_pools.AddPool(1, "Default");
    fresh.pool_store = &own_pools;
    NodeStoreServers nodes(NodeType::oss);
    fresh.member_nodes = &nodes;
    nodes.InsertNode(
        std::make_shared<Node>("hostA", 11, 0, storage.port(), pool_test::Nics({kHostA}), nullptr));
    nodes.InsertNode(
        std::make_shared<Node>("hostB", 21, 0, storage.port(), pool_test::Nics({kHostB}), nullptr));
    if (!r.no_members) {
      for (uint16_t osd : {1, 2, 3, 4}) {
        const uint32_t node = osd <= 2 ? 11 : 21;
        fresh.all_osds.MapOsd(osd, node);
        fresh.free_osds.MapOsd(osd, node);
      }
    }
    for (uint16_t osd : r.in_pool) own_pools.AddOsd(osd, osd <= 2 ? 11 : 21, 1, false);
    ExpectPairingStops(fresh, r.groups, r.out, r.err, r.err_log);
  }
  EXPECT_TRUE(mgmt.SetMirrorGroupRequests().empty());
}

// Free members remain at the end of each row, so it cannot be an empty free map that ends the
// pairing. What ends it is that no member can be found.
TEST_F(MirrorGroupCreatorTest, FreeMembersWithoutAKnownNodeEndThePairingWithAText) {
  // Members 7 and 8 are free but served by node 99, which the registry does
  // not know: no host offers them, so the pairing cannot take them.
  struct Row {
    const char* name;
    NodeType type;
    bool known_hosts;  // also hosts A (member 1) and B (member 2)
    std::list<OsdGroup> groups;
    const char* out;
    const char* err;
    const char* err_log;
  };
  // FindNextOsd gives 0 when no host offers a member. For storage groups 0 fails the pool check,
  // hence that text although 7 and 8 are in pool 1; metadata groups have no pool check, so they
  // fail one step later, at the missing second member.
  const Row rows[] = {
      {"storage groups",
       NodeType::oss,
       false,
       {},
       "",
       "Could not add mirror group: Requested master osd is not a member of a pool.\n",
       nullptr},
      {"storage groups after the known members",
       NodeType::oss,
       true,
       {{1, 2}},
       "",
       "Could not add mirror group: Requested master osd is not a member of a pool.\n",
       nullptr},
      {"metadata groups",
       NodeType::mds,
       false,
       {},
       "No second osd for mirror group found.\n",
       "",
       "No second osd for mirror group found"},
      {"metadata groups after the known members",
       NodeType::mds,
       true,
       {{1, 2}},
       "No second osd for mirror group found.\n",
       "",
       "No second osd for mirror group found"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    MirrorGroupCreator fresh;
    fresh.node_type = r.type;
    fresh.mgmt_nodes = &mgmt_nodes;
    PoolStore own_pools;
    own_pools.AddPool(1, "Default");
    fresh.pool_store = &own_pools;
    NodeStoreServers nodes(r.type);
    NodeStoreServers no_meta(NodeType::mds);
    fresh.member_nodes = &nodes;
    // Metadata rows read the root node from the registry that serves the members; storage rows get
    // an empty one.
    fresh.meta_nodes = r.type == NodeType::mds ? &nodes : &no_meta;
    if (r.known_hosts) {
      nodes.InsertNode(std::make_shared<Node>("hostA", 1, 0, storage.port(),
                                              pool_test::Nics({kHostA}), nullptr));
      nodes.InsertNode(std::make_shared<Node>("hostB", 2, 0, storage.port(),
                                              pool_test::Nics({kHostB}), nullptr));
      for (uint16_t member : {1, 2}) {
        fresh.all_osds.MapOsd(member, member);
        fresh.free_osds.MapOsd(member, member);
        own_pools.AddOsd(member, member, 1, false);
      }
      // Two answers are enough: node 99 is not in the registry, so there is nowhere to send a
      // question about 7 or 8.
      storage.AnswerPathStats({{NimbErr::OK, 1000}, {NimbErr::OK, 1000}});
    }
    for (uint16_t member : {7, 8}) {
      fresh.all_osds.MapOsd(member, 99);
      fresh.free_osds.MapOsd(member, 99);
      own_pools.AddOsd(member, 99, 1, false);
    }
    ExpectPairingStops(fresh, r.groups, r.out, r.err, r.err_log);
    // The unreachable members stay free.
    EXPECT_TRUE(fresh.free_osds.HasOsd(7));
    EXPECT_TRUE(fresh.free_osds.HasOsd(8));
  }
  EXPECT_TRUE(mgmt.SetMirrorGroupRequests().empty());
}

// The check ends at the first node that fails. In the second row hostB refuses, and hostC, which
// cannot be reached either, is no longer mentioned.
TEST_F(MirrorGroupCreatorTest, CheckSizeOfOsdsReportsErrorsOfTheNodes) {
  AddStorage("hostA", 11, kHostA, {1});
  AddStorage("hostB", 21, kHostB, {2});
  AddStorage("hostC", 31, kHostC, {3});
  // HostC stays registered but nothing accepts its connections, so the failure comes from the
  // exchange itself and not from an answer. That is why two scripted answers suffice for three
  // members.
  storage.peer().StopListening(kHostC);

  struct Row {
    std::vector<PathStat> answers;
    const char* err;
    const char* log;
  };
  const Row rows[] = {
      {{{NimbErr::OK, 500}, {NimbErr::OK, 500}},
       "An error occurred when connecting to server: oss.hostC.31 Error: RpcSendFailed\n",
       "An error occurred when connecting to server. node=oss.hostC.31, err=RpcSendFailed"},
      {{{NimbErr::OK, 500}, {NimbErr::UnknownOsd, 500}},
       "An error occurred when connecting to server: oss.hostB.21 Error: UnknownOsd\n",
       "An error occurred when connecting to server. node=oss.hostB.21, err=UnknownOsd"},
  };
  for (Row const& r : rows) {
    storage.AnswerPathStats(r.answers);
    Printed p;
    EXPECT_FALSE(Capture(&p, [&] { return creator_.CheckSizeOfOsds(); }));
    EXPECT_EQ(p.err, r.err);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(LevelOf(env_.log, r.log), "FATAL");
  }

  // Without members nothing is asked and the sizes count as equal.
  MirrorGroupCreator empty;
  NodeStoreServers none(NodeType::oss);
  empty.member_nodes = &none;
  EXPECT_TRUE(empty.CheckSizeOfOsds());
}

// Each total is compared with the one before it, and only if that one is not 0. So {0, 1000, 1000}
// passes, while {1000, 0} is a difference: the order of the two values matters.
TEST_F(MirrorGroupCreatorTest, CheckSizeOfOsdsSkipsTheComparisonAfterAZeroTotal) {
  AddStorage("hostA", 11, kHostA, {1});
  AddStorage("hostB", 21, kHostB, {2});
  AddStorage("hostC", 31, kHostC, {3});
  const std::string warning =
      "[WARNING] Osd size differs. Automatic mode does not take this into account. It is "
      "recommended that all storage osds have the same size when using automatic mode.\n";
  struct Row {
    // A row that finds a difference ends with the total that differs, so its length is also the
    // number of requests expected.
    std::vector<uint64_t> totals;  // the members asked, in order
    bool equal;
  };
  const Row rows[] = {
      {{1000, 1000, 1000}, true},
      // A previous total of 0 is not compared.
      {{0, 1000, 1000}, true},
      {{0, 0, 1000}, true},
      {{1000, 0}, false},  // a total of 0 after a non-zero one differs
      {{1000, 2000}, false},
      {{1000, 1000, 2000}, false},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.totals));
    // The fake keeps its requests across the rows, so each row counts from where the last one
    // ended.
    const size_t asked_before = storage.PathStatRequests().size();
    std::vector<PathStat> answers;
    for (uint64_t total : r.totals) answers.push_back({NimbErr::OK, total});
    storage.AnswerPathStats(answers);
    Printed p;
    EXPECT_EQ(Capture(&p, [&] { return creator_.CheckSizeOfOsds(); }), r.equal);
    EXPECT_EQ(p.out, r.equal ? "" : warning);
    EXPECT_EQ(p.err, "");
    // The check stops at the first difference.
    EXPECT_EQ(storage.PathStatRequests().size() - asked_before, r.totals.size());
  }
}

// The automatic creation as the administration program runs it: the
// members of the existing groups leave the candidates, the rest are paired
// with ids beside the existing ones, and the new groups are sent to the
// management service.
TEST_F(MirrorGroupCreatorTest, AutomaticCreationEndToEnd) {
  AddStorage("hostA", 11, kHostA, {1, 2, 5});
  AddStorage("hostB", 21, kHostB, {3, 4, 6});
  AddStorage("hostC", 31, kHostC, {7, 8});
  // Groups 1 and 3 exist: {5, 6} and {7, 8}.
  MirrorMapper existing;
  std::list<uint16_t> old_ids = {1, 3};
  std::list<OsdGroup> old_pairs = {{5, 6}, {7, 8}};
  std::list<uint16_t> promoted;
  existing.SyncGroupsFromLists(old_ids, old_pairs, 0, nullptr, promoted);

  std::list<uint16_t> existing_ids, masters, slaves;
  existing.GetMappingAsLists(existing_ids, masters, slaves);
  // Has to come before the pairing, otherwise 5 to 8 would be offered again and could land in a
  // second group.
  ASSERT_TRUE(creator_.RmOsdsFromExistingGroups(&masters, &slaves));

  // Eight answers for four candidates, because the size check covers grouped members too.
  storage.AnswerPathStats(std::vector<PathStat>(8, PathStat{NimbErr::OK, 4096}));
  Printed p;
  const NimbErr paired =
      Capture(&p, [&] { return creator_.GenerateGroups(&ids, &groups, &existing_ids); });
  EXPECT_EQ(paired, NimbErr::OK);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  // Every member, grouped or not, was asked for its size.
  EXPECT_EQ(storage.PathStatRequests().size(), 8u);
  // Ids go on after the largest existing one, 3; the unused 2 is not filled.
  EXPECT_EQ(ids, (std::list<uint16_t>{4, 5}));
  // The balance starts from zero in each pairing. Member 5 on hostA is already master of group 1,
  // and if it counted, 3 on hostB would win the first pair; the tie shows that it does not.
  EXPECT_EQ(groups, (std::list<OsdGroup>{{1, 3}, {4, 2}}));

  mgmt.AnswerSetMirrorGroup({{NimbErr::OK, 4}, {NimbErr::OK, 5}});
  EXPECT_TRUE(Capture(&p, [&] { return creator_.CreateGroups(paired, &ids, &groups); }));
  EXPECT_EQ(p.out,
            "Mirror mirror group successfully set: groupID 4 -> osd IDs 1, 3\n"
            "Mirror mirror group successfully set: groupID 5 -> osd IDs 4, 2\n");
  EXPECT_EQ(p.err, "");
  auto sent = mgmt.SetMirrorGroupRequests();
  ASSERT_EQ(sent.size(), 2u);
  for (auto const& req : sent) {
    EXPECT_TRUE(req.decoded);
    EXPECT_EQ(req.node_type, 2u);
  }
  EXPECT_EQ(sent[0].group_id, 4);
  EXPECT_EQ(sent[1].group_id, 5);
  EXPECT_EQ(Requested(), (std::vector<OsdGroup>{{1, 3}, {4, 2}}));

  // With the existing groups, every member is in exactly one group now.
  std::list<uint16_t> unused_ids;
  std::list<OsdGroup> all_pairs;
  existing.GetMappingAsLists(unused_ids, all_pairs);
  for (auto const& req : sent) all_pairs.push_back({req.master_id, req.slave_id});
  // Counts each member over old and new groups: a member used twice would show 2, and a forgotten
  // one would be absent from the map.
  std::map<uint16_t, int> times;
  for (OsdGroup const& g : all_pairs) {
    ++times[g.master_id];
    ++times[g.slave_id];
  }
  EXPECT_EQ(times, (std::map<uint16_t, int>{
                       {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}));
  std::map<uint16_t, uint32_t> left;
  creator_.free_osds.GetMapping(left);
  EXPECT_TRUE(left.empty());
}

// Covers when groups go out and what is returned. Holding back because of warnings or a dry run is
// not a failure, so it gives true with nothing sent; dry run wins over force.
TEST_F(MirrorGroupCreatorTest, CreateGroupsWithForceAndDryRun) {
  const std::list<uint16_t> two_ids = {4, 5};
  const std::list<OsdGroup> two_groups = {{1, 2}, {3, 6}};
  struct Row {
    const char* name;
    NimbErr pairing;
    bool force;
    bool dry_run;
    std::vector<Answer> answers;
    bool result;
    std::vector<OsdGroup> sent;
  };
  // In the refused rows the number of requests shows where sending stops: a first group that fails
  // keeps the second from going out, and a failing second leaves the first one sent.
  const Row rows[] = {
      {"warnings without force", NimbErr::InvalidArgument, false, false, {}, true, {}},
      {"warnings with force",
       NimbErr::InvalidArgument,
       true,
       false,
       {{NimbErr::OK, 4}, {NimbErr::OK, 5}},
       true,
       {{1, 2}, {3, 6}}},
      {"dry run", NimbErr::OK, false, true, {}, true, {}},
      {"dry run with force", NimbErr::InvalidArgument, true, true, {}, true, {}},
      {"first group refused", NimbErr::OK, false, false, {{NimbErr::InUse, 0}}, false, {{1, 2}}},
      {"second group refused",
       NimbErr::OK,
       false,
       false,
       {{NimbErr::OK, 4}, {NimbErr::AlreadyExist, 0}},
       false,
       {{1, 2}, {3, 6}}},
      {"pairing stopped", NimbErr::InternalError, true, false, {}, false, {}},
      {"pairing with another error", NimbErr::UnknownPool, false, false, {}, false, {}},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    // A service per row starts with no requests and no answers left over from the row before.
    MgmtFake service;
    NodeStoreServers masters(NodeType::mgr);
    auto mgr = std::make_shared<Node>("mgr2", 2, 0, service.port(), pool_test::Nics({"127.0.0.1"}),
                                      nullptr);
    mgr->is_master = true;
    masters.InsertNode(mgr);
    creator_.mgmt_nodes = &masters;
    creator_.force = r.force;
    creator_.dry_run = r.dry_run;
    service.AnswerSetMirrorGroup(r.answers);
    Printed p;
    EXPECT_EQ(Capture(&p, [&] { return creator_.CreateGroups(r.pairing, &two_ids, &two_groups); }),
              r.result);
    std::vector<OsdGroup> sent;
    for (auto const& req : service.SetMirrorGroupRequests()) {
      sent.push_back({req.master_id, req.slave_id});
    }
    EXPECT_EQ(sent, r.sent);
    // `masters` and `service` end with this iteration while the creator lives on, so it must not
    // keep pointing at them.
    creator_.mgmt_nodes = &mgmt_nodes;
  }
}

TEST_F(MirrorGroupCreatorTest, AddGroupReportsEachAnswer) {
  const std::string failed = "Failed to add mirror group: masterOsdID 3; slaveOsdID 4; Error: ";
  struct Row {
    const char* name;
    uint16_t group_id;
    std::optional<Answer> answer;  // none: the service closes the stream
    int result;
    std::string out;
    std::string err;
    std::string log;
  };
  // With group id 0 the id in the answer, 9, is reported; a requested 5 is reported as 5 although
  // the answer says 9. The row without an answer stands last, since a failed exchange can take the
  // master mark from the node and later rows would then find no master.
  const Row rows[] = {
      {"chosen id", 0, Answer{NimbErr::OK, 9}, 0,
       "Mirror mirror group successfully set: groupID 9 -> osd IDs 3, 4\n", "", ""},
      {"requested id", 5, Answer{NimbErr::OK, 9}, 0,
       "Mirror mirror group successfully set: groupID 5 -> osd IDs 3, 4\n", "", ""},
      {"already exists", 5, Answer{NimbErr::AlreadyExist, 0}, 1, "",
       failed + "Mirror mirror group with ID 5 already exists.\n",
       "Mirror mirror group with ID 5 already exists."},
      {"in use", 0, Answer{NimbErr::InUse, 0}, 1, "",
       failed + "One of the osds is already mapped to a mirror group.\n",
       "One of the osds is already mapped to a mirror group."},
      {"unknown node", 0, Answer{NimbErr::UknownNode, 0}, 1, "", failed + "UknownNode\n",
       "UknownNode"},
      {"unknown osd", 0, Answer{NimbErr::UnknownOsd, 0}, 1, "", failed + "UnknownOsd\n",
       "UnknownOsd"},
      {"internal error", 0, Answer{NimbErr::InternalError, 0}, 1, "",
       failed + "Internal error (Please check metadata server log).\n",
       "Internal error (Please check metadata server log)."},
      {"no answer", 0, std::nullopt, 1, "",
       failed + "Internal error (Please check metadata server log).\n",
       "Internal error (Please check metadata server log)."},
  };
  size_t requests = 0;
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.answer) mgmt.AnswerSetMirrorGroup({*r.answer});
    Printed p;
    EXPECT_EQ(Capture(&p, [&] { return creator_.AddGroup(3, 4, r.group_id); }), r.result);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
    if (!r.log.empty()) {
      EXPECT_EQ(
          LevelOf(env_.log,
                  "Failed to add mirror group. master_osd_id=3, slave_osd_id=4, err=" + r.log),
          "ERR");
    }
    auto sent = mgmt.SetMirrorGroupRequests();
    // Asks for more requests than before, not for exactly one more, so an exchange that is sent
    // again still passes. Only the latest request is looked at below, and there must be one for
    // `back` to be valid.
    ASSERT_GT(sent.size(), requests);
    requests = sent.size();
    EXPECT_EQ(sent.back().master_id, 3);
    EXPECT_EQ(sent.back().slave_id, 4);
    EXPECT_EQ(sent.back().group_id, r.group_id);
  }

  // Without a master management node nothing is sent.
  NodeStoreServers no_master(NodeType::mgr);
  // The registry is empty, so the operation fails before any exchange, yet the administrator reads
  // the same internal error text as after a lost answer.
  creator_.mgmt_nodes = &no_master;
  Printed p;
  EXPECT_EQ(Capture(&p, [&] { return creator_.AddGroup(3, 4, 0); }), 1);
  EXPECT_EQ(p.err, failed + "Internal error (Please check metadata server log).\n");
  EXPECT_EQ(mgmt.SetMirrorGroupRequests().size(), requests);
  EXPECT_EQ(LevelOf(env_.log, "Failed to reference master mgr"), "WARN");
}

// Masters are balanced by address here. Node 1 makes hostA hold a master, so 4 beats 2 in the
// second pair; by node id, 2 and 4 would tie and 2 would stay first.
TEST_F(MirrorGroupCreatorTest, MetadataGroupsKeepTheRootNodeAsMaster) {
  UseMetadataGroups();
  AddMeta("mdsA", 1, kHostA);
  AddMeta("mdsA", 2, kHostA);
  AddMeta("mdsB", 3, kHostB);
  AddMeta("mdsB", 4, kHostB);
  meta_nodes.SetRootNodeID(3, true, false);

  // The pairing gives (1, 3) and (4, 2); 3 is the root and a slave, so
  // every new group changes roles.
  Printed p;
  EXPECT_EQ(Capture(&p, [&] { return creator_.GenerateGroups(&ids, &groups, nullptr); }),
            NimbErr::OK);
  // Turning both pairs round, not only the root's, keeps the balance: the masters are 3 on hostB
  // and 2 on hostA, where changing the first alone would put both on hostB.
  EXPECT_EQ(groups, (std::list<OsdGroup>{{3, 1}, {2, 4}}));
  EXPECT_EQ(p.out, "");

  // A requested slave that is the root goes out as master.
  mgmt.AnswerSetMirrorGroup({{NimbErr::OK, 6}});
  EXPECT_EQ(Capture(&p, [&] { return creator_.AddGroup(4, 3, 0); }), 0);
  EXPECT_EQ(p.out, "Mirror mirror group successfully set: groupID 6 -> osd IDs 3, 4\n");
  auto sent = mgmt.SetMirrorGroupRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node_type, 1u);
  EXPECT_EQ(sent[0].master_id, 3);
  EXPECT_EQ(sent[0].slave_id, 4);
}

TEST_F(MirrorGroupCreatorTest, GroupsSnapshot) {
  // Two answers for three calls: the third is meant to find the script used up.
  mgmt.AnswerGroupsSnapshot({NimbErr::OK, NimbErr::InUse});
  Printed p;
  EXPECT_EQ(Capture(&p, [&] { return creator_.CreateGroupsSnapshot("3,5"); }), NimbErr::OK);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(Capture(&p, [&] { return creator_.CreateGroupsSnapshot("7"); }), NimbErr::InUse);
  EXPECT_EQ(p.err, "Failed to create mirror groups snapshot. \n");
  EXPECT_EQ(LevelOf(env_.log, "Failed to create mirror groups snapshot"), "ERR");
  // The script is used up: the service closes the stream.
  EXPECT_EQ(creator_.CreateGroupsSnapshot("7"), NimbErr::RpcSendFailed);
  // The executor no longer takes the node for the master after that.
  EXPECT_FALSE(mgr_->is_master);
  // With the mark back, the metadata refusal below can only come from the node type and not from a
  // missing master.
  mgr_->is_master = true;

  auto sent = mgmt.GroupsSnapshotRequests();
  // At least three, as the failed exchange may have reached the service more than once; only the
  // first two requests are compared.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent[0].decoded);
  EXPECT_EQ(sent[0].node_type, 2u);
  EXPECT_EQ(sent[0].group_ids, "3,5");
  EXPECT_EQ(sent[1].group_ids, "7");

  // Metadata groups have no snapshot: refused before any request.
  creator_.node_type = NodeType::mds;
  EXPECT_EQ(Capture(&p, [&] { return creator_.CreateGroupsSnapshot("1"); }),
            NimbErr::InternalError);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(LevelOf(env_.log, "Not support. node_type=mds"), "WARN");
  NodeStoreServers no_master(NodeType::mgr);
  creator_.mgmt_nodes = &no_master;
  // Back to storage groups, so that the InternalError of the next call is due to the missing
  // master alone.
  creator_.node_type = NodeType::oss;
  EXPECT_EQ(creator_.CreateGroupsSnapshot("1"), NimbErr::InternalError);
  EXPECT_EQ(mgmt.GroupsSnapshotRequests().size(), sent.size());
}

// Removal goes pair by pair and is not undone on failure: 1 and 2 are gone when the walk stops at
// 9, and the third pair is not reached. So 3 and 4 stay free, and the second call can still remove
// them.
TEST_F(MirrorGroupCreatorTest, RmOsdsFromExistingGroups) {
  AddStorage("hostA", 11, kHostA, {1, 2, 3, 4});
  const std::list<uint16_t> masters = {1, 9, 3};
  const std::list<uint16_t> slaves = {2, 4, 4};
  // 9 is no candidate: the walk stops there, before its slave 4.
  EXPECT_FALSE(creator_.RmOsdsFromExistingGroups(&masters, &slaves));
  std::map<uint16_t, uint32_t> left;
  creator_.free_osds.GetMapping(left);
  EXPECT_EQ(left, (std::map<uint16_t, uint32_t>{{3, 11}, {4, 11}}));
  const std::list<uint16_t> m2 = {3}, s2 = {4};
  EXPECT_TRUE(creator_.RmOsdsFromExistingGroups(&m2, &s2));
  EXPECT_FALSE(creator_.free_osds.HasOsd(3));
  EXPECT_FALSE(creator_.free_osds.HasOsd(4));
}

}  // namespace
