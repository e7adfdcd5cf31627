/*
 * Checks how the DFS client creates, caches and removes directories, and how it creates, unlinks
 * and operates on files, against a fake metadata service. A test queues the fake's answers, calls
 * dfs_, then compares the result with the requests the fake recorded. Path lookups are answered at
 * kA2 and the other requests at kA3. Answers are used up in the order they were queued, so a
 * script must follow the order of the calls, and recorded requests add up over a test, so later
 * counts include earlier steps.
 */
#include <gtest/gtest.h>

#include <latch>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/rpc.h"
#include "cluster/stripe_pattern.h"
#include "foundation/pthread.h"
#include "fsclient/dfs.h"
#include "fsclient/dfs_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/unlink_file_msg.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"

namespace {

using dfs_test::Answer;
using dfs_test::At;
using dfs_test::DFSTest;
using dfs_test::kA2;
using dfs_test::kA3;
using dfs_test::kGroup;
using MkDirAnswer = MdsFake::MkDirAnswer;
using EntryInfoAnswer = MdsFake::EntryInfoAnswer;

constexpr uint32_t kDirType = EntryInfo::kTypeDirectory;
constexpr uint32_t kFileType = EntryInfo::kTypeRegularFile;

// Builds an entry for a parent or for a creation answer. Owner 0 marks an answer whose owner must
// not turn up in the cached record.
EntryInfo Made(std::string eid, uint32_t type = kDirType, uint32_t owner = 3) {
  EntryInfo e;
  e.owner_node_id = owner;
  e.entry_id = std::move(eid);
  e.entry_type = type;
  return e;
}

// An application that reports project 5 over its inode quota and counts
// the questions; it shares the test application's transport settings.
class QuotaApp : public TestApp {
 public:
  explicit QuotaApp(TestApp& like) {
    config = like.config;
    msg_factory = like.msg_factory;
    local = like.local;
    local_nics = like.local_nics;
  }
  // Counts before deciding, so asked also shows the questions about projects within their quota
  // and lets a test prove that none was put for project 0.
  bool IsExceededInodeProjQuota(unsigned long project_id) override {
    ++asked;
    return project_id == 5;
  }
  int asked = 0;
};

// Adds scripted lookups and request counters to the shared fixture. parent_ is owned by mirror
// group kGroup, so requests sent to it must reach the group's master at kA3.
class DFSCreateTest : public DFSTest {
 protected:
  DFSCreateTest()
      : pattern_(std::make_shared<Raid0Pattern>(1 << 16, 0, 2, std::vector<uint16_t>{5, 6})) {
    parent_ = Made("parent", kDirType, kGroup);
    parent_.flags = EntryInfo::kFlagMirrored;
  }

  // Scripts the lookups and the entry request of a directory that exists at
  // depth 2 on node 3, with project `project_id`.
  void ScriptExisting(std::string const& eid, uint64_t project_id = 0) {
    // At names the entry after its depth, here e2, so the id is replaced to let a test tell which
    // directory a record describes.
    Answer found = At(2, 3, 0, kDirType);
    found.entry.entry_id = eid;
    fake_.AnswerLocate(kA2, {found});
    fake_.AnswerEntryInfo(kA3, {EntryInfoAnswer{NimbErr::OK, pattern_, project_id}});
  }
  void ScriptMissing() { fake_.AnswerLocate(kA2, {At(0, 2, 0, kDirType, NimbErr::DontExist)}); }

  size_t MkDirs() const { return fake_.RequestsOf<MkDirMsg>().size(); }
  size_t EntryInfos() const { return fake_.RequestsOf<GetEntryInfoMsg>().size(); }

