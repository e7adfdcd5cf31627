/*
 * Runs the path depth count, the root shortcut, the redirect walk and its failures against a fake
 * metadata service that is scripted per address and records the requests it gets. A test first
 * scripts the answers of each node, then calls through Ref or FindOwner, and compares the result,
 * the output entry and the recorded requests. All nodes share one port, so the address in a record
 * tells which node was asked. Requests add up over a whole test, so later checks count on from the
 * earlier total.
 */
#include "fsclient/meta_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "fsclient/mds_test_util.h"
#include "msgs/msg_factory_test_util.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "testing/mds_fake.h"

namespace {

using Answer = MdsFake::LocateAnswer;

constexpr char kA2[] = "127.0.0.2";
constexpr char kA3[] = "127.0.0.3";
constexpr char kA4[] = "127.0.0.4";
constexpr uint16_t kGroup = 10;  // metadata mirror group: master 3, slave 4

EntryInfo Entry(uint32_t owner, uint32_t flags, std::string eid, std::string name,
                uint32_t type = EntryInfo::kTypeDirectory) {
  EntryInfo e;
  e.owner_node_id = owner;
  e.flags = flags;
  // Reads eid before the next line moves it away; in the other order the parent id would be built
  // from a moved-from string.
  e.parent_entry_id = "p-" + eid;
  e.entry_id = std::move(eid);
  e.file_name = std::move(name);
  e.entry_type = type;
  return e;
}

// One scripted answer. A depth short of the searched one acts as a redirect to the entry's owner,
// and the searched depth ends the walk: for /a/b, searched at 2, At(1, ...) redirects and At(2,
// ...) finishes.
Answer At(uint32_t depth, EntryInfo entry, NimbErr result = NimbErr::OK) {
  Answer a;
  a.result = result;
  a.entry = std::move(entry);
  a.depth = depth;
  return a;
}

// Metadata nodes 2, 3 and 4 on their own loopback addresses of one fake;
// node 2 holds the root unless a test moves it; nodes 3 and 4 form the
// mirror group.
class MetaToolsTest : public ::testing::Test {
 protected:
  MetaToolsTest() : fake_({kA2, kA3, kA4}), mds_(NodeType::mds) {
    env_.app().msg_factory = &factory_;
    mds_test::BuildMdsCluster(mds_, mirrors_, fake_.port(), kGroup, {{2, kA2}, {3, kA3}, {4, kA4}});
  }

  NimbErr Ref(std::string const& text, bool parent, std::shared_ptr<Node>& node, EntryInfo* out) {
    Path path(text);
    return MetaTools::RefOwnerMDS(&mirrors_, &mds_, &path, parent, node, out);
  }

  bool Logged(std::string const& text) const {
    return env_.log.Contents().find(text) != std::string::npos;
  }

  // Members are built in this order, so env_ exists before the fake and the registries and is
  // destroyed after them.
  pool_test::Env env_;
  TestMsgFactory factory_;
  MdsFake fake_;
  NodeStoreServers mds_;
  MirrorMapper mirrors_;
};

TEST(MetaToolsDepthTest, CountsComponents) {
  struct Row {
    const char* path;
    uint32_t depth;
  };
  // Depth counts slashes, so the 2 for "//a///b/", which has six as written, needs Path to have
  // dropped the repeated and trailing ones before the count.
  for (Row r : {Row{"", 0}, Row{"/", 0}, Row{"a", 1}, Row{"/a", 1}, Row{"/a/b", 2}, Row{"a/b", 2},
                Row{"//a///b/", 2}, Row{"/a/b/c/d", 4}}) {
    EXPECT_EQ(MetaTools::Depth(Path(r.path)), r.depth) << r.path;
  }
}

TEST_F(MetaToolsTest, RootPathsSendNoRequest) {
  for (const char* text : {"", "/"}) {
    SCOPED_TRACE(text);
    std::shared_ptr<Node> node;
    EntryInfo out;
    // A marker that str() does not print. It must survive, which shows that the root answer fills
    // in single fields and does not replace the whole entry.
    out.extra = "kept";
    ASSERT_EQ(Ref(text, false, node, &out), NimbErr::OK);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->num_id, 2u);
    EXPECT_EQ(out.str(), "(owner=2 peid= eid=vard f= type=1)");
    EXPECT_EQ(out.extra, "kept");
  }

