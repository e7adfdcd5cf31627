#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/rpc_test_util.h"
#include "foundation/many_write_many_read_queue.h"
#include "fsclient/dfs.h"
#include "fsclient/dfs_test_util.h"
#include "msgs/list_dir_from_offset_msg.h"

namespace {

using dfs_test::At;
using dfs_test::DFSTest;
using dfs_test::kA2;
using dfs_test::kA3;
using dfs_test::kGroup;
using dfs_test::kPageSize;
using Entry = MdsFake::DirEntry;
using Queue = ManyWriteManyReadQueue<std::string>;

constexpr uint8_t kDir = EntryInfo::kTypeDirectory;
constexpr uint8_t kFile = EntryInfo::kTypeRegularFile;

// Walk arguments for a directory already located on node 3.
DFS::ScanDirArgs Located(std::string path, std::string eid = "d") {
  DFS::ScanDirArgs args;
  args.path = std::move(path);
  args.located = true;
  args.owner_mds = 3;
  args.entry.owner_node_id = 3;
  args.entry.entry_id = std::move(eid);
  args.entry.entry_type = EntryInfo::kTypeDirectory;
  return args;
}

// Everything queued so far.
std::vector<std::string> Drain(Queue& q) { return q.Fetch(1 << 20); }

class DFSScanTest : public DFSTest {
 protected:
  // A callback that records the paths it is given and answers OK.
  std::function<NimbErr(std::string&)> Record() {
    return [this](std::string& path) {
      seen_.push_back(path);
      return NimbErr::OK;
    };
  }

  std::atomic<bool> running_{true};
  std::vector<std::string> seen_;
};

TEST_F(DFSScanTest, CheckPathIsEmptyAsksForOneEntry) {
  DFS::DirInfo dir;
  dir.owner_mds = kGroup;
  dir.entry.owner_node_id = kGroup;
  dir.entry.flags = EntryInfo::kFlagMirrored;
  dir.entry.entry_id = "d";
  struct Row {
    MdsFake::ListAnswer answer;
    bool empty;
  };
  const std::vector<Row> rows = {
      {{NimbErr::OK, 0, {}}, true},
      {{NimbErr::OK, 1, {Entry{"f"}}}, false},
      {{NimbErr::OK, 1, {Entry{"sub", kDir}}}, false},
      {{NimbErr::DontExist, 0, {}}, false},  // a failed listing is not empty
  };
  for (Row const& r : rows) {
    fake_.AnswerList(kA3, {r.answer});
    EXPECT_EQ(dfs_.CheckPathIsEmpty(dir), r.empty) << r.answer.entries.size();
  }
  auto reqs = fake_.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(reqs.size(), rows.size());
  for (auto const& q : reqs) {
    EXPECT_EQ(q.addr, kA3);  // the mirror group's master
    EXPECT_EQ(q.feature_flags, 0x2);
    EXPECT_EQ(q.msg->offset, 0);
    EXPECT_EQ(q.msg->max_count, 1u);
    EXPECT_TRUE(q.msg->flag);
    EXPECT_EQ(q.msg->value8, 0u);
    EXPECT_FALSE(q.msg->flag2);
    EXPECT_EQ(q.msg->own_entry_info.entry_id, "d");
  }

  // A stream closed without an answer is tried again.
  fake_.Inject(kA3, ListDirFromOffsetMsg::kType, WirePeer::Action::Close());
  fake_.AnswerList(kA3, {MdsFake::ListAnswer{}});
  EXPECT_TRUE(dfs_.CheckPathIsEmpty(dir));
  EXPECT_EQ(fake_.RequestsOf<ListDirFromOffsetMsg>().size(), rows.size() + 2);

  // No answer at all: not empty, and a stopping application sends nothing.
  env_.app().SelfTerminate();
  EXPECT_FALSE(dfs_.CheckPathIsEmpty(dir));
  env_.app().ResetSelfTerminate();
  EXPECT_EQ(fake_.RequestsOf<ListDirFromOffsetMsg>().size(), rows.size() + 2);
}

TEST_F(DFSScanTest, PagedListingQueuesOneBatchPerPage) {
  // Exactly one page of entries costs a second request, which lists none.
  DFS::ScanDirArgs args = Located("/d");
  args.list_option = 0x1ff;
  args.hot_size = 77;
  args.cold = 0x100000005;
  EXPECT_EQ(fake_.AnswerListing(
                kA3, {Entry{"a", kFile, 11, 21}, Entry{"b", kFile, 12, 22}, Entry{"c", 3, 13, 23}},
                kPageSize),
            2u);
  Queue files(100);
  std::list<uint64_t> v1, v2;
  uint64_t extra = 5;
  DFS::ScanDirOut out;
  out.files = &files;
  out.extra_count = &extra;
  out.entry_values_1 = &v1;
  out.entry_values_2 = &v2;
  ASSERT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::OK);