  std::shared_ptr<StripePattern const> pattern_;
  EntryInfo parent_;
};

TEST_F(DFSCreateTest, CreateDirRequestAndAnswer) {
  // The parent is owned by mirror group 10: its master 3 is asked.
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::OK, Made("new")}});
  EntryInfo out;
  // Doubled and trailing slashes must not reach the name: /l//new/ is sent as new.
  EXPECT_EQ(dfs_.CreateDir(kGroup, &parent_, "/l//new/", out, 0, 0), NimbErr::OK);
  EXPECT_EQ(out.entry_id, "new");
  EXPECT_EQ(out.owner_node_id, 3u);

  // AlreadyExist still fills out, and the entry type in it lets the caller tell a directory made
  // by someone else from a file in the way. The CreateAndCacheDir tests below depend on the same
  // distinction.
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::AlreadyExist, Made("taken", kFileType)}});
  EXPECT_EQ(dfs_.CreateDir(kGroup, &parent_, "/l/f", out, 7, 3), NimbErr::AlreadyExist);
  EXPECT_EQ(out.entry_id, "taken");  // the entry that holds the name
  EXPECT_EQ(out.entry_type, kFileType);

  auto reqs = fake_.RequestsOf<MkDirMsg>();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto const& q : reqs) {
    EXPECT_EQ(q.addr, kA3);
    EXPECT_EQ(q.msg->uid, 0u);
    EXPECT_EQ(q.msg->gid, 0u);
    // Octal 040755 is the POSIX directory type bit 040000 plus permissions 0755; the umask of 0
    // leaves them unmasked.
    EXPECT_EQ(q.msg->mode, 040755);
    EXPECT_EQ(q.msg->umask, 0);
    EXPECT_EQ(q.msg->own_parent_info.entry_id, "parent");
    EXPECT_EQ(q.msg->audit.event_type, 5u);  // MKDIR
    EXPECT_FALSE(q.msg->audit.has_second_path);
  }
  EXPECT_EQ(reqs[0].feature_flags, 0x44);
  EXPECT_EQ(std::string(reqs[0].msg->name, reqs[0].msg->name_len), "new");
  EXPECT_TRUE(reqs[0].msg->own_ids.empty());
  EXPECT_EQ(reqs[0].msg->audit.path, "/l//new/");  // the path as given
  // The second call passes 7 and 3 where the first passes zeros, and its flags gain bit 0x100:
  // 0x44 + 0x100 = 0x144.
  EXPECT_EQ(reqs[1].feature_flags, 0x144);
  EXPECT_EQ(std::string(reqs[1].msg->name, reqs[1].msg->name_len), "f");
  EXPECT_EQ(reqs[1].msg->own_ids, std::vector<uint16_t>{7});
  EXPECT_EQ(reqs[1].msg->link_id, 3u);

  // No answer: `out` stays as it was.
  env_.app().SelfTerminate();
  // While the application is terminating the call ends in RpcSendFailed, and out must keep the
  // entry from the previous call. The state is reset at once so that it does not affect later
  // calls.
  EXPECT_EQ(dfs_.CreateDir(kGroup, &parent_, "/l/g", out, 0, 0), NimbErr::RpcSendFailed);
  env_.app().ResetSelfTerminate();
  EXPECT_EQ(out.entry_id, "taken");
  EXPECT_EQ(dfs_.CreateDir(kGroup, nullptr, "/l/g", out, 0, 0), NimbErr::InvalidArgument);
  EXPECT_EQ(MkDirs(), 2u);
}

