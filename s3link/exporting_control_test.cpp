// The export run against moto, with the storage fake uploading the chunks'
// parts, a metadata fake that serves a small namespace through responders
// (lookups, entry information, listings, file operations, link keys,
// removals) and the management fake keeping the link record: a tree
// exported end to end and read back with awscli, the removal phase, the
// export scope None, the link-key scan and its paging, the bounded repeats
// of failing link-key requests, the administrator's single-file export and
// the deleter's directory rules.
#include "s3link/exporting_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "config/config_test_util.h"
#include "foundation/named_exception.h"
#include "foundation/pthread.h"
#include "fsclient/mds_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/unlink_file_msg.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/export_run_test_util.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/worker_control.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"
#include "testing/s3/aws_cli.h"
#include "tiering/s3/s3_client_test_util.h"

namespace {

using chunk_test::Pattern;
using s3link::BucketLink;
using s3link::BucketLinkExportHint;
using s3link::BucketLinkState;
using s3link::ExportScope;
namespace exporting = s3link::exporting;

constexpr char kRootAddr[] = "127.0.0.12";
constexpr char kKvAddr[] = "127.0.0.13";
constexpr uint16_t kGroup = 10;  // the metadata mirror group, master node 3
constexpr uint32_t kListPage = 4;
constexpr uint32_t kSymlink = 3;
using export_run_test::kDir;
using export_run_test::kLinkId;
using export_run_test::Namespace;

class ExportRunTest : public chunk_test::LinkOpsTest {
 protected:
  void SetUp() override {
    mds_test::BuildMdsCluster(mds_nodes_, mirrors_, mds_.port(), kGroup,
                              {{2, kRootAddr}, {3, kKvAddr}});
    cluster_.map.app = &env_.app();
    cluster_.map.mds_groups = &mirrors_;
    cluster_.map.mds_nodes = &mds_nodes_;
    dfs_ = std::make_shared<DFS>(cluster_.map, 16, 4, kListPage);
    dfs_->pause = [](uint32_t) {};
    LinkOpsTest::SetUp();
    if (HasFatalFailure()) return;
    // Each run makes its own worker pool.
    ops_->worker_control->StopWorkers();
    ops_->worker_control.reset();
    ops_->export_pause = [this](uint32_t ms) {
      std::lock_guard<std::mutex> lock(pause_mu_);
      pauses_.push_back(ms);
    };
    ops_->report_interval = 1;
    master_ =
        std::make_shared<Node>("mgr1", 1, 0, mgmt_.port(), pool_test::Nics({"127.0.0.1"}), nullptr);
    master_->type = NodeType::mgr;
    env_.app().master_mgmt = [this](int) { return master_; };
    ns_.Serve(mds_);

    link_.threads = 2;
    link_.state.code = BucketLinkState::New;
    link_.export_cfg.scope = ExportScope::All;
    link_.export_removal = false;
    records_.Put(link_);
  }
  // The runs stop their own workers.
  void TearDown() override {}

  NimbErr Run(BucketLinkExportHint const& hint = {}) {
    records_.Put(link_);
    return ops_->ExportLink(link_, hint, false);
  }

  // A file of `size` bytes whose chunks hold `data`.
  void AddFile(std::string const& path, std::string const& data, Namespace::Entry e = {}) {
    e.size = static_cast<int64_t>(data.size());
    ns_.Add(path, e);
    cluster_.fake.SetFileData(path, data);
  }

  std::string ReadBack(std::string const& key) {
    AwsCli cli(moto_->endpoint());
    std::string out;
    const std::string local = dir_.Path("cli-" + std::to_string(++reads_));
    EXPECT_EQ(cli.Run({"s3", "cp", "s3://bkt/" + key, local}, &out), 0) << out;
    return config_test::ReadFile(local);
  }
  bool ObjectExists(std::string const& key) {
    AwsCli cli(moto_->endpoint());
    std::string out;
    return cli.Run({"s3api", "head-object", "--bucket", "bkt", "--key", key}, &out) == 0;
  }
  // The link-key requests received since the last call.
  struct KvRequest {
    uint32_t op;
    int32_t size;
    std::string key;
    std::string prefix;
  };
  std::vector<KvRequest> KvRequests() {
    std::vector<KvRequest> out;
    for (auto const& r : mds_.RequestsOf<LinkKvMsg>()) {
      out.push_back(KvRequest{r.msg->op, r.msg->size, r.msg->key, r.msg->prefix});
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(kv_seen_));
    kv_seen_ += out.size();
    return out;
  }
  std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(pause_mu_);
    return pauses_;
  }