  auto reqs = fake_.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].msg->offset, 0);
  EXPECT_EQ(reqs[1].msg->offset, 3);
  for (auto const& q : reqs) {
    EXPECT_EQ(q.addr, kA3);
    EXPECT_EQ(q.feature_flags, 0x6);
    EXPECT_EQ(q.msg->max_count, kPageSize);
    EXPECT_TRUE(q.msg->flag);
    EXPECT_EQ(q.msg->value8, 0xffu);  // the low byte of the option
    EXPECT_FALSE(q.msg->flag2);
    EXPECT_EQ(q.msg->value64, 0u);
    EXPECT_EQ(q.msg->hot_size, 77);
    EXPECT_EQ(q.msg->cold, 5);  // the low 32 bits
    EXPECT_EQ(q.msg->own_entry_info.entry_id, "d");
  }
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/d/a", "/d/b", "/d/c"}));
  EXPECT_EQ(out.count, 3u);
  EXPECT_EQ(extra, 8u);
  EXPECT_EQ(v1, (std::list<uint64_t>{11, 12, 13}));
  EXPECT_EQ(v2, (std::list<uint64_t>{21, 22, 23}));
  EXPECT_EQ(args.offset, 3);
  EXPECT_TRUE(Logged("Start to list dir=/d offset=0"));
  EXPECT_TRUE(Logged("Scanned path=/d/c offset=3"));

  // Fewer entries than a page: one request; the walk continues from the
  // offset it is given.
  DFS::ScanDirArgs more = Located("/e");
  more.offset = 40;
  fake_.AnswerListing(kA3, {Entry{"x"}, Entry{"y"}}, kPageSize, 40);
  ASSERT_EQ(dfs_.ScanDir(more, out, running_, Record()), NimbErr::OK);
  reqs = fake_.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].msg->offset, 40);
  EXPECT_EQ(more.offset, 42);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/e/x", "/e/y"}));
  EXPECT_EQ(out.count, 5u);
}

TEST_F(DFSScanTest, CallbackAnswersAndEntryTypes) {
  DFS::ScanDirArgs args = Located("/d");
  // Seven entries: three pages. Types 0 and 8 are passed over.
  fake_.AnswerListing(kA3,
                      {Entry{"sub", kDir, 1, 1}, Entry{"zero", 0, 2, 2}, Entry{"eight", 8, 3, 3},
                       Entry{"ok", kFile, 4, 40}, Entry{"unclear", 3, 5, 50},
                       Entry{"ignored", 4, 6, 60}, Entry{"other", 7, 7, 70}},
                      kPageSize);
  // /d/sub is located from the root and is empty.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kDir)});
  fake_.AnswerListing(kA3, {}, kPageSize);

  const std::map<std::string, NimbErr> answers = {
      {"/d/ok", NimbErr::OK},
      {"/d/unclear", DFS::kScanStatusNotClear},
      {"/d/ignored", NimbErr::Ignore},
      {"/d/other", NimbErr::NotSupported},
  };
  auto on_file = [&](std::string& path) {
    seen_.push_back(path);
    return answers.at(path);
  };
  Queue files(100), dirs(100);
  std::list<uint64_t> v1, v2;
  DFS::ScanDirOut out;
  out.files = &files;
  out.dirs = &dirs;
  out.entry_values_1 = &v1;
  out.entry_values_2 = &v2;
  ASSERT_EQ(dfs_.ScanDir(args, out, running_, on_file), NimbErr::OK);

  EXPECT_EQ(seen_, (std::vector<std::string>{"/d/ok", "/d/unclear", "/d/ignored", "/d/other"}));
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/d/ok"}));
  EXPECT_EQ(out.count, 2u);  // the taken file and the unclear one
  // Values come with the taken file and with an answer of another kind.
  EXPECT_EQ(v1, (std::list<uint64_t>{4, 7}));
  EXPECT_EQ(v2, (std::list<uint64_t>{40, 70}));
  EXPECT_EQ(Drain(dirs), (std::vector<std::string>{"/d/sub"}));
  EXPECT_TRUE(Logged("Scanned fpath=/d/ignored is ignored"));
  EXPECT_TRUE(Logged("Scanned fpath=/d/unclear status not clear"));
  EXPECT_TRUE(Logged("Scanned fpath=/d/ok need to be uploaded"));
  EXPECT_EQ(Count("Scanned files count="), 2u);

  EXPECT_EQ(fake_.RequestsOf<ListDirFromOffsetMsg>().size(), 4u);
  ASSERT_EQ(fake_.LocateRequests().size(), 1u);
  EXPECT_EQ(fake_.LocateRequests()[0].path, "/d/sub");
  // The arguments describe the last directory listed.
  EXPECT_EQ(args.path, "/d/sub");
  EXPECT_EQ(args.entry.entry_id, "e2");
  EXPECT_TRUE(args.located);
}