TEST_F(DFSCreateTest, CreateFileRequest) {
  DFS::DirInfo dir;
  dir.owner_mds = 3;
  dir.entry = Made("d");
  // dir.pattern is a plain pointer to this local, so pattern has to stay alive for every
  // CreateFile call that uses dir.
  Raid0Pattern pattern(1 << 20);
  dir.pattern = &pattern;
  struct Row {
    bool async_load;
    bool preload;
    const char* path;
    NimbErr answer;
    uint16_t flags;
  };
  // The flags build up from 0x1: async_load adds 0x2, and preload together with a path adds 0xc,
  // giving 0xd, or 0xf with both. Preload and path vary together here, so the rows do not show
  // which of the two sets which bit. The answers differ too, to show that CreateFile returns the
  // service's error unchanged.
  const std::vector<Row> rows = {
      {false, false, "", NimbErr::OK, 0x1},
      {true, false, "", NimbErr::AlreadyExist, 0x3},
      {false, true, "/x/f", NimbErr::OK, 0xd},
      {true, true, "/x/f", NimbErr::NoSpaceLeft, 0xf},
  };
  for (Row const& r : rows) fake_.AnswerMkFile(kA3, {r.answer});
  for (Row const& r : rows) {
    EXPECT_EQ(dfs_.CreateFile(dir, "f", "dir/f", 4, 5000, "etag", r.async_load, r.preload, r.path),
              r.answer);
  }
  auto reqs = fake_.RequestsOf<MkFileWithPatternMsg>();
  ASSERT_EQ(reqs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto const& m = *reqs[i].msg;
    EXPECT_EQ(reqs[i].addr, kA3);
    EXPECT_EQ(reqs[i].feature_flags, rows[i].flags);
    EXPECT_EQ(std::string(m.name, m.name_len), "f");
    EXPECT_EQ(m.uid, 0u);
    EXPECT_EQ(m.gid, 0u);
    EXPECT_EQ(m.mode, 0100644);
    EXPECT_EQ(m.mask, 0);
    EXPECT_EQ(m.own_parent_info.entry_id, "d");
    ASSERT_NE(m.pattern, nullptr);
    EXPECT_EQ(m.pattern->chunk_size, 1u << 20);
    EXPECT_EQ(m.object_key, "dir/f");
    EXPECT_EQ(m.link_id, 4u);
    EXPECT_EQ(m.object_size, 5000);
    EXPECT_EQ(m.etag, "etag");
    EXPECT_EQ(m.text, rows[i].path);
  }
  // A record without a pattern cannot make a file.
  dir.pattern = nullptr;
  EXPECT_EQ(dfs_.CreateFile(dir, "g", "k", 4, 1, "e", false, false, ""), NimbErr::InvalidArgument);
  EXPECT_EQ(fake_.RequestsOf<MkFileWithPatternMsg>().size(), rows.size());
}

TEST_F(DFSCreateTest, CreateAndCacheAnExistingDirectory) {
  // Cold cache: one lookup and one entry request, no creation.
  ScriptExisting("old", 9);
  // The fourth argument lets the cache answer, the fifth is the project id and the last is the
  // link id sent with a creation. The parent is passed but not needed here, because the directory
  // is found.
  auto [err, rec] = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/old", true, 0, 0, 0);
  ASSERT_EQ(err, NimbErr::OK);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->entry.entry_id, "old");
  EXPECT_EQ(rec->owner_mds, 3u);
  EXPECT_EQ(rec->project_id, 9u);
  ASSERT_NE(rec->pattern, nullptr);
  EXPECT_NE(rec->pattern, pattern_.get());  // the record's own copy
  EXPECT_EQ(rec->pattern->chunk_size, 1u << 16);
  EXPECT_EQ(dfs_.SearchDirInfo("/l/old"), rec);
  EXPECT_EQ(MkDirs(), 0u);
  auto infos = fake_.RequestsOf<GetEntryInfoMsg>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].feature_flags, 0x2a);
  EXPECT_EQ(infos[0].msg->own_entry_info.entry_id, "old");
  EXPECT_TRUE(dfs_.lock_factory.locks.empty());  // the path's lock entry went

  // Warm cache: no request at all.
  const size_t sent = fake_.peer().Messages().size();
  auto again = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/old", true, 0, 0, 0);
  EXPECT_EQ(again.first, NimbErr::OK);
  EXPECT_EQ(again.second, rec);
  EXPECT_EQ(fake_.peer().Messages().size(), sent);

  // Without the cache the directory is looked up again and the record
  // replaced; the holder of the old one keeps it.
  ScriptExisting("old", 10);
  // Project 10 instead of 9 marks the new record. The old one must not be updated in place, since
  // its holder may still be using it: rec stays at 9 while the cache moves on to the new object.
  auto fresh = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/old", false, 0, 0, 0);
  ASSERT_EQ(fresh.first, NimbErr::OK);
  EXPECT_NE(fresh.second, rec);
  EXPECT_EQ(fresh.second->project_id, 10u);
  EXPECT_EQ(rec->project_id, 9u);
  EXPECT_EQ(dfs_.SearchDirInfo("/l/old"), fresh.second);
}