  MdsFake mds_{{kRootAddr, kKvAddr}};
  NodeStoreServers mds_nodes_{NodeType::mds};
  MirrorMapper mirrors_;
  MgmtFake mgmt_;
  LinkRecordsFake records_{mgmt_};
  std::shared_ptr<Node> master_;
  std::shared_ptr<StripePattern const> pattern_{
      Pattern(StripePatternType::Raid0, kPart, {101, 102, 103, 104})};
  Namespace ns_{pattern_};
  config_test::TempDir dir_;
  int reads_ = 0;
  size_t kv_seen_ = 0;
  std::mutex pause_mu_;
  std::vector<uint32_t> pauses_;
};

TEST_F(ExportRunTest, ExportsATreeAndReadsItBack) {
  const std::string small = s3_test::Payload(1000, 1);
  const std::string large = s3_test::Payload(kPart + 7, 2);
  ns_.Add("/l/a", {kDir});
  ns_.Add("/l/a/b", {kDir});
  AddFile("/l/empty", "");
  AddFile("/l/a/small", small);
  AddFile("/l/a/b/large", large);
  ns_.Add("/l/a/sym", {kSymlink});
  AddFile("/l/busy", "in use", {.in_use = true});
  AddFile("/l/foreign", "another link", {.link = 99});

  ASSERT_EQ(Run(), NimbErr::OK) << moto_->LogTail();

  EXPECT_EQ(ReadBack("empty"), "");
  EXPECT_TRUE(ReadBack("a/small") == small);
  EXPECT_TRUE(ReadBack("a/b/large") == large);
  EXPECT_FALSE(ObjectExists("busy"));
  EXPECT_FALSE(ObjectExists("foreign"));
  EXPECT_FALSE(ObjectExists("a/sym"));

  // The symbolic link is counted and skipped; the file in use and the file
  // of another link failed.
  EXPECT_EQ(link_.state.code, BucketLinkState::Exported);
  EXPECT_EQ(link_.history.state.code, BucketLinkState::Exported);
  EXPECT_NE(link_.history.end_time, "--");
  EXPECT_EQ(link_.export_total, 6u);
  EXPECT_EQ(link_.history.total, 6u);
  EXPECT_EQ(link_.history.skipped, 1u);
  EXPECT_EQ(link_.export_done, 5u);
  EXPECT_EQ(link_.history.data_succeeded, 3u);
  EXPECT_EQ(link_.history.data_failed, 2u);
  EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::Exported);

  // Each exported file is recorded in the object-store layer, with its path
  // and without a link key; nothing is dropped locally.
  auto recs = ns_.s3_records();
  ASSERT_EQ(recs.size(), 3u);
  for (std::string p : {"/l/empty", "/l/a/small", "/l/a/b/large"}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(recs.count(p), 1u);
    EXPECT_EQ(recs[p].layer, 2);
    EXPECT_EQ(recs[p].features, SetFileS3InfoMsg::kFeaturePath);
    EXPECT_EQ(recs[p].key, "");
  }
  EXPECT_FALSE(recs["/l/a/b/large"].etag.empty());
  // The exported chunks no longer need an upload.
  size_t dont_upload = 0;
  for (auto const& r : cluster_.fake.ChunkRequests()) {
    if (r.op == StorageFake::kSetDontUpload) ++dont_upload;
  }
  EXPECT_GT(dont_upload, 0u);
  // The walk never drops a page at a full queue, and sends the cold value
  // 0 that the metadata service filters with.
  auto lists = mds_.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_FALSE(lists.empty());
  for (auto const& r : lists) EXPECT_EQ(r.msg->cold, 0);
  EXPECT_TRUE(ns_.dropped().empty());
  EXPECT_TRUE(ns_.Has("/l/a/b/large"));

  // The file of another link is refused as such.
  exporting::PathQueue files(1);
  exporting::FilePutter putter(0, ops_.get(), &link_, BucketLinkExportHint{}, &files, dfs_);
  std::string etag;
  std::string key;
  DFS::FileInfo info;
  EXPECT_EQ(putter.ExportOne("/l/foreign", etag, key, info), NimbErr::NotSupported);
}