TEST_F(DFSScanTest, LeafDirectoriesAndFailuresBelowTheTop) {
  DFS::ScanDirArgs args = Located("/d");
  args.queue_leaf_dirs = true;
  // /d: two subdirectories and a file (a full page, then an empty one).
  fake_.AnswerListing(kA3, {Entry{"a", kDir}, Entry{"b", kDir}, Entry{"f"}}, kPageSize);
  // /d/a cannot be listed; /d/b holds one file.
  fake_.AnswerLocate(kA2, {At(2, 3, 0, kDir), At(2, 3, 0, kDir)});
  fake_.AnswerList(kA3, {MdsFake::ListAnswer{NimbErr::DontExist, 0, {}}});
  fake_.AnswerListing(kA3, {Entry{"g"}}, kPageSize);

  Queue files(100), dirs(100);
  DFS::ScanDirOut out;
  out.files = &files;
  out.dirs = &dirs;
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::OK);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/d/f", "/d/b/g"}));
  // Only the directory with files and no subdirectory.
  EXPECT_EQ(Drain(dirs), (std::vector<std::string>{"/d/b"}));
  EXPECT_TRUE(Logged("Failed to send list msg owner_mds=3 err=DontExist"));
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(args.path, "/d/b");
}

TEST_F(DFSScanTest, StopRequestAndEmptyDirectory) {
  // Already asked to stop: one page is listed, nothing else happens.
  DFS::ScanDirArgs args = Located("/d");
  fake_.AnswerListing(kA3, {Entry{"sub", kDir}, Entry{"f"}}, kPageSize);
  Queue files(100), dirs(100);
  DFS::ScanDirOut out;
  out.files = &files;
  out.dirs = &dirs;
  running_ = false;
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::Interrupted);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(files.size(), 0u);
  EXPECT_EQ(dirs.size(), 0u);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(fake_.RequestsOf<ListDirFromOffsetMsg>().size(), 1u);
  EXPECT_TRUE(fake_.LocateRequests().empty());

  // A stop between pages: the first page's files were queued, the second
  // page's are not.
  running_ = true;
  DFS::ScanDirArgs two = Located("/t");
  fake_.AnswerListing(kA3, {Entry{"a"}, Entry{"b"}, Entry{"c"}, Entry{"d"}}, kPageSize);
  auto stop_at_third = [this](std::string& path) {
    seen_.push_back(path);
    if (seen_.size() == 3) running_ = false;
    return NimbErr::OK;
  };
  EXPECT_EQ(dfs_.ScanDir(two, out, running_, stop_at_third), NimbErr::Interrupted);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/t/a", "/t/b", "/t/c"}));
  EXPECT_EQ(two.offset, 4);

  // An empty directory: OK, the callback is not called.
  running_ = true;
  seen_.clear();
  DFS::ScanDirArgs empty = Located("/e");
  fake_.AnswerListing(kA3, {}, kPageSize);
  EXPECT_EQ(dfs_.ScanDir(empty, out, running_, Record()), NimbErr::OK);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(files.size(), 0u);
  EXPECT_EQ(Drain(dirs), std::vector<std::string>{});
}

TEST_F(DFSScanTest, FullFileQueue) {
  // With `cold` not all ones, a full file queue ends the directory after
  // its first page, without blocking: the batch and the subdirectory are
  // dropped.
  DFS::ScanDirArgs args = Located("/d");
  fake_.AnswerListing(kA3, {Entry{"f"}, Entry{"sub", kDir}}, kPageSize);
  Queue files(1);
  std::string busy = "busy";
  files.Add(busy);
  DFS::ScanDirOut out;
  out.files = &files;
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::OK);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(args.offset, 2);
  EXPECT_TRUE(fake_.LocateRequests().empty());
  EXPECT_EQ(fake_.RequestsOf<ListDirFromOffsetMsg>().size(), 1u);

  // With all bits set the walk waits for room instead.
  files.Add(busy);
  DFS::ScanDirArgs cold = Located("/c");
  cold.cold = ~uint64_t{0};
  fake_.AnswerListing(kA3, {Entry{"g"}}, kPageSize);
  NimbErr result = NimbErr::InternalError;
  std::thread walk = env_.Thread([&] { result = dfs_.ScanDir(cold, out, running_, Record()); });
  ASSERT_TRUE(fake_.peer().WaitForMessages(2));
  EXPECT_EQ(files.Fetch(1), (std::vector<std::string>{"busy"}));
  walk.join();
  EXPECT_EQ(result, NimbErr::OK);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/c/g"}));

  // So does a walk that asks to wait, whatever cold value it sends.
  files.Add(busy);
  DFS::ScanDirArgs waits = Located("/w");
  waits.cold = 0;
  waits.wait_when_full = true;
  fake_.AnswerListing(kA3, {Entry{"h"}}, kPageSize);
  result = NimbErr::InternalError;
  std::atomic<bool> done{false};
  std::thread wait = env_.Thread([&] {
    result = dfs_.ScanDir(waits, out, running_, Record());
    done = true;
  });
  ASSERT_TRUE(fake_.peer().WaitForMessages(3));
  // The page has been answered: the walk waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the walk left the full queue";
  EXPECT_EQ(files.Fetch(1), (std::vector<std::string>{"busy"}));
  wait.join();
  EXPECT_EQ(result, NimbErr::OK);
  EXPECT_EQ(Drain(files), (std::vector<std::string>{"/w/h"}));
  auto lists = fake_.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[2].msg->cold, 0);
}