TEST_F(DFSCreateTest, CreateAndCacheAMissingDirectory) {
  // Missing: created in the parent, looked up again, cached.
  ScriptMissing();
  // The answer names owner 0, so the owner 3 expected in the record below can only have come from
  // the second lookup.
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::OK, Made("new", kDirType, 0)}});
  ScriptExisting("new");
  auto [err, rec] = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/new", true, 0, 0, 8);
  ASSERT_EQ(err, NimbErr::OK);
  EXPECT_EQ(rec->entry.entry_id, "new");
  EXPECT_EQ(rec->owner_mds, 3u);
  auto mkdirs = fake_.RequestsOf<MkDirMsg>();
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].addr, kA3);
  EXPECT_EQ(mkdirs[0].msg->link_id, 8u);
  EXPECT_EQ(fake_.LocateRequests().size(), 2u);

  // A directory that another client made first counts as made.
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::AlreadyExist, Made("theirs", kDirType, 0)}});
  ScriptExisting("theirs");
  auto theirs = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/theirs", true, 0, 0, 0);
  ASSERT_EQ(theirs.first, NimbErr::OK);
  EXPECT_EQ(theirs.second->entry.entry_id, "theirs");
  EXPECT_EQ(dfs_.DirCacheSize(), 2u);
  EXPECT_TRUE(dfs_.lock_factory.locks.empty());
}

TEST_F(DFSCreateTest, CreateAndCacheDirFailures) {
  // A name taken by a file, found by the lookup or by the creation:
  // AlreadyExist and nothing cached.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kFileType)});
  auto r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/f", true, 0, 0, 0);
  EXPECT_EQ(r.first, NimbErr::AlreadyExist);
  EXPECT_EQ(r.second, nullptr);
  ScriptMissing();
  // Only one lookup is scripted here: a file in the creation's answer settles the matter without
  // looking again.
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::AlreadyExist, Made("f", kFileType)}});
  r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/g", true, 0, 0, 0);
  EXPECT_EQ(r.first, NimbErr::AlreadyExist);
  EXPECT_EQ(r.second, nullptr);
  // Taken by a directory at the creation, by a file at the second lookup:
  // the name changed hands, and a file is never cached as a directory.
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::AlreadyExist, Made("h", kDirType, 0)}});
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kFileType)});
  r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/h", true, 0, 0, 0);
  EXPECT_EQ(r.first, NimbErr::AlreadyExist);
  EXPECT_EQ(r.second, nullptr);
  EXPECT_EQ(dfs_.SearchDirInfo("/l/h"), nullptr);
  EXPECT_EQ(dfs_.DirCacheSize(), 0u);
  // The type is checked before the entry request, so none of the three cases sent one.
  EXPECT_EQ(EntryInfos(), 0u);

  // Without a parent (none, or one without an owner) nothing is created.
  EntryInfo no_owner;
  for (EntryInfo const* parent : std::vector<EntryInfo const*>{nullptr, &no_owner}) {
    ScriptMissing();
    r = dfs_.CreateAndCacheDir(parent, kGroup, "/l/m", true, 0, 0, 0);
    EXPECT_EQ(r.first, NimbErr::DontExist);
    EXPECT_EQ(r.second, nullptr);
  }
  EXPECT_EQ(Count("Failed to locate dir=/l/m err=DontExist"), 2u);
  // Both creations date from the steps for /l/g and /l/h; the two passes without a usable parent
  // added none.
  EXPECT_EQ(MkDirs(), 2u);

  // The creation fails.
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::NoSpaceLeft, EntryInfo()}});
  r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/full", true, 0, 0, 0);
  EXPECT_EQ(r.first, NimbErr::NoSpaceLeft);
  EXPECT_TRUE(Logged("Failed to create dir=/l/full parent_mds=10"));

  // The entry request fails.
  Answer found = At(2, 3, 0, kDirType);
  fake_.AnswerLocate(kA2, {found});
  // The lookup succeeded, yet without an entry answer there is no pattern or project to store, so
  // no record may reach the cache.
  fake_.AnswerEntryInfo(kA3, {EntryInfoAnswer{NimbErr::DontExist, nullptr, 0}});
  r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/gone", true, 0, 0, 0);
  EXPECT_EQ(r.first, NimbErr::DontExist);
  EXPECT_TRUE(Logged("Failed to get ei path=/l/gone owner=3 err=DontExist"));
  EXPECT_EQ(dfs_.DirCacheSize(), 0u);
  EXPECT_TRUE(dfs_.lock_factory.locks.empty());
}