TEST_F(ExportRunTest, RemovalUnlinksExportedFilesUpToTheLinkDir) {
  struct Case {
    uint8_t mode;
    bool removed;
  };
  for (Case c : {Case{2, true}, Case{1, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ns_.Add("/l/a", {kDir});
    AddFile("/l/a/b.txt", s3_test::Payload(100, 3));
    AddFile("/l/c", s3_test::Payload(10, 4));
    link_.export_removal = true;
    link_.export_removal_mode = c.mode;
    link_.state.code = BucketLinkState::New;

    ASSERT_EQ(Run(), NimbErr::OK);
    EXPECT_EQ(link_.history.data_succeeded, 2u);
    EXPECT_TRUE(ReadBack("a/b.txt") == s3_test::Payload(100, 3));
    EXPECT_EQ(ns_.Has("/l/a/b.txt"), !c.removed);
    EXPECT_EQ(ns_.Has("/l/a"), !c.removed);
    EXPECT_EQ(ns_.Has("/l/c"), !c.removed);
    EXPECT_TRUE(ns_.Has("/l")) << "the linked directory stays";

    const std::string run = "3:" + link_.history.start_time + ":";
    auto reqs = KvRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().op, LinkKvMsg::kOpDelete);
    EXPECT_EQ(reqs.front().prefix, "3:");
    auto recs = ns_.s3_records();
    if (c.removed) {
      EXPECT_EQ(recs["/l/a/b.txt"].key, run + "/l/a/b.txt#/l/a#b.txt");
      EXPECT_EQ(recs["/l/a/b.txt"].features,
                SetFileS3InfoMsg::kFeaturePath | SetFileS3InfoMsg::kFeatureKey);
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].op, LinkKvMsg::kOpList);
      EXPECT_EQ(reqs[1].prefix, run);
      EXPECT_EQ(reqs[1].size, 1000);
      EXPECT_EQ(reqs[2].op, LinkKvMsg::kOpDelete);
      EXPECT_EQ(reqs[2].prefix, run);
      EXPECT_TRUE(ns_.kv().empty());
    } else {
      // No scan, no key.
      EXPECT_EQ(reqs.size(), 1u);
      EXPECT_EQ(recs["/l/a/b.txt"].key, "");
    }
  }
}

TEST_F(ExportRunTest, RemovalOfTwoFilesOfOneDirectoryNeedsNoRepeat) {
  ns_.Add("/l/two", {kDir});
  AddFile("/l/two/x", s3_test::Payload(30, 7));
  AddFile("/l/two/y", s3_test::Payload(40, 8));
  link_.export_removal = true;
  link_.export_removal_mode = 2;
  link_.threads = 1;  // one deleter: the first file's directory still holds the second

  ASSERT_EQ(Run(), NimbErr::OK);
  EXPECT_EQ(link_.history.data_succeeded, 2u);
  EXPECT_FALSE(ns_.Has("/l/two/x"));
  EXPECT_FALSE(ns_.Has("/l/two/y"));
  EXPECT_FALSE(ns_.Has("/l/two"));
  EXPECT_TRUE(ns_.Has("/l"));
  // The directory that is not empty yet ends the first file's removal: one
  // removal of the file's own name and one of the directory per file.
  EXPECT_EQ(mds_.RequestsOf<RmDirMsg>().size(), 4u);
  EXPECT_TRUE(Pauses().empty());
  EXPECT_TRUE(env_.log.LinesWith("Delete failed").empty());
  EXPECT_TRUE(env_.log.LinesWith("Stop retry to delete").empty());
}

TEST_F(ExportRunTest, AFailingCleanUpIsRepeatedThenTheFileFails) {
  // The walk and the export read the file's information; the clean-up's
  // reads fail.
  AddFile("/l/f", s3_test::Payload(50, 5), {.info_answers = 2});
  link_.threads = 1;
  ASSERT_EQ(Run(), NimbErr::OK);
  EXPECT_TRUE(ReadBack("f") == s3_test::Payload(50, 5));
  EXPECT_EQ(link_.history.data_failed, 1u);
  EXPECT_EQ(link_.history.data_succeeded, 0u);
  EXPECT_EQ(link_.export_done, 1u);
  // Not recorded in the object-store layer, nothing dropped.
  EXPECT_TRUE(ns_.s3_records().empty());
  EXPECT_TRUE(ns_.dropped().empty());
  std::vector<uint32_t> want;
  for (uint32_t j = 0; j < 16; ++j) want.push_back(std::min(j, 10u) * 1000);
  EXPECT_EQ(Pauses(), want);
}