  // A mirrored root is named by its group and served by the group's master.
  mds_.SetRootNodeID(kGroup, true, true);
  // The entry keeps the group id 10 as owner, printed with the m of a mirrored entry, while the
  // node handed out is the group's master, 3.
  std::shared_ptr<Node> node;
  EntryInfo out;
  ASSERT_EQ(Ref("/", false, node, &out), NimbErr::OK);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->num_id, 3u);
  EXPECT_EQ(out.str(), "(owner=10 peid= eid=vard f= type=1m)");

  // A root group that is not mapped has no node.
  mds_.SetRootNodeID(99, true, true);
  // node still holds node 3 from the call before, so the null check below proves that a failure
  // clears it.
  EXPECT_EQ(Ref("", false, node, &out), NimbErr::UknownNode);
  EXPECT_EQ(node, nullptr);
  EXPECT_TRUE(Logged("Failed to ref root mds path="));
  EXPECT_EQ(fake_.peer().Messages().size(), 0u);
}

TEST_F(MetaToolsTest, WalkFollowsARedirectToAMirroredOwnersMaster) {
  const EntryInfo dir_a = Entry(kGroup, EntryInfo::kFlagMirrored, "1-A", "a");
  const EntryInfo file_b = Entry(kGroup, EntryInfo::kFlagMirrored, "1-B", "b", 2);
  fake_.AnswerLocate(kA2, {At(1, dir_a)});
  fake_.AnswerLocate(kA3, {At(2, file_b)});

  std::shared_ptr<Node> node;
  EntryInfo out;
  // The path has depth 2. Node 2 answers depth 1, which is short of it, so owner group 10 is
  // resolved to its master and node 3 is asked with current depth 1; its depth 2 ends the walk.
  ASSERT_EQ(Ref("/a/b", false, node, &out), NimbErr::OK);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->num_id, 3u);
  EXPECT_EQ(out.str(), file_b.str());

  std::vector<MdsFake::LocateRequest> reqs = fake_.LocateRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].addr, kA2);
  EXPECT_EQ(reqs[0].search_depth, 2u);
  EXPECT_EQ(reqs[0].curr_depth, 0u);
  // The first request carries an entry made up for the root with the path's last name, b; the
  // second passes on the entry just received, unchanged.
  EXPECT_EQ(reqs[0].entry.str(), "(owner=2 peid= eid=vard f=b type=1)");
  EXPECT_EQ(reqs[0].path, "/a/b");
  EXPECT_EQ(reqs[1].addr, kA3);
  EXPECT_EQ(reqs[1].curr_depth, 1u);
  EXPECT_EQ(reqs[1].entry.str(), dir_a.str());

  // With `parent`, /a searches depth 0, which the root service answers.
  fake_.AnswerLocate(kA2, {At(0, Entry(2, 0, "vard", "a"))});
  // The answer's depth 0 is not beyond the starting depth, yet it is accepted because it is the
  // searched one. The same depth in a search for 3 is an error in FailuresOfTheWalk.
  ASSERT_EQ(Ref("/a", true, node, &out), NimbErr::OK);
  EXPECT_EQ(node->num_id, 2u);
  reqs = fake_.LocateRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].search_depth, 0u);

  // A relative path searches the same depth as the absolute one.
  fake_.AnswerLocate(kA2, {At(2, Entry(2, 0, "1-C", "b"))});
  ASSERT_EQ(Ref("a/b", false, node, &out), NimbErr::OK);
  EXPECT_EQ(fake_.LocateRequests().back().search_depth, 2u);
}

// Node 2 redirects to itself `redirects` times, one level deeper each time,
// then answers at the searched depth.
void ScriptChain(MdsFake& fake, uint32_t redirects) {
  std::vector<Answer> answers;
  // Makes one answer more than there are redirects: 129 redirects give depths 1 to 130, and the
  // last is the one searched for.
  for (uint32_t d = 1; d <= redirects + 1; ++d) answers.push_back(At(d, Entry(2, 0, "e", "x")));
  fake.AnswerLocate(kA2, answers);
}