TEST_F(DFSCreateTest, ProjectOverItsInodeQuota) {
  // quota lives only in this test. It is made current for the calls, and the fixture's application
  // is put back at the end, while quota still exists.
  QuotaApp quota(env_.app());
  quota.MakeCurrent();
  ScriptMissing();
  auto r = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/q", true, 5, 0, 0);
  EXPECT_EQ(r.first, NimbErr::QuotaExceeded);
  EXPECT_EQ(r.second, nullptr);
  EXPECT_TRUE(Logged("Failed to create dir=/l/q parent_mds=10 project_id=5 err=QuotaExceeded"));
  EXPECT_EQ(MkDirs(), 0u);

  // Another project is created; without a project the quota is not asked.
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::OK, Made("p6", kDirType, 0)}});
  ScriptExisting("p6");
  EXPECT_EQ(dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/p6", true, 6, 0, 0).first, NimbErr::OK);
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::OK, Made("p0", kDirType, 0)}});
  ScriptExisting("p0");
  EXPECT_EQ(dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/p0", true, 0, 0, 0).first, NimbErr::OK);
  // One question for project 5 and one for project 6; project 0 adds none.
  EXPECT_EQ(quota.asked, 2);
  env_.app().MakeCurrent();
}

TEST_F(DFSCreateTest, TwoThreadsCreateOneDirectoryOnce) {
  // One creation is scripted; a second would find no answer.
  ScriptMissing();
  fake_.AnswerMkDir(kA3, {MkDirAnswer{NimbErr::OK, Made("race", kDirType, 0)}});
  ScriptExisting("race");
  std::latch start(2);
  // Each thread writes only its own slot and the slots are read after join, so they need no lock.
  std::pair<NimbErr, std::shared_ptr<DFS::DirInfo>> got[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(env_.Thread([&, i] {
      start.arrive_and_wait();
      got[i] = dfs_.CreateAndCacheDir(&parent_, kGroup, "/l/race", true, 0, 0, 0);
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0].first, NimbErr::OK);
  EXPECT_EQ(got[1].first, NimbErr::OK);
  ASSERT_NE(got[0].second, nullptr);
  EXPECT_EQ(got[0].second, got[1].second);
  EXPECT_EQ(MkDirs(), 1u);
  EXPECT_EQ(EntryInfos(), 1u);
  // Both lookups belong to the thread that created the directory, one before and one after the
  // creation. The other thread had to wait for it and take the record from the cache, otherwise
  // the counts would be higher.
  EXPECT_EQ(fake_.LocateRequests().size(), 2u);
  EXPECT_TRUE(dfs_.lock_factory.locks.empty());
}

TEST_F(DFSCreateTest, UnlinkDirUpwards) {
  // /l/a/b and /l/a are removed; /l is where it stops.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kDirType), At(1, 3, 0, kDirType)});
  fake_.AnswerRmDir(kA3, {NimbErr::OK, NimbErr::OK});
  EXPECT_EQ(dfs_.UnlinkDir("/l/", "/l/a/b"), NimbErr::OK);
  auto reqs = fake_.RequestsOf<RmDirMsg>();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].msg->name, "b");
  EXPECT_EQ(reqs[0].msg->own_parent_info.entry_id, "e2");
  EXPECT_EQ(reqs[1].msg->name, "a");
  EXPECT_EQ(reqs[1].msg->own_parent_info.entry_id, "e1");
  EXPECT_EQ(reqs[0].feature_flags, 0x20);
  EXPECT_EQ(fake_.LocateRequests()[0].path, "/l/a");
  EXPECT_EQ(fake_.LocateRequests()[1].path, "/l");
  EXPECT_TRUE(Logged("Deleted dir=/l/a/b"));
  EXPECT_TRUE(Logged("Deleted dir=/l/a"));

  // /l/a still holds a file: it stops there, logging only at DBG.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kDirType), At(1, 3, 0, kDirType)});
  // NotEmpty is an expected end of the walk upwards, yet it is returned, so a caller can see that
  // a directory was left.
  fake_.AnswerRmDir(kA3, {NimbErr::OK, NimbErr::NotEmpty});
  EXPECT_EQ(dfs_.UnlinkDir("/l", "/l/a/b"), NimbErr::NotEmpty);
  EXPECT_TRUE(Logged("Deleted dir=/l/a err=NotEmpty"));
  EXPECT_EQ(Count("Result has err=NotEmpty"), 0u);

  // What is gone already counts as removed.
  fake_.AnswerLocate(kA2, {At(0, 2, 0, kDirType, NimbErr::DontExist), At(1, 3, 0, kDirType)});
  // Only one removal is scripted for two levels. The lookup of /l/a fails, so b is taken as gone
  // without a request; then a is asked for and is missing too.
  fake_.AnswerRmDir(kA3, {NimbErr::DontExist});
  EXPECT_EQ(dfs_.UnlinkDir("/l", "/l/a/b"), NimbErr::OK);
  EXPECT_EQ(fake_.RequestsOf<RmDirMsg>().back().msg->name, "a");
  EXPECT_EQ(Count("Result has err=DontExist"), 0u);

  // Repeated and trailing slashes in either path: the same two removals,
  // never one with an empty name, and nothing at or above /l.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kDirType), At(1, 3, 0, kDirType)});
  fake_.AnswerRmDir(kA3, {NimbErr::OK, NimbErr::OK});
  // Five removals were sent so far (2 + 2 + 1), so the new ones are found at positions 5 and 6.
  const size_t before = fake_.RequestsOf<RmDirMsg>().size();
  EXPECT_EQ(dfs_.UnlinkDir("/l//", "/l//a//b/"), NimbErr::OK);
  auto slashed = fake_.RequestsOf<RmDirMsg>();
  ASSERT_EQ(slashed.size(), before + 2);
  EXPECT_EQ(slashed[before].msg->name, "b");
  EXPECT_EQ(slashed[before + 1].msg->name, "a");
  EXPECT_EQ(slashed[before + 1].msg->own_parent_info.entry_id, "e1");

  // Nothing to do: a relative name of one component, a top-level directory,
  // the stop directory itself in any spelling, a path outside it.
  const size_t sent = fake_.peer().Messages().size();
  // /lx/a/b begins with the same characters as /l but is not below it; a plain prefix comparison
  // would start removing directories there.
  for (const char* path : {"a", "/top", "/l", "", "/l/", "//l", "/lx/a/b", "/m/a/b"}) {
    EXPECT_EQ(dfs_.UnlinkDir("/l", path), NimbErr::OK) << path;
  }
  EXPECT_EQ(fake_.peer().Messages().size(), sent);
}