TEST_F(ExportRunTest, ACleanUpAnsweringDontExistFailsTheFileUnrecorded) {
  AddFile("/l/clean_gone", s3_test::Payload(30, 9));
  AddFile("/l/clean_ok", s3_test::Payload(30, 10));
  // With removal on, a recorded file would carry a link key and be removed.
  link_.export_removal = true;
  link_.export_removal_mode = 2;
  link_.threads = 1;  // the files are exported in listing order
  // The storage service answers the first file's clean-up as for a chunk
  // it does not hold; the file itself is still there.
  StorageFake::ChunkAnswer gone;
  gone.err = NimbErr::DontExist;
  cluster_.fake.AnswerChunkOpsOf(StorageFake::kSetDontUpload, {gone});

  ASSERT_EQ(Run(), NimbErr::OK);
  EXPECT_TRUE(ReadBack("clean_gone") == s3_test::Payload(30, 9));
  EXPECT_EQ(link_.export_done, 2u);
  EXPECT_EQ(link_.history.data_failed, 1u);
  EXPECT_EQ(link_.history.data_succeeded, 1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to CleanOne fpath=/l/clean_gone err=DontExist").size(), 1u);
  // The clean-up is not repeated.
  EXPECT_TRUE(Pauses().empty());
  EXPECT_TRUE(env_.log.LinesWith("Delete failed f=/l/clean_gone").empty());
  // Neither an object-layer record nor a link key: the removal phase
  // leaves the file alone.
  auto recs = ns_.s3_records();
  EXPECT_EQ(recs.count("/l/clean_gone"), 0u);
  ASSERT_EQ(recs.count("/l/clean_ok"), 1u);
  EXPECT_FALSE(recs["/l/clean_ok"].key.empty());
  EXPECT_TRUE(ns_.Has("/l/clean_gone"));
  EXPECT_FALSE(ns_.Has("/l/clean_ok"));
}

TEST_F(ExportRunTest, AStoppedRunEndsExportFailed) {
  // A key no other test of the suite writes: the suite shares its bucket.
  AddFile("/l/stopped", "data");
  ops_->SetStopRunning();
  EXPECT_EQ(Run(), NimbErr::Interrupted);
  EXPECT_EQ(link_.state.code, BucketLinkState::ExportFailed);
  EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::ExportFailed);
  EXPECT_FALSE(ObjectExists("stopped"));
  EXPECT_TRUE(ns_.s3_records().empty());
}

TEST_F(ExportRunTest, ScopeNoneEndsExportedWithTotalZero) {
  AddFile("/l/f", "data");
  link_.export_cfg.scope = ExportScope::None;
  link_.export_total = 7;
  link_.export_done = 5;
  ASSERT_EQ(Run(), NimbErr::OK);
  EXPECT_EQ(link_.state.code, BucketLinkState::Exported);
  EXPECT_EQ(link_.export_total, 0u);
  EXPECT_EQ(link_.export_done, 0u);
  EXPECT_EQ(link_.history.total, 0u);
  EXPECT_TRUE(mds_.RequestsOf<ListDirFromOffsetMsg>().empty());
  EXPECT_TRUE(ns_.s3_records().empty());
}

TEST_F(ExportRunTest, RefusedStatesAndMissingBucketChangeNothing) {
  struct Case {
    uint8_t state;
    uint32_t bucket;
    NimbErr want;
  };
  for (Case c : {Case{BucketLinkState::Deleting, 1, NimbErr::NotSupported},
                 Case{BucketLinkState::New, 42, NimbErr::InternalError}}) {
    link_.state.code = c.state;
    link_.export_cfg.bucket_id = c.bucket;
    EXPECT_EQ(Run(), c.want);
    EXPECT_EQ(link_.state.code, c.state);
  }
  EXPECT_TRUE(mds_.peer().Messages().empty());
}

TEST_F(ExportRunTest, TheScanAsksAgainAfterAFullPage) {
  struct Case {
    std::vector<size_t> pages;  // entries of each page
    size_t requests;
  };
  const std::vector<Case> cases{{{1000, 1000, 3}, 3}, {{0}, 1}, {{999}, 1}};
  link_.history.start_time = "2024-05-06 07:08:09";
  link_.id = 12;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.pages.front());
    size_t total = 0;
    std::vector<MdsFake::LinkKvAnswer> answers;
    for (size_t n : c.pages) {
      MdsFake::LinkKvAnswer a;
      for (size_t i = 0; i < n; ++i) a.entries.push_back("/l/f" + std::to_string(total + i));
      total += n;
      a.last_key = "k" + std::to_string(total);
      answers.push_back(a);
    }
    mds_.AnswerLinkKv(kKvAddr, answers);
    exporting::PathQueue queue(100000);
    exporting::DbScaner scaner(ops_.get(), &link_, &queue, kGroup);
    scaner.Start();
    scaner.Join();
    EXPECT_EQ(queue.size(), total);
    EXPECT_EQ(queue.nr_writers.load(), 0);
    auto reqs = KvRequests();
    ASSERT_EQ(reqs.size(), c.requests);
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].prefix, "12:2024-05-06 07:08:09:");
      EXPECT_EQ(reqs[i].key, i == 0 ? "" : answers[i - 1].last_key);
    }
  }
  EXPECT_EQ(link_.export_err, 0u);
}