TEST_F(DFSScanTest, LocatingTheDirectory) {
  // A missing directory: its error, the lookup's owner and entry copied.
  DFS::ScanDirArgs args;
  args.path = "/x";
  args.owner_mds = 9;
  fake_.AnswerLocate(kA2, {At(0, 2, 0, kDir, NimbErr::DontExist)});
  DFS::ScanDirOut out;
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::DontExist);
  EXPECT_TRUE(Logged("Failed to locate path=/x err=DontExist"));
  EXPECT_FALSE(args.located);
  EXPECT_EQ(args.owner_mds, 0u);
  EXPECT_EQ(Count("retried="), 0u);

  // Unreachable services: after the first lookup gave up, the walk looks
  // again, pausing 1 s, until 60 s have passed since then.
  fake_.peer().StopListening(kA2);
  args.path = "/y";
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::RpcSendFailed);
  EXPECT_EQ(Count("Failed to locate path=/y err=RpcSendFailed retried=1"), 1u);
  EXPECT_EQ(Count("retried=2"), 0u);  // one lookup takes 65 s of pauses
  EXPECT_EQ(Count("Failed to locate path=/y err=RpcSendFailed"), 2u);  // the retry, the end
  ASSERT_EQ(pauses_.size(), 31u);  // two lookups of 15 attempts, then 1 s
  EXPECT_EQ(pauses_.back(), 1u);
  EXPECT_TRUE(fake_.RequestsOf<ListDirFromOffsetMsg>().empty());

  // The services come back during the first lookup's last pause: the
  // retry finds the directory and the walk lists it.
  pauses_.clear();
  dfs_.pause = [this](uint32_t secs) {
    pauses_.push_back(secs);
    clock_ms_ += uint64_t{secs} * 1000;
    if (pauses_.size() == 15) fake_.peer().StartListening(kA2);
  };
  fake_.AnswerLocate(kA2, {At(1, kGroup, EntryInfo::kFlagMirrored, kDir)});
  fake_.AnswerListing(kA3, {Entry{"f"}}, kPageSize);
  args.path = "/z";
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::OK);
  EXPECT_EQ(Count("Failed to locate path=/z err=RpcSendFailed retried=1"), 1u);
  EXPECT_TRUE(args.located);
  EXPECT_EQ(args.owner_mds, kGroup);
  EXPECT_EQ(seen_, (std::vector<std::string>{"/z/f"}));
}

// The listing's receive time-outs, as the executor is asked for them.
TEST_F(DFSScanTest, ListingTimeouts) {
  ScriptedExecutor exec([](RpcStep const& step) {
    return new ListDirFromOffsetRespMsg(static_cast<NimbErr>(step.code));
  });
  ExecutorSwap swap(&exec);
  DFS::DirInfo dir;
  dir.owner_mds = 2;
  EXPECT_TRUE(dfs_.CheckPathIsEmpty(dir));
  EXPECT_EQ(exec.last_timeout.timeout_ms, 0);
  EXPECT_TRUE(exec.last_timeout.floored);
  EXPECT_FALSE(exec.last_timeout.exact);

  DFS::ScanDirArgs args = Located("/d");
  args.owner_mds = 2;
  DFS::ScanDirOut out;
  EXPECT_EQ(dfs_.ScanDir(args, out, running_, Record()), NimbErr::OK);
  EXPECT_EQ(exec.exchanges, 2);
  EXPECT_EQ(exec.last_resp_type, 2030u);
  EXPECT_EQ(exec.last_timeout.timeout_ms, 600000);
  EXPECT_FALSE(exec.last_timeout.floored);
  EXPECT_TRUE(exec.last_timeout.exact);
}

}  // namespace