TEST(DFSIsBelow, OnAComponentBoundaryOfTheNormalisedPaths) {
  struct Row {
    const char* dir;
    const char* path;
    bool below;
  };
  // The relation is strict and compares whole components: /l is not below itself, a trailing slash
  // changes nothing, and /lx/a is outside /l.
  for (Row const& row :
       {Row{"/l", "/l/a", true}, Row{"/l/", "/l//a/", true}, Row{"/l//", "/l/a/b", true},
        Row{"/l", "/l", false}, Row{"/l", "/l/", false}, Row{"/l", "/lx/a", false},
        Row{"/l", "/", false}, Row{"/l/a", "/l", false}, Row{"/l", "", false}}) {
    EXPECT_EQ(DFS::IsBelow(row.dir, row.path), row.below) << row.dir << " " << row.path;
  }
}

TEST_F(DFSCreateTest, UnlinkFileAndFileOperations) {
  // Each call looks up the parent /d anew, so every operation that should get past the lookup
  // needs its own answer.
  auto dir = [this] { fake_.AnswerLocate(kA2, {At(1, 3, 0, kDirType)}); };
  dir();
  fake_.AnswerUnlink(kA3, {NimbErr::OK});
  EXPECT_EQ(dfs_.UnlinkFile("/d/f", false), NimbErr::OK);
  dir();
  fake_.AnswerUnlink(kA3, {NimbErr::DontExist});
  EXPECT_EQ(dfs_.UnlinkFile("/d/g", true), NimbErr::OK);  // gone already
  dir();
  fake_.AnswerUnlink(kA3, {NimbErr::InUse});
  EXPECT_EQ(dfs_.UnlinkFile("/d/h", false), NimbErr::InUse);
  auto unlinks = fake_.RequestsOf<UnlinkFileMsg>();
  ASSERT_EQ(unlinks.size(), 3u);
  EXPECT_EQ(unlinks[0].feature_flags, 0x18);
  EXPECT_EQ(unlinks[0].msg->name, "f");
  EXPECT_EQ(unlinks[0].msg->own_parent_info.entry_id, "e1");
  // Passing true as the second argument adds bit 0x1: 0x18 becomes 0x19.
  EXPECT_EQ(unlinks[1].feature_flags, 0x19);
  EXPECT_EQ(unlinks[1].msg->audit.event_type, 9u);  // UNLINK
  EXPECT_EQ(unlinks[1].msg->audit.path, "/d/g");
  EXPECT_EQ(Count("Result has err=DontExist"), 0u);
  EXPECT_EQ(fake_.LocateRequests()[0].path, "/d");

  // A missing directory is the lookup's error.
  fake_.AnswerLocate(kA2, {At(0, 2, 0, kDirType, NimbErr::DontExist)});
  // DontExist counts as success only when the file is missing; here the parent directory is, and
  // the error is passed on with no unlink sent.
  EXPECT_EQ(dfs_.UnlinkFile("/x/f", false), NimbErr::DontExist);
  EXPECT_EQ(fake_.RequestsOf<UnlinkFileMsg>().size(), 3u);

  // Dropping the local data: a missing file is done; checking a file's use
  // returns what the service says.
  using FileOpResp = s3link::BucketLinkFileOpRespMsg;
  auto answer = [this](NimbErr r) {
    fake_.peer().ScriptOn(kA3, s3link::BucketLinkFileOpMsg::kType,
                          {WirePeer::Action::Reply(FileOpResp(r))});
  };
  dir();
  answer(NimbErr::DontExist);
  EXPECT_EQ(dfs_.DropFileData("/d/f"), NimbErr::OK);
  EXPECT_TRUE(Logged("Droped clean data of file /d/f"));
  dir();
  answer(NimbErr::InUse);
  EXPECT_EQ(dfs_.DropFileData("/d/f"), NimbErr::InUse);
  dir();
  answer(NimbErr::DontExist);
  // The same DontExist that DropFileData turned into OK comes back unchanged here.
  EXPECT_EQ(dfs_.CheckFileUnused("/d/f"), NimbErr::DontExist);
  dir();
  answer(NimbErr::OK);
  EXPECT_EQ(dfs_.CheckFileUnused("/d/f"), NimbErr::OK);
  auto ops = fake_.RequestsOf<s3link::BucketLinkFileOpMsg>();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].msg->op, 1u);
  EXPECT_EQ(ops[2].msg->op, 2u);
  EXPECT_EQ(ops[3].msg->file_name, "f");
  EXPECT_EQ(ops[3].msg->own_parent_info.entry_id, "e1");
  EXPECT_EQ(ops[3].feature_flags, 0);
}