TEST_F(ExportRunTest, FailingLinkKeyRequestsAreRepeatedWithAPauseAndABound) {
  ops_->link_kv_attempts = 3;
  ops_->link_kv_pause_ms = 250;
  MdsFake::LinkKvAnswer failed;
  failed.result = NimbErr::IoError;
  mds_.AnswerLinkKv(kKvAddr, {failed, failed, failed, failed, failed, failed});

  exporting::PathQueue queue(10);
  exporting::DbScaner scaner(ops_.get(), &link_, &queue, kGroup);
  scaner.Start();
  scaner.Join();
  EXPECT_EQ(KvRequests().size(), 3u);
  EXPECT_EQ(link_.export_err, static_cast<uint32_t>(NimbErr::IoError));
  EXPECT_EQ(Pauses(), (std::vector<uint32_t>{250, 250}));
  EXPECT_EQ(queue.nr_writers.load(), 0) << "the scan ended its writing";

  link_.export_err = 0;
  ASSERT_EQ(ops_->CreateWorkerList(1), NimbErr::OK);
  exporting::Control control(ops_.get(), &link_, BucketLinkExportHint{}, 1);
  EXPECT_EQ(control.DropKv(true), NimbErr::IoError);
  EXPECT_EQ(KvRequests().size(), 3u);
  EXPECT_EQ(link_.export_err, static_cast<uint32_t>(NimbErr::IoError));
  // The next run request goes through.
  EXPECT_EQ(control.DropKv(false), NimbErr::OK);
}

TEST_F(ExportRunTest, AFailingKeyDropFailsTheRun) {
  ops_->link_kv_attempts = 2;
  MdsFake::LinkKvAnswer failed;
  failed.result = NimbErr::IoError;
  mds_.AnswerLinkKv(kKvAddr, {failed, failed});
  AddFile("/l/f", "data");
  EXPECT_EQ(Run(), NimbErr::IoError);
  EXPECT_EQ(link_.state.code, BucketLinkState::ExportFailed);
  EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::ExportFailed);
}

TEST_F(ExportRunTest, TheRunsAfterAFailedOneStartWithoutItsError) {
  // One link object: a run that fails, then an administrator's single-file
  // export and a whole run, which answer for themselves.
  ops_->link_kv_attempts = 2;
  MdsFake::LinkKvAnswer failed;
  failed.result = NimbErr::IoError;
  mds_.AnswerLinkKv(kKvAddr, {failed, failed});
  const std::string data = s3_test::Payload(3000, 21);
  AddFile("/l/after_failed", data);
  ASSERT_EQ(Run(), NimbErr::IoError);
  ASSERT_EQ(link_.state.code, BucketLinkState::ExportFailed);

  AddFile("/l/after_failed_one", "local data", {.on_s3 = true});
  s3link::BucketLinkAdminOp op;
  op.sub = s3link::BucketLinkOp::ExportFile;
  op.files = {"/l/after_failed_one"};
  EXPECT_EQ(ops_->AdminLink(link_, op), NimbErr::OK);
  EXPECT_EQ(ns_.dropped().count("/l/after_failed_one"), 1u);
  EXPECT_EQ(link_.state.code, BucketLinkState::ExportFailed) << "a single file changes no state";

  ASSERT_EQ(Run(), NimbErr::OK) << moto_->LogTail();
  EXPECT_EQ(link_.export_err, 0u);
  EXPECT_EQ(link_.state.code, BucketLinkState::Exported);
  EXPECT_EQ(link_.history.state.code, BucketLinkState::Exported);
  EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::Exported);
  EXPECT_TRUE(ReadBack("after_failed") == data);
}