TEST_F(MetaToolsTest, HopBudgetAllows129Redirects) {
  ScriptChain(fake_, 129);
  Path path("/x");
  EntryInfo out;
  // The depth is passed in and not taken from the path, so the one-component /x can stand for a
  // search 130 levels deep.
  EXPECT_EQ(MetaTools::FindOwner(&mirrors_, &mds_, &path, 130, &out), NimbErr::OK);
  EXPECT_EQ(fake_.LocateRequests().size(), 130u);
  EXPECT_EQ(out.owner_node_id, 2u);

  // One level deeper needs a 130th redirect.
  ScriptChain(fake_, 130);
  // Differs from the entry the first walk left in out, so a write by the failing walk would show.
  EntryInfo untouched = Entry(9, 0, "u", "u");
  out = untouched;
  EXPECT_EQ(MetaTools::FindOwner(&mirrors_, &mds_, &path, 131, &out), NimbErr::InternalError);
  // The second walk also stops after 130 requests, which makes 130 + 130 = 260; its 131st answer
  // is not fetched.
  EXPECT_EQ(fake_.LocateRequests().size(), 260u);
  EXPECT_EQ(out.str(), untouched.str());
  EXPECT_TRUE(Logged("Reached max steps taken_steps=129 path=/x"));
}

TEST_F(MetaToolsTest, FailuresOfTheWalk) {
  struct Row {
    const char* name;
    std::vector<Answer> answers;  // node 2's answers
    NimbErr want;
    const char* log;  // expected log text, or empty
  };
  // Every row searches depth 3, so the OK answers at depth 0 or 1 are all redirects and the walk
  // has to judge their depth and owner. An empty script leaves the request without an answer.
  const std::vector<Row> rows = {
      {"service error", {At(0, Entry(2, 0, "e", "x"), NimbErr::DontExist)}, NimbErr::DontExist, ""},
      {"depth not beyond",
       {At(1, Entry(2, 0, "e", "x")), At(1, Entry(2, 0, "e", "x"))},
       NimbErr::InternalError,
       "Unexpected depth dei=1 last=1 path=/x/y/z"},
      {"depth zero again",
       {At(0, Entry(2, 0, "e", "x"))},
       NimbErr::InternalError,
       "Unexpected depth dei=0 last=0 path=/x/y/z"},
      {"unknown group",
       {At(1, Entry(99, EntryInfo::kFlagMirrored, "e", "x"))},
       NimbErr::UknownNode,
       "Failed to ref mds=99"},
      {"unregistered node",
       {At(1, Entry(7, 0, "e", "x"))},
       NimbErr::UknownNode,
       "Failed to ref mds=7"},
      {"no answer", {}, NimbErr::RpcSendFailed, ""},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    fake_.AnswerLocate(kA2, r.answers);
    Path path("/x/y/z");
    EntryInfo out = Entry(9, 0, "u", "u");
    EXPECT_EQ(MetaTools::FindOwner(&mirrors_, &mds_, &path, 3, &out), r.want);
    EXPECT_EQ(out.str(), Entry(9, 0, "u", "u").str());
    if (*r.log != '\0') {
      EXPECT_TRUE(Logged(r.log));
    }
  }

  // The owner of the found entry is not registered: the entry is kept, the
  // node is not.
  const EntryInfo orphan = Entry(kGroup + 1, EntryInfo::kFlagMirrored, "o", "x");
  // Group 11 is mapped to master 8, but no node 8 is registered. The walk itself ends at depth 1
  // without needing that node, so only the final lookup fails, and the log names 8 and not the
  // group.
  mirrors_.groups[kGroup + 1] = OsdGroup{8, 4};
  fake_.AnswerLocate(kA2, {At(1, orphan)});
  // A node left over from earlier use, to show that the failed lookup empties the pointer.
  std::shared_ptr<Node> node = std::make_shared<Node>("stale", 5, 0);
  EntryInfo out;
  EXPECT_EQ(Ref("/x", false, node, &out), NimbErr::UknownNode);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(out.str(), orphan.str());
  EXPECT_TRUE(Logged("Unknown mds=8 path=/x"));

  // Without a root node nothing is sent.
  const size_t sent = fake_.LocateRequests().size();
  // Node 6 is not registered, so the walk fails before its first request and the count taken above
  // must not change.
  mds_.SetRootNodeID(6, true, false);
  Path path("/x");
  EXPECT_EQ(MetaTools::FindOwner(&mirrors_, &mds_, &path, 1, &out), NimbErr::UknownNode);
  EXPECT_TRUE(Logged("Failed to find root mds search=/x"));
  EXPECT_EQ(fake_.LocateRequests().size(), sent);
}

}  // namespace