// The fake's link-record pages, read over the wire.
TEST_F(DFSCreateTest, FakeListsLinkRecordsInPages) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back("k" + std::to_string(i));
  EXPECT_EQ(fake_.AnswerLinkKvListing(kA3, keys, 2), 3u);  // 2, 2, then none
  ClusterMap map = Map();
  LinkKvMsg req;
  req.op = LinkKvMsg::kOpList;
  req.size = 2;
  std::vector<std::list<std::string>> pages;
  std::vector<std::string> last;
  for (int i = 0; i < 3; ++i) {
    RPC<LinkKvRespMsg> rpc(map, LinkKvRespMsg::kType);
    ASSERT_EQ(rpc.SendWithRetry(req, false, kGroup, true), NimbErr::OK);
    pages.push_back(rpc.resp->entries);
    last.push_back(rpc.resp->last_key);
    // The last key of a page is where the next request starts. After k3 the page is empty and the
    // key stays k3, so a reader has to stop on the empty page.
    req.key = rpc.resp->last_key;
  }
  EXPECT_EQ(pages, (std::vector<std::list<std::string>>{{"k0", "k1"}, {"k2", "k3"}, {}}));
  EXPECT_EQ(last, (std::vector<std::string>{"k1", "k3", "k3"}));
  auto reqs = fake_.RequestsOf<LinkKvMsg>();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].msg->key, "k1");

  // An error page.
  fake_.AnswerLinkKv(kA3, {MdsFake::LinkKvAnswer{NimbErr::NotSupported, {}, ""}});
  RPC<LinkKvRespMsg> rpc(map, LinkKvRespMsg::kType);
  EXPECT_EQ(rpc.SendWithRetry(req, false, kGroup, true), NimbErr::NotSupported);
}

}  // namespace