TEST_F(ExportRunTest, TheRunAfterOneThatFailedBeforeCountingStartsWithoutItsError) {
  // One link object: a run that fails on its first link-key request and
  // walks nothing leaves its error but no count; then a clean run.
  ops_->link_kv_attempts = 2;
  MdsFake::LinkKvAnswer failed;
  failed.result = NimbErr::IoError;
  mds_.AnswerLinkKv(kKvAddr, {failed, failed});
  link_.export_cfg.scope = ExportScope::None;
  ASSERT_EQ(Run(), NimbErr::IoError);
  ASSERT_EQ(link_.state.code, BucketLinkState::ExportFailed);
  ASSERT_EQ(link_.export_done, 0u);
  ASSERT_EQ(link_.export_total, 0u);

  link_.export_cfg.scope = ExportScope::All;
  const std::string data = s3_test::Payload(2000, 22);
  AddFile("/l/after_uncounted", data);
  ASSERT_EQ(Run(), NimbErr::OK) << moto_->LogTail();
  EXPECT_EQ(link_.export_err, 0u);
  EXPECT_EQ(link_.state.code, BucketLinkState::Exported);
  EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::Exported);
  EXPECT_EQ(link_.export_done, 1u);
  EXPECT_TRUE(ReadBack("after_uncounted") == data);
}

TEST_F(ExportRunTest, AdminExportOfOneFile) {
  struct Case {
    std::string path;
    Namespace::Entry entry;
    NimbErr want;
    bool dropped;  // its local data dropped, its hot size 0, recorded in layer 2
  };
  const std::vector<Case> cases{
      {"/l/in_bucket", {.on_s3 = true}, NimbErr::OK, true},
      // Its only copy is local: nothing is dropped.
      {"/l/local_only", {.on_s3 = false}, NimbErr::NoDataAvailable, false},
      {"/l/in_use", {.on_s3 = true, .in_use = true}, NimbErr::InUse, false},
      {"/l/missing", {}, NimbErr::DontExist, false},
  };
  link_.state.code = BucketLinkState::Imported;
  link_.history.start_time = "2024-01-01 00:00:00";
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path != "/l/missing") AddFile(c.path, "local data", c.entry);
    s3link::BucketLinkAdminOp op;
    op.sub = s3link::BucketLinkOp::ExportFile;
    op.files = {c.path};
    EXPECT_EQ(ops_->AdminLink(link_, op), c.want);
    // A refusal that no repeat can change answers at once.
    EXPECT_TRUE(Pauses().empty());
    EXPECT_EQ(ns_.dropped().count(c.path), c.dropped ? 1u : 0u);
    EXPECT_EQ(ns_.hot_zeroed().count(c.path), c.dropped ? 1u : 0u);
    auto recs = ns_.s3_records();
    ASSERT_EQ(recs.count(c.path), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(recs[c.path].layer, 2);
      EXPECT_EQ(recs[c.path].etag, "");
      EXPECT_EQ(recs[c.path].s3_key, "");
    }
  }
  EXPECT_FALSE(ObjectExists("in_bucket")) << "nothing is uploaded";
  EXPECT_EQ(env_.log.LinesWith("Keep local data of a file not in the bucket").size(), 1u);
  EXPECT_TRUE(env_.log.LinesWith("Delete failed f=/l/local_only").empty());
  // No state, history or progress change.
  EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
  EXPECT_EQ(link_.history.start_time, "2024-01-01 00:00:00");
  EXPECT_EQ(link_.export_done, 0u);
  EXPECT_EQ(link_.history.data_failed, 0u);
  EXPECT_TRUE(records_.Requests().empty());

  // Without a path nothing runs.
  s3link::BucketLinkAdminOp none;
  none.sub = s3link::BucketLinkOp::ExportFile;
  const size_t before = mds_.peer().Messages().size();
  EXPECT_EQ(ops_->AdminLink(link_, none), NimbErr::InvalidArgument);
  EXPECT_EQ(mds_.peer().Messages().size(), before);
}

TEST_F(ExportRunTest, DeleterDirectoryRules) {
  ns_.Add("/l/a", {kDir});
  ns_.Add("/l/a/x", {kDir});
  link_.export_removal = true;
  link_.export_removal_mode = 2;
  exporting::PathQueue queue(1);
  exporting::FileDeleter deleter(0, ops_.get(), &link_, BucketLinkExportHint{}, &queue, dfs_);
  EXPECT_EQ(deleter.GetName(), "s3link_delete0");
  EXPECT_EQ(deleter.DeleteDir("/l"), NimbErr::DontExist);
  EXPECT_EQ(deleter.DeleteDir(""), NimbErr::DontExist);
  EXPECT_EQ(deleter.DeleteDir("/other/a/f"), NimbErr::DontExist);
  // A sibling whose name begins with the link directory's is outside it.
  ns_.Add("/lx", {kDir});
  ns_.Add("/lx/y", {kDir});
  EXPECT_EQ(deleter.DeleteDir("/lx/y/f"), NimbErr::DontExist);
  EXPECT_TRUE(ns_.Has("/lx/y"));
  // /l/a still holds x.
  EXPECT_EQ(deleter.DeleteDir("/l/a/f"), NimbErr::NotEmpty);
  EXPECT_TRUE(ns_.Has("/l/a"));
  // Emptied directories go up to, and not including, the linked one.
  EXPECT_EQ(deleter.DeleteDir("/l/a/x/f"), NimbErr::OK);
  EXPECT_FALSE(ns_.Has("/l/a/x"));
  EXPECT_FALSE(ns_.Has("/l/a"));
  EXPECT_TRUE(ns_.Has("/l"));

  // The link-key records name files: only those below the linked directory
  // are unlinked, whatever the spelling of the directory.
  ns_.Add("/lx/f", {});
  ns_.Add("/other/f", {});
  ns_.Add("/l/in", {});
  EXPECT_EQ(deleter.DeleteFile("/lx/f"), NimbErr::DontExist);
  EXPECT_EQ(deleter.DeleteFile("/other/f"), NimbErr::DontExist);
  EXPECT_EQ(deleter.DeleteFile("/l"), NimbErr::DontExist);
  EXPECT_TRUE(ns_.Has("/lx/f"));
  EXPECT_TRUE(ns_.Has("/other/f"));
  EXPECT_TRUE(env_.log.LinesWith("Unexpected file=/lx/f link=/l").size() == 1u);
  EXPECT_TRUE(mds_.RequestsOf<UnlinkFileMsg>().empty());
  link_.dir = "/l//";
  EXPECT_EQ(deleter.DeleteDir("/l"), NimbErr::DontExist);
  EXPECT_EQ(deleter.DeleteFile("/l/in"), NimbErr::OK);
  EXPECT_FALSE(ns_.Has("/l/in"));
  link_.dir = "/l";

  // Without removal nothing is touched.
  ns_.Add("/l/a", {kDir});
  link_.export_removal_mode = 1;
  EXPECT_EQ(deleter.DeleteDir("/l"), NimbErr::OK);
  EXPECT_EQ(deleter.DeleteDir("/l/a/f"), NimbErr::OK);
  EXPECT_EQ(deleter.DeleteFile("/l/a"), NimbErr::OK);
  EXPECT_TRUE(ns_.Has("/l/a"));
}

TEST_F(ExportRunTest, AForcedRunForcesTheStateUpdateOnly) {
  link_.state.code = BucketLinkState::Exporting;
  records_.Put(link_);
  ASSERT_EQ(ops_->ExportLink(link_, {}, true), NimbErr::OK);
  std::vector<LinkRecordsFake::Request> updates;
  for (auto const& r : records_.Requests()) {
    if (r.op.op == s3link::BucketLinkOp::UpdateLink) updates.push_back(r);
  }
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[0].op.sub, s3link::BucketLinkOp::State);
  EXPECT_NE(updates[0].features & 0x4, 0);
  EXPECT_EQ(updates[1].op.sub, s3link::BucketLinkOp::HistoryUpdate);
  EXPECT_EQ(updates[1].features & 0x4, 0);
  for (size_t i = 1; i < updates.size(); ++i) EXPECT_EQ(updates[i].features & 0x4, 0) << i;
}

TEST_F(ExportRunTest, AThreadCountOutOfRangeChangesNothing) {
  for (uint32_t threads : {s3link::BucketLinkOps::kMaxRunThreads + 1, 0x80000000u, ~0u}) {
    SCOPED_TRACE(threads);
    link_.threads = threads;
    EXPECT_EQ(Run(), NimbErr::InvalidArgument);
    EXPECT_EQ(link_.state.code, BucketLinkState::New);
  }
  EXPECT_TRUE(records_.Requests().empty());
  EXPECT_TRUE(mds_.peer().Messages().empty());
  EXPECT_EQ(env_.log.LinesWith("Invalid thread count threads=").size(), 3u);
}

TEST_F(ExportRunTest, AThreadThatCannotStartEndsTheRunFailed) {
  // A chunk worker, the lister, a putter: whatever fails to start, what was
  // started is stopped and joined and the run ends ExportFailed.
  for (const char* name : {"s3link2", "s3link_list", "s3link_put1"}) {
    SCOPED_TRACE(name);
    ops_->Reset();
    link_.state.code = BucketLinkState::New;
    AddFile(std::string("/l/start_") + name, "data");
    std::vector<std::string> started;
    ops_->start_thread = [&started, name](PThread& t) {
      if (t.GetName() == name) throw PThreadCreateException("planted");
      started.push_back(t.GetName());
      t.Start();
    };
    NimbErr r = NimbErr::OK;
    chunk_test::RunWithin(*ops_, [&] { r = Run(); });
    EXPECT_EQ(r, NimbErr::InternalError);
    EXPECT_EQ(link_.state.code, BucketLinkState::ExportFailed);
    EXPECT_EQ(records_.links().at(kLinkId).state.code, BucketLinkState::ExportFailed);
    EXPECT_EQ(env_.log.LinesWith(std::string("Failed to start thread=") + name).size(), 1u);
    EXPECT_EQ(std::count(started.begin(), started.end(), std::string(name)), 0);
    EXPECT_FALSE(started.empty());
  }
  EXPECT_EQ(env_.log.LinesWith("Failed to start the export run").size(), 3u);
}

TEST_F(ExportRunTest, AStoppedRunEndsPromptlyWhileTheListerWaitsOnAFullQueue) {
  for (int i = 0; i < 3; ++i) AddFile("/l/full" + std::to_string(i), "data");
  exporting::PathQueue files(1);
  std::string busy = "/l/busy";
  files.Add(busy);
  exporting::FilesLister lister(ops_.get(), dfs_, &link_, &files);
  exporting::FilePutter putter(0, ops_.get(), &link_, BucketLinkExportHint{}, &files, dfs_);
  lister.Start();
  // The walk has listed its page and waits for room.
  for (int i = 0; i < 500 && mds_.RequestsOf<ListDirFromOffsetMsg>().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ops_->SetStopRunning();
  putter.Start();
  putter.Join();
  EXPECT_TRUE(files.stopped.load()) << "the putter left before the queue's end";
  std::atomic<bool> ended{false};
  std::thread join([&] {
    lister.Join();
    ended = true;
  });
  for (int i = 0; i < 1000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended.load()) << "the lister still waits on the full queue";
  files.stopped.store(true);  // frees a lister left waiting
  join.join();
  EXPECT_EQ(files.nr_writers.load(), 0);
  EXPECT_TRUE(ns_.s3_records().empty());
}

TEST_F(ExportRunTest, StagesThatThrowStillEndTheirWritingOrStopTheirQueue) {
  ops_->export_pause = [](uint32_t) { throw std::runtime_error("planted"); };

  // A scan whose listing fails pauses, and throws there.
  MdsFake::LinkKvAnswer failed;
  failed.result = NimbErr::IoError;
  mds_.AnswerLinkKv(kKvAddr, {failed, failed});
  exporting::PathQueue removal(10);
  exporting::DbScaner scaner(ops_.get(), &link_, &removal, kGroup);
  scaner.Start();
  scaner.Join();
  EXPECT_EQ(removal.nr_writers.load(), 0) << "the scan ended its writing";
  // The application stops on a module's exception; the next stage needs it.
  env_.app().ResetSelfTerminate();

  // A putter whose clean-up fails pauses, and throws there: its queue is
  // marked stopped so that its writer does not wait on it.
  AddFile("/l/throws", s3_test::Payload(20, 6), {.info_answers = 1});
  exporting::PathQueue files(4);
  files.nr_writers.fetch_add(1);
  std::string path = "/l/throws";
  files.Add(path);
  exporting::FilePutter putter(0, ops_.get(), &link_, BucketLinkExportHint{}, &files, dfs_);
  ASSERT_EQ(ops_->CreateWorkerList(1), NimbErr::OK);
  ops_->worker_control->StartWorkers();
  putter.Start();
  putter.Join();
  ops_->worker_control->StopWorkers();
  EXPECT_TRUE(files.stopped.load());
  EXPECT_EQ(env_.app().module_failures().size(), 2u);
  env_.app().ResetSelfTerminate();

  // A walk whose directory lookup cannot reach the service pauses, and
  // throws there.
  dfs_->pause = [](uint32_t) { throw std::runtime_error("planted"); };
  mds_.peer().SetResponder(LocateOwnerMDSMsg::kType,
                           [](WirePeer::Received const&) { return WirePeer::Action::Close(); });
  exporting::PathQueue walked(4);
  exporting::FilesLister lister(ops_.get(), dfs_, &link_, &walked);
  lister.Start();
  lister.Join();
  EXPECT_EQ(walked.nr_writers.load(), 0) << "the walk ended its writing";
  EXPECT_EQ(env_.app().module_failures().size(), 3u);
}

TEST(LinkKeyPrefix, RunAndLink) {
  BucketLink link;
  link.id = 12;
  link.history.start_time = "2024-05-06 07:08:09";
  EXPECT_EQ(exporting::LinkKeyPrefix(link, true), "12:2024-05-06 07:08:09:");
  EXPECT_EQ(exporting::LinkKeyPrefix(link, false), "12:");
}

}  // namespace
