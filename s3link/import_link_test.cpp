#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/node_store_servers.h"
#include "cluster/stripe_pattern.h"
#include "foundation/named_exception.h"
#include "foundation/pthread.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/mk_dir_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/importing_control.h"
#include "s3link/importing_failing_objects.h"
#include "s3link/importing_file_stages.h"
#include "s3link/importing_listing.h"
#include "s3link/importing_test_util.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/link_msg_factory.h"
#include "s3link/worker_control.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_stub.h"
#include "testing/test_app.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_io.h"
#include "tiering/s3_store.h"

namespace {

using import_test::NamespaceFake;
using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;
using s3link::ImportScope;
using s3link::PreloadMode;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An application that reports project 5 over its inode quota; it shares
// the test application's transport settings.
class QuotaApp : public TestApp {
 public:
  explicit QuotaApp(TestApp& like) {
    config = like.config;
    msg_factory = like.msg_factory;
    local = like.local;
    local_nics = like.local_nics;
  }
  bool IsExceededInodeProjQuota(unsigned long project_id) override { return project_id == 5; }
};

// An import run of link 3 on /data/in from bucket configuration 1 on node
// 9: the management service keeps the link records, one metadata node (2,
// the root) keeps a namespace holding /data/in, the storage fake serves the
// chunk requests from the same bucket, and the run's pauses are recorded
// instead of slept. Aim() points bucket configuration 1 at a server.
class ImportTest : public ::testing::Test, protected import_test::ImportCluster {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    moto_ = MotoFixture::Start({}, &error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }

  ImportTest() : ImportCluster(4, PreloadMode::Meta) {
    dfs_->pause = [](uint32_t) {};
  }

  // Bucket configuration 1 is `bucket` of `endpoint`; builds the link
  // operations over it.
  void Aim(S3TestEndpoint const& endpoint, std::string const& bucket) {
    endpoint_ = endpoint;
    bucket_ = bucket;
    h_ = std::make_unique<aws_io_test::Harness>();
    h_->thread_start = thread_start_;
    h_->clock = clock_;
    h_->Build(endpoint, 5 * kMiB, 8 * kMiB, 5 * kMiB);
    store_ = std::make_unique<S3Store>();
    S3BucketCfg cfg = h_->Cfg(endpoint.HostPort());
    cfg.bucket = bucket;
    store_->AddS3BucketCfg(1, cfg);
    h_->io->bucket_cfg = cfg;
    object_store_ = std::make_unique<chunk_test::CurlObjectStore>(
        endpoint, std::map<uint32_t, std::string>{{1, bucket}});
    storage_.fake.ServeChunkOps(object_store_.get());
    ops_ =
        std::make_unique<s3link::BucketLinkOps>(dfs_, &node_, store_.get(), h_->pool.get(), map_);
    ops_->import_pause = [this](uint32_t secs) {
      std::lock_guard<std::mutex> lock(pauses_mutex_);
      pauses_.push_back(secs);
    };
    ops_->report_interval = 1;
    ops_->chunk_op_timeout = chunk_test::kWait;
    records_.Put(link_);
  }
  // A new bucket of the suite's moto server.
  // Bucket "bkt" of a fault stub of our own, holding the objects f0 to
  // f<objects - 1>.
  void AimAtStub(int objects) {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_NE(stub_, nullptr) << error;
    for (int i = 0; i < objects; ++i) stub_->PutObject("bkt", "f" + std::to_string(i), "data");
    Aim(stub_->endpoint(), "bkt");
  }
  void AimAtMoto() {
    ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_;
    static int n = 0;
    const std::string bucket = "imp" + std::to_string(++n);
    std::string error;
    ASSERT_TRUE(moto_->CreateBucket(bucket, &error)) << error;
    Aim(moto_->endpoint(), bucket);
  }

  void Put(std::string const& key, std::string const& data) {
    auto answer = CurlS3Request::Send(
        endpoint_, "PUT", "/" + bucket_ + "/" + chunk_test::UriEncode(key, true), "", data);
    ASSERT_EQ(answer.status, 200) << key << " " << answer.body;
  }
  // Puts the objects `keys` (their own key as data) with 8 clients at once.
  void PutAll(std::vector<std::string> const& keys) {
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < keys.size();) {
          auto answer = CurlS3Request::Send(
              endpoint_, "PUT", "/" + bucket_ + "/" + chunk_test::UriEncode(keys[i], true), "",
              keys[i]);
          if (answer.status != 200) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
  }
  // The last-modified time of every object of the bucket, as listed.
  std::map<std::string, int64_t> Listed() {
    std::map<std::string, int64_t> out;
    tiering::ListObjectsContext ctx;
    ctx.bcfg = h_->io->bucket_cfg;
    ctx.batch = 1000;
    do {
      EXPECT_EQ(h_->io->ListObjects(ctx), tiering::Status::Ok);
      for (auto const& o : ctx.objects) out[o.key] = o.last_modified_ms;
    } while (ctx.truncated);
    return out;
  }

  // The object `key` holding `data` and its file under /data/in, recorded
  // in the object store; the chunk workers (`workers` of them) started.
  // Returns the file's path.
  std::string ObjectFile(std::string const& key, std::string const& data, uint32_t workers) {
    Put(key, data);
    NamespaceFake::File file;
    file.key = key;
    file.size = static_cast<int64_t>(data.size());
    file.link_id = 3;
    ns_.AddFile("data/in/" + key, file);
    EXPECT_EQ(ops_->CreateWorkerList(workers), NimbErr::OK);
    ops_->worker_control->StartWorkers();
    return "/data/in/" + key;
  }

  // An import run with /data/in in project 5, which is over its inode
  // quota.
  NimbErr ImportOverQuota() {
    ns_.AddDir("data/in", 5);
    QuotaApp quota(env_.app());
    quota.MakeCurrent();
    const NimbErr r = ops_->ImportLink(link_, false);
    env_.app().MakeCurrent();
    return r;
  }

  bool Logged(std::string const& text) const {
    return env_.log.Contents().find(text) != std::string::npos;
  }
  std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(pauses_mutex_);
    return pauses_;
  }
  // The link updates the management service received, as "sub" codes.
  std::vector<uint8_t> Updates() const {
    std::vector<uint8_t> out;
    for (auto const& r : records_.Requests()) {
      if (r.op.op == BucketLinkOp::UpdateLink) out.push_back(r.op.sub);
    }
    return out;
  }
  BucketLink Kept() const { return records_.links().at(3); }
  std::set<std::string> CreatedFiles() const {
    auto files = ns_.CreatedFiles();
    return std::set<std::string>(files.begin(), files.end());
  }

  static MotoFixture* moto_;
  static std::string start_error_;

  S3TestEndpoint endpoint_;
  std::string bucket_;
  // Starts the threads of the object I/O's clients' executors; set before
  // Aim (empty: std::thread).
  s3::PooledThreadExecutor::ThreadStart thread_start_;
  // The pool's clock (empty: the monotonic clock).
  AwsS3ClientPool::Clock clock_;
  std::unique_ptr<S3Stub> stub_;  // AimAtStub's
  std::unique_ptr<aws_io_test::Harness> h_;
  std::unique_ptr<S3Store> store_;
  std::unique_ptr<chunk_test::CurlObjectStore> object_store_;
  std::unique_ptr<s3link::BucketLinkOps> ops_;
  std::mutex pauses_mutex_;
  std::vector<uint32_t> pauses_;
};

MotoFixture* ImportTest::moto_ = nullptr;
std::string ImportTest::start_error_;

TEST_F(ImportTest, ImportsEveryObjectOfAManyPageBucketOnceWithItsDirectories) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::vector<std::string> keys = {"a/b/c.txt", "top.txt", "dir/"};
  for (int i = 0; i < 1201; ++i) {
    char key[32];
    std::snprintf(key, sizeof(key), "many/k%04d", i);
    keys.push_back(key);
  }
  const int64_t put_start = NowMs();
  PutAll(keys);
  const size_t files = keys.size() - 1;  // "dir/" names no file

  const int64_t run_start = NowMs();
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  const int64_t run_ms = NowMs() - run_start;

  // Every object's file once, with the object's record.
  auto created = ns_.CreatedFiles();
  EXPECT_EQ(created.size(), files);
  EXPECT_EQ(CreatedFiles().size(), files);
  auto all = ns_.Files();
  ASSERT_EQ(all.count("data/in/a/b/c.txt"), 1u);
  auto const& c = all["data/in/a/b/c.txt"];
  EXPECT_EQ(c.key, "a/b/c.txt");
  EXPECT_EQ(c.size, 9);
  EXPECT_EQ(c.link_id, 3u);
  tiering::Context head;
  head.s3_key = "a/b/c.txt";
  ASSERT_EQ(h_->io->HeadObject(head, false), tiering::Status::Ok);
  EXPECT_EQ(c.etag, head.etag);
  EXPECT_FALSE(c.preload);
  EXPECT_FALSE(c.async_load);
  EXPECT_EQ(all.count("data/in/many/k1200"), 1u);
  EXPECT_EQ(all.count("data/in/dir"), 0u);
  EXPECT_TRUE(Logged("Invalid obj path=dir/ link="));

  // Each missing directory is made once, a parent before its child; the
  // link's directory and the levels above it are only looked up.
  auto dirs = ns_.CreatedDirs();
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()),
            (std::set<std::string>{"data/in/a", "data/in/a/b", "data/in/many"}));
  EXPECT_EQ(dirs.size(), 3u);
  EXPECT_LT(std::find(dirs.begin(), dirs.end(), "data/in/a"),
            std::find(dirs.begin(), dirs.end(), "data/in/a/b"));

  // The figures, here and in the cluster.
  EXPECT_EQ(link_.import_total, files);
  EXPECT_EQ(link_.import_created, files);
  EXPECT_EQ(link_.history.total, files);
  EXPECT_EQ(link_.history.succeeded, files);
  EXPECT_EQ(link_.history.failed, 0u);
  EXPECT_EQ(link_.history.skipped, 0u);
  EXPECT_NE(link_.history.end_time, "--");
  BucketLink kept = Kept();
  EXPECT_EQ(kept.state.code, BucketLinkState::Imported);
  EXPECT_EQ(kept.history.state.code, BucketLinkState::Imported);
  EXPECT_EQ(kept.history.succeeded, files);
  EXPECT_EQ(kept.import_total, files);  // the last progress report
  // The next run lists from the newest object less the run's time and a
  // minute.
  const auto filter = static_cast<int64_t>(link_.import_filter_time);
  EXPECT_LE(filter, NowMs() - 60000);
  EXPECT_GE(filter, put_start - 1000 - 60000 - run_ms);
  EXPECT_EQ(kept.import_filter_time, link_.import_filter_time);
  auto updates = Updates();
  ASSERT_GE(updates.size(), 4u);
  EXPECT_EQ(updates[0], BucketLinkOp::State);
  EXPECT_EQ(updates[1], BucketLinkOp::HistoryUpdate);
  EXPECT_EQ(std::count(updates.begin(), updates.end(), BucketLinkOp::ImportProgress) >= 1, true);
  EXPECT_EQ(ops_->worker_control, nullptr);
}

TEST_F(ImportTest, AFilterTimeOfTheLastMinuteListsEveryObjectOfTheStore) {
  // No run's end leaves a filter time past the node's clock less a minute:
  // one there, here at the newest object the store dated, makes the run
  // list every object.
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("old", "o");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put("new", "n");
  auto listed = Listed();
  ASSERT_LT(listed["old"], listed["new"]);
  const uint64_t f = static_cast<uint64_t>(listed["new"]);
  link_.import_filter_time = f;
  records_.Put(link_);
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/new", "data/in/old"}));
  EXPECT_TRUE(Logged("Filter time ahead of this node's clock, every object is listed filter_time=" +
                     std::to_string(f) + " clock="));
  EXPECT_FALSE(Logged("This object is already imported"));
  EXPECT_LE(link_.import_filter_time, f - 60000);
  EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
}

TEST_F(ImportTest, ScopeNoneSettlesTheLinkWithoutAThread) {
  ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_;
  Aim(moto_->endpoint(), "unused");
  link_.import_cfg.scope = ImportScope::None;
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
  EXPECT_EQ(Updates(), (std::vector<uint8_t>{BucketLinkOp::State, BucketLinkOp::HistoryUpdate,
                                             BucketLinkOp::State, BucketLinkOp::HistoryUpdate}));
  EXPECT_EQ(ops_->s3io, nullptr);  // no object I/O was made
  EXPECT_EQ(ns_.Answered(LocateOwnerMDSMsg::kType), 0u);
  EXPECT_EQ(ops_->worker_control, nullptr);
  EXPECT_FALSE(Logged("Start importing with multi threads"));
}

TEST_F(ImportTest, WhoMayRunTheLinkAndFromWhichState) {
  ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_;
  Aim(moto_->endpoint(), "unused");
  struct Row {
    bool owned;
    uint32_t agent;
    uint32_t me;
    uint8_t state;
    bool force;
    NimbErr want;
  };
  const Row rows[] = {
      {true, 7, 9, BucketLinkState::New, false, NimbErr::InternalError},
      {true, 7, 0, BucketLinkState::New, false, NimbErr::PermissionDenied},
      {true, 0, 0, BucketLinkState::New, false, NimbErr::PermissionDenied},
      {true, 0, 9, BucketLinkState::New, false, NimbErr::OK},
      {true, 9, 9, BucketLinkState::New, false, NimbErr::OK},
      {false, 7, 9, BucketLinkState::Imported, false, NimbErr::OK},
      {false, 0, 9, BucketLinkState::Deleting, false, NimbErr::NotSupported},
      {false, 0, 9, BucketLinkState::Importing, false, NimbErr::NotSupported},
      {false, 0, 9, BucketLinkState::Importing, true, NimbErr::OK},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(testing::Message() << row.owned << " agent=" << row.agent << " me=" << row.me
                                    << " state=" << int(row.state) << " force=" << row.force);
    BucketLink link = link_;
    link.import_cfg.scope = ImportScope::None;
    link.owned_by_agent = row.owned;
    link.agent = row.agent;
    link.state.code = row.state;
    records_.Put(link);
    node_.num_id = row.me;
    const size_t before = records_.Requests().size();
    EXPECT_EQ(ops_->ImportLink(link, row.force), row.want);
    if (row.want == NimbErr::OK) {
      EXPECT_EQ(link.state.code, BucketLinkState::Imported);
    } else {
      EXPECT_EQ(link.state.code, row.state);
      EXPECT_EQ(records_.Requests().size(), before);  // nothing sent
    }
  }
  EXPECT_TRUE(Logged("Import failed as link is owned by agent=7 me=9 link="));
  EXPECT_TRUE(Logged("Failed to import as link is owned by agent. link="));
  EXPECT_TRUE(Logged("Its invalid to import in state=Deleting link="));
  EXPECT_TRUE(Logged("Import an importing link="));

  // An absent bucket configuration.
  link_.import_cfg.bucket_id = 2;
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::InternalError);
  EXPECT_EQ(link_.state.code, BucketLinkState::New);
}

TEST_F(ImportTest, ScopePatternReadsTheOneObject) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("p/x", "pattern");
  Put("p/y", "other");
  link_.import_cfg.scope = ImportScope::Pattern;
  link_.import_cfg.pattern = "p/x";
  // Not applied; ahead of the clock, as a run that met an object dated
  // ahead used to leave it.
  link_.import_filter_time = static_cast<uint64_t>(NowMs() + 3600000);
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/p/x"}));
  EXPECT_EQ(ns_.Files()["data/in/p/x"].size, 7);
  EXPECT_EQ(link_.import_total, 1u);
  EXPECT_EQ(link_.history.total, 1u);
  // The lister leaves the filter time alone, and the one ahead is dropped:
  // the next run of the whole bucket lists every object.
  EXPECT_EQ(link_.import_filter_time, 0u);
  EXPECT_TRUE(Logged("Filter time ahead of this node's clock"));

  link_.import_cfg.pattern = "p/missing";
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(ns_.CreatedFiles().size(), 1u);
  EXPECT_EQ(link_.import_total, 1u);
  EXPECT_EQ(link_.history.total, 0u);
}

TEST_F(ImportTest, MetaDataPreloadsNewAndExistingFilesOfTheObjectStore) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("n1", "hello");
  Put("e1", "existing");
  Put("e2", "local only");
  NamespaceFake::File e1;
  e1.key = "e1";
  e1.size = 8;
  e1.link_id = 3;
  ns_.AddFile("data/in/e1", e1);
  NamespaceFake::File e2 = e1;
  e2.key = "e2";
  e2.on_s3 = false;
  ns_.AddFile("data/in/e2", e2);
  link_.import_cfg.preload = PreloadMode::MetaData;
  link_.threads = 2;

  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/n1"}));
  EXPECT_TRUE(ns_.Files()["data/in/n1"].preload);
  EXPECT_FALSE(ns_.Files()["data/in/n1"].async_load);
  // The file that was there already is preloaded too; one whose data is
  // not in the object store is passed over.
  EXPECT_EQ(ns_.HotSizes(), (std::map<std::string, int64_t>{{"data/in/e1", 8}, {"data/in/n1", 5}}));
  EXPECT_TRUE(Logged("Ignore fpath link="));
  EXPECT_EQ(link_.history.succeeded, 1u);
  EXPECT_EQ(link_.history.skipped, 2u);
  EXPECT_EQ(link_.history.data_succeeded, 2u);
  EXPECT_EQ(link_.import_preloaded, 2u);
  EXPECT_EQ(link_.history.data_failed, 1u);  // total less the preloaded
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
}

TEST_F(ImportTest, APreloadWhoseHotSizeIsNotRecordedCountsAsFailed) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("h1", "one");
  Put("h2", "two");
  Put("h3", "three");
  link_.import_cfg.preload = PreloadMode::MetaData;
  link_.threads = 1;  // the files are preloaded in listing order
  // The service fails the first update and answers the second as for a
  // file removed since its data was loaded; the third is recorded.
  mds_fake_.AnswerHotSize(kMdsAddr, {NimbErr::InternalError, NimbErr::DontExist});

  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/h1", "data/in/h2", "data/in/h3"}));
  EXPECT_EQ(ns_.HotSizes(), (std::map<std::string, int64_t>{{"data/in/h3", 5}}));
  EXPECT_EQ(link_.import_preloaded, 3u);
  EXPECT_EQ(link_.history.data_succeeded, 1u);
  EXPECT_EQ(link_.history.data_failed, 2u);
  EXPECT_EQ(Kept().history.data_succeeded, 1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to set hotsize link=").size(), 2u);
  EXPECT_EQ(env_.log.LinesWith("Failed to preload one path=/data/in/h1 err=InternalError").size(),
            1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to preload one path=/data/in/h2 err=DontExist").size(), 1u);
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
}

TEST_F(ImportTest, AProjectOverItsInodeQuotaStopsTheRunAsImported) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("q" + std::to_string(i));
  PutAll(keys);
  EXPECT_EQ(ImportOverQuota(), NimbErr::QuotaExceeded);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
  EXPECT_TRUE(Logged("Stop creating file, because project quota inode limit reached"));
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
  EXPECT_EQ(link_.history.succeeded, 0u);
  EXPECT_EQ(link_.history.failed, link_.history.total);
}

TEST_F(ImportTest, AQuotaStopUnblocksTheListerOnAFullQueue) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  PutAll(keys);
  ns_.AddDir("data/in", 5);
  ops_->s3io = h_->io;
  // A queue of two: the lister blocks once the creator has stopped.
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(2);
  s3link::importing::PreloadQueue paths(2);
  QuotaApp quota(env_.app());
  quota.MakeCurrent();
  s3link::importing::ObjectsLister lister(ops_.get(), h_->io, &link_, &objects);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths);
  env_.app().MakeCurrent();
  paths.nr_writers.fetch_add(1);
  lister.Start();
  creator.Start();
  creator.Join();
  lister.Join();  // would wait forever on the full queue
  EXPECT_TRUE(objects.stopped.load());
  EXPECT_EQ(paths.nr_writers.load(), 0);
  EXPECT_EQ(objects.nr_writers.load(), 0);
  EXPECT_EQ(ops_->run_result.load(), static_cast<uint32_t>(NimbErr::QuotaExceeded));
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_EQ(link_.history.total, keys.size());
}

TEST_F(ImportTest, ACreatorRetriesUnreachableServicesSixteenTimesAtMost) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("r/f", "data");
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(4);
  s3link::importing::PreloadQueue paths(4);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths);
  EXPECT_EQ(creator.GetName(), "s3link_io0");
  tiering::ObjectMeta meta;
  meta.key = "r/f";
  meta.size = 4;

  ns_.FailMkFile(std::vector<NimbErr>(16, NimbErr::RpcTimedout));
  EXPECT_EQ(creator.CreateOne(meta), NimbErr::RpcTimedout);
  EXPECT_EQ(Pauses(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10}));
  EXPECT_TRUE(Logged("Create meta failed link="));
  EXPECT_TRUE(Logged("Stop retry to create meta link="));
  EXPECT_TRUE(ns_.CreatedFiles().empty());

  {
    std::lock_guard<std::mutex> lock(pauses_mutex_);
    pauses_.clear();
  }
  ns_.FailMkFile({NimbErr::RpcTimedout, NimbErr::RpcTimedout});
  EXPECT_EQ(creator.CreateOne(meta), NimbErr::OK);
  EXPECT_EQ(Pauses(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/r/f"}));
  EXPECT_EQ(paths.size(), 0u);  // preload Meta queues nothing

  // An object gone from the bucket is not created and counts as failed.
  tiering::ObjectMeta gone;
  gone.key = "r/gone";
  const NimbErr r = creator.CreateOne(gone);
  EXPECT_EQ(r, NimbErr::InvalidArgument);
  creator.FileCreateRecord(r);
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_TRUE(Logged("S3 file=r/gone was deleted, so ignore this create."));
  EXPECT_EQ(ns_.CreatedFiles().size(), 1u);
}

TEST_F(ImportTest, TheControllerStartsFromAnEmptyCacheWithBoundedQueues) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  DFS::DirInfo cached;
  cached.owner_mds = 2;
  dfs_->AddDirInfo("data/in", cached, false);
  ASSERT_EQ(dfs_->DirCacheSize(), 1u);
  link_.import_created = 5;
  link_.import_preloaded = 6;
  s3link::importing::Control control(ops_.get(), &link_, h_->io, 3);
  EXPECT_EQ(dfs_->DirCacheSize(), 0u);
  EXPECT_EQ(control.objects.capacity(), 100000);
  EXPECT_EQ(control.paths.capacity(), 100000);
  EXPECT_EQ(link_.import_created, 0u);
  EXPECT_EQ(link_.import_preloaded, 0u);
  EXPECT_EQ(control.counter->GetName(), "s3link_cnt");
  EXPECT_EQ(control.lister->GetName(), "s3link_list");
  ASSERT_EQ(control.creators.size(), 3u);
  ASSERT_EQ(control.preloaders.size(), 3u);
  EXPECT_EQ(control.creators[2]->GetName(), "s3link_io2");
  EXPECT_EQ(control.preloaders[2]->GetName(), "s3link_preload2");
  // The lister writes from its construction; the creators from their start.
  EXPECT_EQ(control.objects.nr_writers.load(), 1);
  EXPECT_EQ(control.paths.nr_writers.load(), 0);
}

TEST_F(ImportTest, AThreadCountOutOfRangeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  for (uint32_t threads : {s3link::BucketLinkOps::kMaxRunThreads + 1, 0x80000000u, ~0u}) {
    SCOPED_TRACE(threads);
    link_.threads = threads;
    EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::InvalidArgument);
    EXPECT_EQ(link_.state.code, BucketLinkState::New);
  }
  EXPECT_TRUE(Updates().empty());
  EXPECT_EQ(Kept().state.code, BucketLinkState::New);
  EXPECT_EQ(ops_->worker_control, nullptr);
  EXPECT_EQ(env_.log.LinesWith("Invalid thread count threads=").size(), 3u);

  // The largest count is a count like any other.
  link_.threads = s3link::BucketLinkOps::kMaxRunThreads;
  uint32_t n = 0;
  EXPECT_EQ(ops_->RunThreads(link_, n), NimbErr::OK);
  EXPECT_EQ(n, s3link::BucketLinkOps::kMaxRunThreads);
}

TEST_F(ImportTest, AThreadThatCannotStartEndsTheRunFailed) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  PutAll({"t/a", "t/b", "t/c"});
  link_.threads = 2;
  // A chunk worker, the lister, a creator, a preloader.
  for (const char* name : {"s3link2", "s3link_list", "s3link_io1", "s3link_preload0"}) {
    SCOPED_TRACE(name);
    ops_->Reset();
    link_.state.code = BucketLinkState::New;
    records_.Put(link_);
    std::vector<std::string> started;
    ops_->start_thread = [&started, name](PThread& t) {
      if (t.GetName() == name) throw PThreadCreateException("planted");
      started.push_back(t.GetName());
      t.Start();
    };
    NimbErr r = NimbErr::OK;
    chunk_test::RunWithin(*ops_, [&] { r = ops_->ImportLink(link_, false); });
    EXPECT_EQ(r, NimbErr::InternalError);
    EXPECT_EQ(link_.state.code, BucketLinkState::ImportFailed);
    EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
    EXPECT_EQ(Kept().history.state.code, BucketLinkState::ImportFailed);
    EXPECT_EQ(env_.log.LinesWith(std::string("Failed to start thread=") + name).size(), 1u);
    EXPECT_EQ(std::count(started.begin(), started.end(), std::string(name)), 0);
    EXPECT_FALSE(started.empty());
  }
  EXPECT_EQ(env_.log.LinesWith("Failed to start the import run").size(), 4u);

  // The controller answers what failed, from Start() and from Join().
  ops_->Reset();
  ops_->start_thread = [](PThread& t) {
    if (t.GetName() == "s3link_cnt") throw PThreadCreateException("planted");
    t.Start();
  };
  ASSERT_EQ(ops_->CreateWorkerList(1), NimbErr::OK);
  {
    s3link::importing::Control control(ops_.get(), &link_, h_->io, 1);
    NimbErr started = NimbErr::OK;
    NimbErr joined = NimbErr::OK;
    chunk_test::RunWithin(*ops_, [&] {
      started = control.Start();
      joined = control.Join();
    });
    EXPECT_EQ(started, NimbErr::InternalError);
    EXPECT_EQ(joined, NimbErr::InternalError);
  }
  EXPECT_FALSE(ops_->KeepRunning());
}

TEST_F(ImportTest, WithoutAConfigurationStoreNothingRuns) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  s3link::BucketLinkOps ops(dfs_, &node_, nullptr, h_->pool.get(), map_);
  EXPECT_EQ(ops.ImportLink(link_, false), NimbErr::InternalError);
  EXPECT_EQ(ops.ExportLink(link_, {}, false), NimbErr::InternalError);
  EXPECT_TRUE(Updates().empty());
  EXPECT_EQ(link_.state.code, BucketLinkState::New);
}

TEST_F(ImportTest, AStoppedRunEndsPromptlyWhileItsQueuesAreFull) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back("q" + std::to_string(i));
  PutAll(keys);
  link_.import_cfg.preload = PreloadMode::MetaData;
  ops_->s3io = h_->io;
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(2);
  s3link::importing::PreloadQueue paths(1);
  s3link::importing::ObjectsLister lister(ops_.get(), h_->io, &link_, &objects);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths);
  s3link::importing::FilePreloader preloader(0, ops_.get(), &link_, dfs_, &paths);
  paths.nr_writers.fetch_add(1);
  // The lister fills its queue; the creator fills its own and waits on it.
  lister.Start();
  auto wait_for = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return objects.size() == 2; }));
  creator.Start();
  ASSERT_TRUE(wait_for([&] { return paths.size() == 1 && objects.size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Stopped now, the run ends at once: the preloader leaves before reading
  // and marks its queue stopped, which frees the creator, which does the
  // same for the lister.
  ops_->SetStopRunning();
  preloader.Start();
  preloader.Join();
  std::atomic<bool> ended{false};
  std::thread join([&] {
    creator.Join();
    lister.Join();
    ended = true;
  });
  EXPECT_TRUE(wait_for([&] { return ended.load(); })) << "a stage still waits on a full queue";
  objects.stopped.store(true);  // frees stages left waiting
  paths.stopped.store(true);
  join.join();
  EXPECT_TRUE(paths.stopped.load());
  EXPECT_TRUE(objects.stopped.load());
  EXPECT_LT(ns_.CreatedFiles().size(), keys.size());
}

TEST_F(ImportTest, APreloadStoppedBeforeItsFirstAttemptIsNoSuccess) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::string path = ObjectFile("s", "hello", 1);
  s3link::importing::PreloadQueue paths(4);
  s3link::importing::FilePreloader preloader(0, ops_.get(), &link_, dfs_, &paths);
  const size_t chunk_requests = storage_.fake.ChunkRequests().size();
  // The file's facts are read; the application is asked to stop as they
  // are answered, before the first load.
  ns_.on_answer = [this](uint16_t type) {
    if (type == GetEntryInfoMsg::kType) env_.app().SelfTerminate();
  };
  const NimbErr r = preloader.PreloadOne(path);
  ns_.on_answer = nullptr;
  env_.app().ResetSelfTerminate();
  EXPECT_EQ(r, NimbErr::RpcSendFailed);
  EXPECT_FALSE(Logged("Failed to fill file info link="));
  EXPECT_EQ(storage_.fake.ChunkRequests().size(), chunk_requests);
  EXPECT_TRUE(ns_.HotSizes().empty());
  preloader.FilePreloadRecord(r);
  EXPECT_EQ(link_.history.data_succeeded, 0u);
  EXPECT_EQ(link_.history.data_failed, 1u);
  ops_->worker_control->StopWorkers();
}

TEST_F(ImportTest, KeysWithANulByteAreRefusedBeforeAnyRequest) {
  using namespace std::string_literals;
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(4);
  s3link::importing::PreloadQueue paths(4);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths);
  // "..\0/x" would make a directory that a reader of C strings sees as
  // "..", "a\0b" would be the file "a".
  struct Row {
    std::string key;
    const char* logged;
  };
  for (Row const& row : {Row{"..\0/x"s, "..\\0/x"}, Row{"a\0b"s, "a\\0b"}, Row{"d/\0"s, "d/\\0"}}) {
    tiering::ObjectMeta meta;
    meta.key = row.key;
    meta.size = 1;
    EXPECT_EQ(creator.CreateOneMeta(meta, true), NimbErr::InvalidArgument);
    EXPECT_TRUE(Logged(std::string("Refused obj path=") + row.logged + " link=3")) << row.logged;
  }
  EXPECT_EQ(ns_.Answered(LocateOwnerMDSMsg::kType), 0u);
  EXPECT_EQ(ns_.Answered(MkDirMsg::kType), 0u);
  EXPECT_EQ(ns_.Answered(MkFileWithPatternMsg::kType), 0u);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
}

TEST_F(ImportTest, AStoppedRunEndsImportFailedAndInterrupted) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  Put("s/f", "data");
  link_.import_filter_time = 1234;
  ops_->SetStopRunning();
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::Interrupted);
  EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(link_.import_filter_time, 1234u);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
}

TEST_F(ImportTest, APreloaderRetriesItsChunkOperationAndStopsOnTheSpaceQuota) {
  ASSERT_NO_FATAL_FAILURE(AimAtMoto());
  std::string path = ObjectFile("p", "hello", 2);
  s3link::importing::PreloadQueue paths(4);
  s3link::importing::FilePreloader preloader(1, ops_.get(), &link_, dfs_, &paths);
  EXPECT_EQ(preloader.GetName(), "s3link_preload1");
  auto timeouts = [](size_t n) {
    StorageFake::ChunkAnswer a;
    a.err = NimbErr::RpcTimedout;
    return std::vector<StorageFake::ChunkAnswer>(n, a);
  };
  auto clear_pauses = [this] {
    std::lock_guard<std::mutex> lock(pauses_mutex_);
    pauses_.clear();
  };

  // Two transient failures, then the data is loaded and the hot size set.
  storage_.fake.AnswerChunkOps(101, timeouts(2));
  EXPECT_EQ(preloader.PreloadOne(path), NimbErr::OK);
  EXPECT_EQ(Pauses(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ns_.HotSizes()["data/in/p"], 5);

  // Sixteen failures: given up after fifteen pauses.
  clear_pauses();
  storage_.fake.AnswerChunkOps(101, timeouts(16));
  EXPECT_EQ(preloader.PreloadOne(path), NimbErr::RpcTimedout);
  EXPECT_EQ(Pauses(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10}));
  EXPECT_TRUE(Logged("Stop retry to preload fpath=/data/in/p link="));

  // A file removed meanwhile, and the project's space quota.
  StorageFake::ChunkAnswer removed;
  removed.err = NimbErr::SaveError;
  storage_.fake.AnswerChunkOps(101, {removed});
  EXPECT_EQ(preloader.PreloadOne(path), NimbErr::SaveError);
  EXPECT_TRUE(Logged("File is deleted during preload link="));
  StorageFake::ChunkAnswer quota;
  quota.err = NimbErr::QuotaExceeded;
  storage_.fake.AnswerChunkOps(101, {quota});
  EXPECT_EQ(preloader.PreloadOne(path), NimbErr::QuotaExceeded);
  EXPECT_TRUE(paths.stopped.load());
  EXPECT_EQ(ops_->run_result.load(), static_cast<uint32_t>(NimbErr::QuotaExceeded));

  // The counting of each outcome.
  for (NimbErr r : {NimbErr::OK, NimbErr::Ignore, NimbErr::SaveError})
    preloader.FilePreloadRecord(r);
  EXPECT_EQ(link_.import_preloaded, 2u);
  EXPECT_EQ(link_.history.data_succeeded, 1u);
  EXPECT_EQ(link_.history.data_failed, 1u);
  ops_->worker_control->StopWorkers();
}

// The import over the fault stub: listings that fail.
class ImportListingFaultTest : public ImportTest {
 protected:
  void SetUp() override {
    AimAtStub(20);
    link_.import_filter_time = 5000;
    records_.Put(link_);
  }
};

TEST_F(ImportListingFaultTest, AFailedListingFailsTheRunAndKeepsTheFilterTime) {
  // The object I/O reports every failed listing as S3Failed: the walk is
  // not retried and the run fails.
  stub_->AddFault(S3Stub::Fault::Status(503, "SlowDown").On("GET").Times(-1));
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::DontExist);
  EXPECT_TRUE(Logged("Failed to list objects bcfg="));
  EXPECT_TRUE(Logged("Failed to count objects bcfg="));
  EXPECT_TRUE(Pauses().empty());
  EXPECT_EQ(link_.state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(Kept().history.state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(link_.import_filter_time, 5000u);
  EXPECT_EQ(Kept().import_filter_time, 5000u);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
}

TEST_F(ImportListingFaultTest, TheRunAfterAFailedOneStartsWithoutItsError) {
  // One link object: a run whose listing fails, then a clean one.
  stub_->AddFault(S3Stub::Fault::Status(503, "SlowDown").On("GET").Times(-1));
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::DontExist);
  ASSERT_EQ(link_.state.code, BucketLinkState::ImportFailed);
  ASSERT_TRUE(ns_.CreatedFiles().empty());

  stub_->ClearFaults();
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(link_.import_err, 0u);
  EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
  EXPECT_EQ(Kept().history.state.code, BucketLinkState::Imported);
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(link_.history.succeeded, 20u);
  EXPECT_EQ(ns_.CreatedFiles().size(), 20u);
}

// The import over the stub with clients whose executor threads stop
// starting from the third start on while `refused` is set, as in a
// container at its limit of threads. Allow() lets every start go and ends
// the back-off of the failed build on the pool's clock.
class ImportClientStartTest : public ImportTest {
 protected:
  void SetUp() override {
    *starts_.refused_from = 3;
    thread_start_ = starts_;
    clock_ = manual_clock_;
    AimAtStub(3);
  }
  void Allow() {
    *starts_.refused = false;
    manual_clock_.Advance(AwsS3ClientPool::kBuildBackoffMaxMs);
  }
  aws_io_test::ThreadStarts starts_;
  aws_io_test::ManualClock manual_clock_;
};

TEST_F(ImportClientStartTest, AClientThatCannotStartFailsTheRunNotTheApplication) {
  EXPECT_NE(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(link_.state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
  EXPECT_TRUE(Logged("Failed to build aws s3 client. bucket_id=1 ver=0 err="));
  // No thread handed the application an error, and nothing asked it to
  // stop.
  EXPECT_TRUE(env_.app().module_failures().empty());
  EXPECT_EQ(env_.app().stop_modules_calls(), 0);

  // Every start allowed, the back-off over: the next run builds one client
  // and imports every object.
  Allow();
  const int before = *starts_.started;
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/f0", "data/in/f1", "data/in/f2"}));
  const AwsS3ClientPool& pool = *h_->pool;
  EXPECT_EQ(*starts_.started - before, static_cast<int>(aws_io_test::ClientThreads(pool)));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(env_.app().module_failures().empty());
  EXPECT_EQ(env_.app().stop_modules_calls(), 0);
}

// A HEAD that finds no client (none could be built) is no failure of the
// object: it is held back without being remembered, so that no number of
// such runs leaves it out, even runs in which other HEADs passed (a client
// built meanwhile), and comes in once a client can be built.
TEST_F(ImportClientStartTest, AnObjectWhoseHeadHadNoClientIsHeldBackWithoutAnEnd) {
  using s3link::importing::FailingObjects;
  using s3link::importing::MissedObjects;
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(4);
  s3link::importing::PreloadQueue paths(4);
  auto memory = std::make_shared<FailingObjects>();
  tiering::ObjectMeta meta;
  meta.key = "f0";
  meta.size = 4;
  meta.last_modified_ms = NowMs() - 2 * FailingObjects::kDayMs;
  for (int run = 0; run < 4; ++run) {
    auto missed = std::make_shared<MissedObjects>(NowMs() + run * FailingObjects::kDayMs, memory);
    s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths,
                                           missed);
    EXPECT_NE(creator.CreateOne(meta), NimbErr::OK);
    missed->Passed(MissedObjects::Request::Head);  // another object's
    missed->Settle();
    EXPECT_EQ(missed->Count(), 1u);
    EXPECT_EQ(missed->FirstKeys(), "f0 err=HEAD(code=130)");
    EXPECT_EQ(missed->LeftOutCount(), 0u);
    EXPECT_EQ(missed->Cap(UINT64_MAX), static_cast<uint64_t>(meta.last_modified_ms));
    EXPECT_EQ(memory->size(), 0u);
  }
  EXPECT_TRUE(ns_.CreatedFiles().empty());

  Allow();
  auto missed = std::make_shared<MissedObjects>(NowMs(), memory);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths,
                                         missed);
  EXPECT_EQ(creator.CreateOne(meta), NimbErr::OK);
  EXPECT_EQ(CreatedFiles(), (std::set<std::string>{"data/in/f0"}));
  EXPECT_EQ(missed->Count(), 0u);
}

// The run's object I/O with listings that fail with a transient status
// while `fails` is not 0 (-1: always); every other operation is the
// harness's.
class FlakyListIO : public tiering::S3IO {
 public:
  explicit FlakyListIO(std::shared_ptr<tiering::S3IO> io) : io_(std::move(io)) {
    bucket_cfg = io_->bucket_cfg;
  }
  ~FlakyListIO() = default;

  tiering::Status ListObjects(tiering::ListObjectsContext& ctx) override {
    if (!only_in.empty() && only_in != PThread::GetCurrentThreadName()) {
      return io_->ListObjects(ctx);
    }
    int left = fails.load();
    while (left != 0 && !fails.compare_exchange_weak(left, left < 0 ? left : left - 1)) {
    }
    if (left != 0) return tiering::Status::S3RetryLater;
    return io_->ListObjects(ctx);
  }
  tiering::Status GetObject(tiering::Context& ctx) override { return io_->GetObject(ctx); }
  tiering::Status HeadObject(tiering::Context& ctx, bool quiet) override {
    return io_->HeadObject(ctx, quiet);
  }
  tiering::Status PutObject(tiering::Context& ctx) override { return io_->PutObject(ctx); }
  tiering::Status DelObject(tiering::Context& ctx) override { return io_->DelObject(ctx); }
  tiering::Status CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                          std::string& upload_id) override {
    return io_->CreateMultipartUploadID(cfg, key, upload_id);
  }
  tiering::Status CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                          const std::string& upload_id,
                                          std::list<tiering::JointPutCompletedPart>& parts,
                                          std::string& new_etag) override {
    return io_->CompleteMultipartUpload(cfg, key, upload_id, parts, new_etag);
  }
  tiering::Status PutJointObject(tiering::JointPutContext& ctx) override {
    return io_->PutJointObject(ctx);
  }
  tiering::BucketTestResult TestBucket(const S3BucketCfg& cfg, bool require_all) override {
    return io_->TestBucket(cfg, require_all);
  }

  std::atomic<int> fails{0};
  // When set, only the listings of the thread of this name fail.
  std::string only_in;

 private:
  std::shared_ptr<tiering::S3IO> io_;
};

TEST_F(ImportListingFaultTest, TransientListingFailuresAreRetriedFifteenTimesPerWalk) {
  auto io = std::make_shared<FlakyListIO>(h_->io);
  // Three failures shared by the two walks: both walks go on.
  io->fails = 3;
  ASSERT_EQ(ops_->CreateWorkerList(2), NimbErr::OK);
  {
    s3link::importing::Control control(ops_.get(), &link_, io, 2);
    control.Start();
    control.Join();
  }
  EXPECT_EQ(Pauses(), std::vector<uint32_t>(3, 1));
  EXPECT_EQ(link_.import_err, 0u);
  EXPECT_EQ(link_.import_total, 20u);
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(ns_.CreatedFiles().size(), 20u);
  EXPECT_TRUE(Logged("Failed to list objects by communication bcfg=") ||
              Logged("Failed to count objects by communication bcfg="));

  // Failures that outlast the retries: each walk gives up after its 15th
  // retry, the run is marked failed and the filter time stays.
  link_.import_filter_time = 5000;
  io->fails = -1;
  {
    std::lock_guard<std::mutex> lock(pauses_mutex_);
    pauses_.clear();
  }
  ASSERT_EQ(ops_->CreateWorkerList(2), NimbErr::OK);
  {
    s3link::importing::Control control(ops_.get(), &link_, io, 2);
    control.Start();
    control.Join();
  }
  EXPECT_EQ(Pauses(), std::vector<uint32_t>(30, 1));
  EXPECT_TRUE(Logged("Stop retry to list objects bcfg="));
  EXPECT_TRUE(Logged("Stop retry to count objects bcfg="));
  EXPECT_TRUE(Logged("retried=15"));
  EXPECT_FALSE(Logged("retried=16"));
  EXPECT_EQ(link_.import_err, static_cast<uint32_t>(NimbErr::RpcSendFailed));
  EXPECT_EQ(link_.import_filter_time, 5000u);
  EXPECT_EQ(ns_.CreatedFiles().size(), 20u);  // nothing more
}

TEST_F(ImportListingFaultTest, ACounterThatGivesUpLeavesTheRunToTheLister) {
  auto io = std::make_shared<FlakyListIO>(h_->io);
  io->fails = -1;
  io->only_in = "s3link_cnt";
  ASSERT_EQ(ops_->CreateWorkerList(2), NimbErr::OK);
  {
    s3link::importing::Control control(ops_.get(), &link_, io, 2);
    ASSERT_EQ(control.Start(), NimbErr::OK);
    EXPECT_EQ(control.Join(), NimbErr::OK);
  }
  EXPECT_EQ(Pauses(), std::vector<uint32_t>(15, 1));
  EXPECT_TRUE(Logged("Stop retry to count objects bcfg="));
  EXPECT_TRUE(Logged("The count of objects stays at import_total=0 link=3"));
  EXPECT_FALSE(Logged("Stop retry to list objects bcfg="));
  EXPECT_EQ(link_.import_err, 0u) << "the listing was complete";
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(ns_.CreatedFiles().size(), 20u);
}

TEST_F(ImportListingFaultTest, OneFailedWalkOfTwoFailsTheRun) {
  // Only one of the two walks meets the refusal; whichever it is, the run
  // fails, and a filter time that the lister's complete walk moved is put
  // back.
  stub_->AddFault(S3Stub::Fault::Status(403, "AccessDenied").On("GET").Times(1));
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::DontExist);
  EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(link_.import_filter_time, 5000u);
}

TEST_F(ImportListingFaultTest, KeysWithDotComponentsAreNotImported) {
  // The objects that the dot keys would alias exist too, so that their
  // metadata can be read whatever the HTTP layer makes of the dots.
  for (const char* key : {"a/../x", "./y", "b/./..", "x", "y"}) stub_->PutObject("bkt", key, "d");
  link_.import_cfg.scope = ImportScope::Prefix;
  link_.import_cfg.prefix = "";
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
  auto created = CreatedFiles();
  EXPECT_EQ(created.count("data/in/x"), 1u);
  EXPECT_EQ(created.count("data/in/y"), 1u);
  EXPECT_EQ(created.size(), 22u);
  for (auto const& [path, file] : ns_.Files()) {
    EXPECT_EQ(path.rfind("data/in/", 0), 0u) << path;
    EXPECT_EQ(path.find("/./"), std::string::npos) << path;
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
  }
  for (auto const& dir : ns_.CreatedDirs()) EXPECT_EQ(dir.find('.'), std::string::npos) << dir;
  EXPECT_EQ(link_.history.failed, 3u);
  EXPECT_TRUE(Logged("Refused obj path=a/../x"));
}

// What one import run asked of the bucket (HEADs, and GETs of objects:
// the preloads' reads) and of the metadata service (file creations).
struct RunCost {
  size_t heads = 0;
  size_t creates = 0;
  size_t gets = 0;
  bool operator==(RunCost const&) const = default;
};
void PrintTo(RunCost const& c, std::ostream* os) {
  *os << "heads=" << c.heads << " creates=" << c.creates << " gets=" << c.gets;
}

// The import over the fault stub with objects of different ages: f<i> was
// last modified 7200 - 300 * i seconds ago. A clean run leaves a filter
// time (the newest time less the run's and a minute) that passes over
// every object but f19. The runs start by a clock that the test can stop
// and move, this node's until it does.
class ImportMissedObjectsTest : public ImportListingFaultTest {
 protected:
  static constexpr int64_t kDayMs = s3link::importing::FailingObjects::kDayMs;

  void SetUp() override {
    ImportListingFaultTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = std::time(nullptr) - 7200;
    for (int i = 0; i < 20; ++i) SetAge(Key(i), base_ + 300 * i);
    ops_->import_clock = [this] {
      const int64_t set = clock_ms_.load();
      return set != 0 ? set : NowMs();
    };
  }
  static std::string Key(int i) { return "f" + std::to_string(i); }
  void SetAge(std::string const& key, time_t modified) {
    ASSERT_TRUE(stub_->SetModified("bkt", key, modified)) << key;
  }
  // The listed last-modified time of f<i>.
  uint64_t Ms(int i) const { return static_cast<uint64_t>(base_ + 300 * i) * 1000; }
  void FailHeads(S3Stub::Fault fault, std::vector<std::string> const& keys) {
    for (auto const& key : keys) stub_->AddFault(S3Stub::Fault(fault).On("HEAD", key).Times(-1));
  }
  void ExpectImported(NimbErr r, NimbErr expected = NimbErr::OK) {
    EXPECT_EQ(r, expected);
    EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
    EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
    EXPECT_EQ(Kept().history.state.code, BucketLinkState::Imported);
  }
  // Every object's file is there, each created once.
  void ExpectEveryFileOnce(size_t n = 20) {
    EXPECT_EQ(ns_.CreatedFiles().size(), n);
    auto created = CreatedFiles();
    EXPECT_EQ(created.size(), n);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(created.count("data/in/" + Key(i)), 1u) << i;
  }
  // The filter time of a run with nothing held back: past f18.
  void ExpectNothingHeldBack() {
    EXPECT_GT(link_.import_filter_time, Ms(18));
    EXPECT_LE(link_.import_filter_time, Ms(19) - 60000);
  }
  // One run of `link`, settled, and what it asked for.
  RunCost Run(BucketLink& link) {
    stub_->ClearRequests();
    const size_t creates = ns_.Answered(MkFileWithPatternMsg::kType);
    ExpectImported(ops_->ImportLink(link, false));
    RunCost cost;
    for (auto const& r : stub_->Requests()) {
      cost.heads += r.method == "HEAD" ? 1 : 0;
      cost.gets += r.method == "GET" && !r.key.empty() ? 1 : 0;
    }
    cost.creates = ns_.Answered(MkFileWithPatternMsg::kType) - creates;
    return cost;
  }
  // Puts `n` objects "<prefix><i>" dated `modified_ms` (whole seconds).
  void PutObjects(std::string const& prefix, int n, int64_t modified_ms) {
    for (int i = 0; i < n; ++i) {
      const std::string key = prefix + std::to_string(i);
      stub_->PutObject("bkt", key, "data");
      SetAge(key, static_cast<time_t>(modified_ms / 1000));
    }
  }
  // The number of the objects "<prefix><i>" (i < n) without a file, or
  // without data when the link preloads it.
  size_t Missing(std::string const& prefix, int n) const {
    auto files = ns_.Files();
    auto hot = ns_.HotSizes();
    const bool data = link_.import_cfg.preload == PreloadMode::MetaData;
    size_t missing = 0;
    for (int i = 0; i < n; ++i) {
      const std::string path = "data/in/" + prefix + std::to_string(i);
      missing += files.count(path) == 0 || (data && hot.count(path) == 0) ? 1 : 0;
    }
    return missing;
  }
  // What the node remembers of link 3's failing objects.
  std::shared_ptr<s3link::importing::FailingObjects> Memory() {
    return ops_->failing_objects->Of(3);
  }

  time_t base_ = 0;
  // Stops the runs' clock at this node's, and returns where.
  int64_t StopClock() {
    clock_ms_ = NowMs();
    return clock_ms_.load();
  }

  std::atomic<int64_t> clock_ms_{0};  // 0: the runs' clock is this node's
};

struct HeadFault {
  char const* name;
  S3Stub::Fault fault;
};
void PrintTo(HeadFault const& f, std::ostream* os) { *os << f.name; }

class ImportHeadFaultTest : public ImportMissedObjectsTest,
                            public ::testing::WithParamInterface<HeadFault> {};

TEST_P(ImportHeadFaultTest, ObjectsWhoseHeadFailedAreListedAgainByTheNextRun) {
  // One link object: a run in which three HEADs fail past the client's
  // retries, then a clean incremental run.
  FailHeads(GetParam().fault, {"f2", "f5", "f8"});
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(link_.history.succeeded, 17u);
  EXPECT_EQ(link_.history.failed, 3u);
  EXPECT_EQ(CreatedFiles().size(), 17u);
  // The next run lists from the oldest object that failed, included.
  EXPECT_EQ(link_.import_filter_time, Ms(2));
  // One line names what holds the run back.
  auto held = env_.log.LinesWith("Objects not imported are listed again from filter_time=" +
                                 std::to_string(Ms(2)) + " count=3 link=3 first=[");
  ASSERT_EQ(held.size(), 1u);
  for (const char* key : {"f2 err=", "f5 err=", "f8 err="}) {
    EXPECT_NE(held[0].find(key), std::string::npos) << held[0];
  }
  EXPECT_EQ(held[0].find("WARN"), 1u) << held[0];

  stub_->ClearFaults();
  ExpectImported(ops_->ImportLink(link_, false));
  // f2 to f19 listed again: the three missing files made, the others
  // found present.
  EXPECT_EQ(link_.history.total, 18u);
  EXPECT_EQ(link_.history.succeeded, 3u);
  EXPECT_EQ(link_.history.skipped, 15u);
  EXPECT_EQ(link_.history.failed, 0u);
  EXPECT_EQ(Kept().history.succeeded, 3u);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImportHeadFaultTest,
    ::testing::Values(HeadFault{"Status503", S3Stub::Fault::Status(503, "SlowDown")},
                      HeadFault{"Status500", S3Stub::Fault::Status(500, "InternalError")},
                      HeadFault{"Reset", S3Stub::Fault::Reset()}),
    [](::testing::TestParamInfo<HeadFault> const& info) { return std::string(info.param.name); });

TEST_F(ImportMissedObjectsTest, AnObjectRefusedUntilItsReadIsAllowedIsListedAgainByEveryRun) {
  // 301 objects; the oldest answers 403 to its HEAD (a policy that lets
  // the node list the bucket but not read that object) until an operator
  // mends it. The price of holding it back: while it is refused, each run
  // lists it and every object newer than it again, and names it.
  for (int i = 0; i < 280; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "g%03d", i);
    stub_->PutObject("bkt", key, "d");
    SetAge(key, base_ + 20 * i);  // all older than f19
  }
  stub_->PutObject("bkt", "old", "d");
  SetAge("old", base_ - 600);
  const uint64_t old_ms = static_cast<uint64_t>(base_ - 600) * 1000;
  FailHeads(S3Stub::Fault::Status(403, "AccessDenied"), {"old"});
  const std::string held =
      "Objects not imported are listed again from filter_time=" + std::to_string(old_ms) +
      " count=1 link=3 first=[old err=HEAD(code=129)]";

  EXPECT_EQ(Run(link_), (RunCost{301, 300}));
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_EQ(link_.import_filter_time, old_ms);
  EXPECT_EQ(Kept().import_filter_time, old_ms);
  EXPECT_EQ(env_.log.LinesWith(held).size(), 1u);
  EXPECT_FALSE(Logged("Object left out for good"));

  EXPECT_EQ(Run(link_), (RunCost{301, 300}));
  EXPECT_EQ(link_.history.skipped, 300u);
  EXPECT_EQ(env_.log.LinesWith(held).size(), 2u);

  // Allowed: the object comes in with the objects written meanwhile, and
  // the run after lists only from the newest.
  stub_->ClearFaults();
  for (int i = 0; i < 100; ++i) stub_->PutObject("bkt", "n" + std::to_string(i), "d");
  EXPECT_EQ(Run(link_), (RunCost{401, 401}));
  EXPECT_EQ(link_.history.succeeded, 101u);
  EXPECT_EQ(CreatedFiles().count("data/in/old"), 1u);
  EXPECT_EQ(ns_.CreatedFiles().size(), 401u);
  EXPECT_EQ(env_.log.LinesWith("Objects not imported are listed again").size(), 2u);
  EXPECT_EQ(Run(link_), (RunCost{100, 100}));  // the new ones, of the last minute
  EXPECT_EQ(link_.history.succeeded, 0u);
}

// An object that fails for ever in every run, the others passing.
struct ForeverFailure {
  char const* name;
  std::optional<S3Stub::Fault> head;  // on every HEAD of f0
  bool preload_503;                   // every read of f0's data answered 503 (data preloaded)
  char const* err;                    // what the log names
};
void PrintTo(ForeverFailure const& f, std::ostream* os) { *os << f.name; }

// The runs preload the data when the failure is a preload's.
class ImportForeverFailureTest : public ImportMissedObjectsTest,
                                 public ::testing::WithParamInterface<ForeverFailure> {
 protected:
  void SetUp() override {
    ImportMissedObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    ForeverFailure const& f = GetParam();
    if (f.head) FailHeads(*f.head, {"f0"});
    if (f.preload_503) {
      link_.import_cfg.preload = PreloadMode::MetaData;
      records_.Put(link_);
      stub_->AddFault(S3Stub::Fault::Status(503).On("GET", "f0").Times(-1));
    }
  }
  // The line naming f0 as left out, first failed at `first_ms` and failed
  // in `runs` runs.
  std::string LeftOut(int64_t first_ms, int runs) const {
    return "Objects that failed for over a day in 3 runs or more are left out, set import_all to "
           "import them count=1 link=3 first=[f0 err=" +
           std::string(GetParam().err) + " first_failed=" + std::to_string(first_ms) +
           " runs=" + std::to_string(runs) + "]";
  }
};

TEST_P(ImportForeverFailureTest, AnObjectFailingForADayInThreeRunsIsLeftOutAndCapsNothing) {
  // Runs 25 hours apart, 30 new objects before each, each batch dated two
  // minutes after the one before. f0 first fails in the first run; the
  // second, over a day later, holds it still; the third leaves it out.
  const int64_t first = StopClock();
  const int64_t batches = NowMs() - 20 * 60000;
  const std::string held =
      "Objects not imported are listed again from filter_time=" + std::to_string(Ms(0)) +
      " count=1 link=3 first=[f0 err=" + GetParam().err + "]";
  std::vector<RunCost> costs;
  for (int run = 0; run < 6; ++run) {
    clock_ms_ = first + run * (kDayMs + 3600000);
    PutObjects("n" + std::to_string(run) + "/", 30, batches + run * 120000);
    costs.push_back(Run(link_));
    EXPECT_EQ(env_.log.LinesWith(held).size(), std::min(run + 1, 2)) << run;
    EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
    if (run >= 2) {
      EXPECT_GT(link_.import_filter_time, Ms(19)) << run;
    }
  }
  // Until f0 is left out every run lists every object again; then only the
  // new ones and those of the run before's last minute.
  std::vector<size_t> heads;
  for (RunCost const& c : costs) heads.push_back(c.heads);
  EXPECT_EQ(heads, (std::vector<size_t>{50, 80, 110, 60, 60, 60}));
  const auto named = env_.log.LinesWith(LeftOut(first, 3));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].find("WARN"), 1u) << named[0];
  EXPECT_EQ(env_.log.LinesWith("are left out, set import_all").size(), 1u);
  EXPECT_EQ(Missing("f", 1), 1u);  // f0

  // A run of every object, f0 still failing: it is left out at once, and
  // the filter time passes it.
  clock_ms_ += kDayMs;
  link_.import_cfg.import_all = true;
  records_.Put(link_);
  const int64_t newest = batches + 6 * 120000;
  PutObjects("n6/", 1, newest);
  Run(link_);
  EXPECT_EQ(env_.log.LinesWith(LeftOut(first, 4)).size(), 1u);
  EXPECT_EQ(env_.log.LinesWith(held).size(), 2u);
  EXPECT_GE(link_.import_filter_time + 60000 + 5000, static_cast<uint64_t>(newest / 1000 * 1000));
  EXPECT_FALSE(Kept().import_cfg.import_all);

  // Mended: a run of every object brings it in, and it is forgotten.
  stub_->ClearFaults();
  clock_ms_ += kDayMs;
  link_.import_cfg.import_all = true;
  records_.Put(link_);
  Run(link_);
  EXPECT_EQ(Missing("f", 20), 0u);
  EXPECT_EQ(Missing("n5/", 30), 0u);
  EXPECT_EQ(Memory()->size(), 0u);
  EXPECT_EQ(env_.log.LinesWith("are left out, set import_all").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImportForeverFailureTest,
    ::testing::Values(
        ForeverFailure{"Head404", S3Stub::Fault::Status(404), false, "HEAD(code=134)"},
        ForeverFailure{"Head400", S3Stub::Fault::Status(400), false, "HEAD(code=128)"},
        ForeverFailure{"Head403", S3Stub::Fault::Status(403, "AccessDenied"), false,
                       "HEAD(code=129)"},
        ForeverFailure{"Preload503", std::nullopt, true, "Preload(S3Error)"}),
    [](::testing::TestParamInfo<ForeverFailure> const& info) {
      return std::string(info.param.name);
    });

// The runs in which the twelve objects old0 to old11, two to three days
// old, fail: a first run, a run of every object (the filter time is past
// them), or the first run after a pause of three days.
enum class FailingRun { First, EveryObject, AfterAPause };
using OneRunFailure = std::tuple<ForeverFailure, FailingRun>;

class ImportOneRunFailureTest : public ImportMissedObjectsTest,
                                public ::testing::WithParamInterface<OneRunFailure> {};
std::string OneRunFailureName(::testing::TestParamInfo<OneRunFailure> const& info) {
  static char const* const kRuns[] = {"InAFirstRun", "InARunOfEveryObject", "AfterAThreeDayPause"};
  return std::string(std::get<0>(info.param).name) +
         kRuns[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(ImportOneRunFailureTest, AFailureOfOneRunLosesNothingOnceMended) {
  auto const& [f, kind] = GetParam();
  if (f.preload_503) {
    link_.import_cfg.preload = PreloadMode::MetaData;
    records_.Put(link_);
  }
  const int64_t now = StopClock();
  if (kind == FailingRun::EveryObject) {
    link_.import_filter_time = static_cast<uint64_t>(now - kDayMs);
    link_.import_cfg.import_all = true;
    records_.Put(link_);
  } else if (kind == FailingRun::AfterAPause) {
    clock_ms_ = now - 3 * kDayMs;
    Run(link_);
    clock_ms_ = now;
  }
  for (int i = 0; i < 12; ++i) {
    PutObjects("old" + std::to_string(i) + "x", 1, now - 3 * kDayMs + (1 + 2 * i) * 3600000);
  }
  if (f.head) stub_->AddFault(S3Stub::Fault(*f.head).On("HEAD", "old").Times(-1));
  if (f.preload_503) stub_->AddFault(S3Stub::Fault::Status(503).On("GET", "old").Times(-1));
  Run(link_);
  size_t failed = 0;
  for (int i = 0; i < 12; ++i) failed += Missing("old" + std::to_string(i) + "x", 1);
  EXPECT_EQ(failed, 12u);
  EXPECT_EQ(Missing("f", 20), 0u);
  EXPECT_FALSE(Logged("are left out, set import_all"));
  EXPECT_FALSE(Kept().import_cfg.import_all);

  // Mended: the next run brings every one of them in.
  stub_->ClearFaults();
  clock_ms_ = now + 3600000;
  Run(link_);
  size_t missing = 0;
  for (int i = 0; i < 12; ++i) missing += Missing("old" + std::to_string(i) + "x", 1);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(Missing("f", 20), 0u);
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImportOneRunFailureTest,
    ::testing::Combine(
        ::testing::Values(ForeverFailure{"Head404", S3Stub::Fault::Status(404), false, ""},
                          ForeverFailure{"Head400", S3Stub::Fault::Status(400), false, ""},
                          ForeverFailure{"Head403", S3Stub::Fault::Status(403, "AccessDenied"),
                                         false, ""},
                          ForeverFailure{"Preload503", std::nullopt, true, ""}),
        ::testing::Values(FailingRun::First, FailingRun::EveryObject, FailingRun::AfterAPause)),
    OneRunFailureName);

TEST_F(ImportMissedObjectsTest, EveryHeadRefusedForFourRunsADayApartLosesNothingOnceMended) {
  // Credentials revoked for four days: every HEAD of four daily runs is
  // refused, ten new objects coming before each.
  const int64_t now = StopClock();
  stub_->AddFault(S3Stub::Fault::Status(403, "AccessDenied").On("HEAD").Times(-1));
  for (int day = 0; day < 4; ++day) {
    clock_ms_ = now - (4 - day) * kDayMs;
    for (int i = 0; i < 10; ++i) {
      PutObjects("d" + std::to_string(day) + "/" + std::to_string(i) + "x", 1,
                 clock_ms_.load() - (20 - 2 * i) * 3600000);
    }
    Run(link_);
    EXPECT_EQ(link_.history.succeeded, 0u);
    // Held back from the oldest, written 20 hours before the first run.
    EXPECT_EQ(link_.import_filter_time,
              static_cast<uint64_t>(now - 4 * kDayMs - 20 * 3600000) / 1000 * 1000);
  }
  EXPECT_FALSE(Logged("are left out, set import_all"));
  // Such runs count for no object.
  EXPECT_EQ(Memory()->size(), 0u);

  stub_->ClearFaults();
  clock_ms_ = now;
  Run(link_);
  EXPECT_EQ(link_.history.succeeded, 60u);
  EXPECT_EQ(Missing("f", 20), 0u);
  for (int day = 0; day < 4; ++day) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(Missing("d" + std::to_string(day) + "/" + std::to_string(i) + "x", 1), 0u)
          << day << " " << i;
    }
  }
  ExpectNothingHeldBack();
}

TEST_F(ImportMissedObjectsTest, ANodeRestartHoldsAFailingObjectBackAgainAndLosesNothing) {
  // f0 fails in two runs a day apart; the node restarts; the third run,
  // two days after the first failure, holds it back again.
  FailHeads(S3Stub::Fault::Status(404), {"f0"});
  const int64_t first = StopClock();
  Run(link_);
  clock_ms_ = first + kDayMs;
  Run(link_);
  EXPECT_EQ(Memory()->size(), 1u);
  ops_->failing_objects = std::make_shared<s3link::importing::FailingObjectsByLink>();
  clock_ms_ = first + 2 * kDayMs;
  EXPECT_EQ(Run(link_).heads, 20u);
  EXPECT_EQ(link_.import_filter_time, Ms(0));
  EXPECT_FALSE(Logged("are left out, set import_all"));
  EXPECT_EQ(env_.log
                .LinesWith("Objects not imported are listed again from filter_time=" +
                           std::to_string(Ms(0)) + " count=1 link=3 first=[f0 err=")
                .size(),
            3u);

  stub_->ClearFaults();
  clock_ms_ = first + 3 * kDayMs;
  Run(link_);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

// An object failing for one run, by its age and the run.
struct AgedFailure {
  char const* name;
  time_t age_s;        // how long before the run it was last modified
  S3Stub::Fault head;  // on every HEAD of it in the first run
  bool import_all;     // the first run imports every object
};
void PrintTo(AgedFailure const& f, std::ostream* os) { *os << f.name; }

class ImportAgedFailureTest : public ImportMissedObjectsTest,
                              public ::testing::WithParamInterface<AgedFailure> {};

TEST_P(ImportAgedFailureTest, AFailureOfOneRunHoldsItsObjectBackWhateverItsAge) {
  AgedFailure const& f = GetParam();
  const time_t modified = std::time(nullptr) - f.age_s;
  stub_->PutObject("bkt", "aged", "d");
  SetAge("aged", modified);
  FailHeads(f.head, {"aged"});
  link_.import_cfg.import_all = f.import_all;
  records_.Put(link_);
  Run(link_);
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_TRUE(Logged("Objects not imported are listed again"));
  EXPECT_FALSE(Logged("are left out, set import_all"));
  EXPECT_EQ(link_.import_filter_time, static_cast<uint64_t>(modified) * 1000);

  // Mended: the next run brings it in.
  stub_->ClearFaults();
  Run(link_);
  EXPECT_EQ(CreatedFiles().count("data/in/aged"), 1u);
  ExpectNothingHeldBack();
  EXPECT_EQ(ns_.CreatedFiles().size(), 21u);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, ImportAgedFailureTest,
    ::testing::Values(
        AgedFailure{"HourOld403", 3600, S3Stub::Fault::Status(403, "AccessDenied"), false},
        AgedFailure{"HourOld401", 3600, S3Stub::Fault::Status(401), false},
        AgedFailure{"TwoDaysOld403", 2 * 86400, S3Stub::Fault::Status(403, "AccessDenied"), false},
        AgedFailure{"TwoDaysOld401OfARunOfEveryObject", 2 * 86400, S3Stub::Fault::Status(401),
                    true},
        AgedFailure{"TwoDaysOld503OfARunOfEveryObject", 2 * 86400,
                    S3Stub::Fault::Status(503, "SlowDown"), true},
        AgedFailure{"TwoDaysOld429", 2 * 86400, S3Stub::Fault::Status(429), false},
        AgedFailure{"TwoDaysOldReset", 2 * 86400, S3Stub::Fault::Reset(), false}),
    [](::testing::TestParamInfo<AgedFailure> const& info) { return std::string(info.param.name); });

// A preload of f3 whose data load the store fails for the storage
// services, by the object's age.
struct PreloadFailure {
  char const* name;
  int status;         // the store's answer to every GET of f3's data
  bool two_days_old;  // f3 was last modified two days before the run
  char const* err;    // what the log names
};
void PrintTo(PreloadFailure const& f, std::ostream* os) { *os << f.name; }

class ImportPreloadFailureTest : public ImportMissedObjectsTest,
                                 public ::testing::WithParamInterface<PreloadFailure> {
 protected:
  void SetUp() override {
    ImportMissedObjectsTest::SetUp();
    link_.import_cfg.preload = PreloadMode::MetaData;
    records_.Put(link_);
  }
};

TEST_P(ImportPreloadFailureTest, AFailedPreloadIsDoneByTheNextRun) {
  PreloadFailure const& f = GetParam();
  const uint64_t f3_ms =
      f.two_days_old ? static_cast<uint64_t>(std::time(nullptr) - 2 * 86400) * 1000 : Ms(3);
  if (f.two_days_old) SetAge("f3", static_cast<time_t>(f3_ms / 1000));
  stub_->AddFault(S3Stub::Fault::Status(f.status).On("GET", "f3").Times(-1));
  Run(link_);
  EXPECT_EQ(link_.history.succeeded, 20u);
  EXPECT_EQ(link_.history.data_succeeded, 19u);
  EXPECT_EQ(link_.history.data_failed, 1u);
  EXPECT_EQ(ns_.HotSizes().size(), 19u);
  EXPECT_EQ(ns_.HotSizes().count("data/in/f3"), 0u);
  EXPECT_EQ(env_.log.LinesWith(std::string("Failed to preload one path=/data/in/f3 err=")).size(),
            1u);
  EXPECT_EQ(env_.log
                .LinesWith("Objects not imported are listed again from filter_time=" +
                           std::to_string(f3_ms) + " count=1 link=3 first=[f3 err=" + f.err + "]")
                .size(),
            1u);
  EXPECT_EQ(link_.import_filter_time, f3_ms);

  // Mended: the next run finds the file present and loads its data.
  stub_->ClearFaults();
  Run(link_);
  EXPECT_EQ(ns_.HotSizes()["data/in/f3"], 4);
  EXPECT_EQ(link_.history.data_failed, 0u);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImportPreloadFailureTest,
    ::testing::Values(PreloadFailure{"Get403", 403, false, "Preload(PermissionDenied)"},
                      PreloadFailure{"Get503", 503, false, "Preload(S3Error)"},
                      PreloadFailure{"Get403TwoDaysOld", 403, true, "Preload(PermissionDenied)"},
                      PreloadFailure{"Get503TwoDaysOld", 503, true, "Preload(S3Error)"}),
    [](::testing::TestParamInfo<PreloadFailure> const& info) {
      return std::string(info.param.name);
    });

class ImportPreloadQuotaTest : public ImportMissedObjectsTest,
                               public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ImportPreloadQuotaTest, AfterASpaceQuotaStopEveryFileIsPreloaded) {
  // The first preload meets the project's space quota; the preloader that
  // ran it stops, the others (if any) go on. Then the project has room.
  // f0, listed and preloaded first, is the newest object: the run must
  // hold back every file it did not preload, not only f0.
  SetAge("f0", base_ + 300 * 20);
  link_.threads = GetParam();
  link_.import_cfg.preload = PreloadMode::MetaData;
  records_.Put(link_);
  StorageFake::ChunkAnswer quota;
  quota.err = NimbErr::QuotaExceeded;
  storage_.fake.AnswerChunkOpsOf(StorageFake::kPreload, {quota});
  ExpectImported(ops_->ImportLink(link_, false), NimbErr::QuotaExceeded);
  EXPECT_EQ(link_.history.succeeded, 20u);
  EXPECT_LT(ns_.HotSizes().size(), 20u);
  EXPECT_TRUE(Logged("Objects not imported are listed again from filter_time="));

  ops_->Reset();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(ns_.HotSizes().size(), 20u);
  EXPECT_EQ(link_.history.data_failed, 0u);
  ExpectEveryFileOnce();
  EXPECT_GT(link_.import_filter_time, Ms(19));  // nothing held back
}

INSTANTIATE_TEST_SUITE_P(Threads, ImportPreloadQuotaTest, ::testing::Values(1u, 4u));

// A failure of f0, the oldest object, and whether a later run can mend it.
struct F0Failure {
  char const* name;
  std::optional<S3Stub::Fault> head;  // on every HEAD of f0
  std::vector<NimbErr> creations;     // the answers to f0's file creations
  bool for_good;                      // no later run can import f0
  char const* err;                    // what the log names
};
void PrintTo(F0Failure const& f, std::ostream* os) { *os << f.name; }

class ImportF0FailureTest : public ImportMissedObjectsTest,
                            public ::testing::WithParamInterface<F0Failure> {};

TEST_P(ImportF0FailureTest, OnlyAFailureThatMayPassHoldsTheRunBack) {
  F0Failure const& f = GetParam();
  link_.threads = 1;  // f0, listed first, is the first file created
  if (f.head) FailHeads(*f.head, {"f0"});
  ns_.FailMkFile(f.creations);
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_EQ(link_.history.succeeded, 19u);
  const std::string for_good = std::string("Object left out for good obj=f0 reason=") + f.err;
  const std::string held =
      "Objects not imported are listed again from filter_time=" + std::to_string(Ms(0)) +
      " count=1 link=3 first=[f0 err=" + f.err + "]";
  if (f.for_good) {
    EXPECT_EQ(env_.log.LinesWith(for_good + " link=3").size(), 1u);
    EXPECT_FALSE(Logged("Objects not imported are listed again"));
    ExpectNothingHeldBack();
  } else {
    EXPECT_EQ(env_.log.LinesWith(held).size(), 1u);
    EXPECT_FALSE(Logged("Object left out for good"));
    EXPECT_EQ(link_.import_filter_time, Ms(0));
  }

  // A run without the failure lists f0 again only when it was held back.
  stub_->ClearFaults();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, f.for_good ? 1u : 20u);
  EXPECT_EQ(CreatedFiles().count("data/in/f0"), f.for_good ? 0u : 1u);
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImportF0FailureTest,
    ::testing::Values(
        F0Failure{
            "Head403", S3Stub::Fault::Status(403, "AccessDenied"), {}, false, "HEAD(code=129)"},
        F0Failure{"Head403WithoutBody", S3Stub::Fault::Status(403), {}, false, "HEAD(code=129)"},
        F0Failure{"Head401", S3Stub::Fault::Status(401), {}, false, "HEAD(code=129)"},
        F0Failure{"Head429", S3Stub::Fault::Status(429), {}, false, "HEAD(code=130)"},
        F0Failure{"Head503", S3Stub::Fault::Status(503), {}, false, "HEAD(code=131)"},
        // A gateway or a replica behind the listing that answers "not found".
        F0Failure{"Head404", S3Stub::Fault::Status(404), {}, false, "HEAD(code=134)"},
        F0Failure{"NameTooLong", std::nullopt, {NimbErr::NameTooLong}, true, "NameTooLong"},
        F0Failure{"InvalidName", std::nullopt, {NimbErr::InvalidArgument}, true, "InvalidArgument"},
        F0Failure{"NoSpace", std::nullopt, {NimbErr::NoSpaceLeft}, false, "NoSpaceLeft"},
        F0Failure{"Internal", std::nullopt, {NimbErr::InternalError}, false, "InternalError"},
        F0Failure{"Unreachable", std::nullopt, std::vector<NimbErr>(16, NimbErr::RpcTimedout),
                  false, "RpcTimedout"}),
    [](::testing::TestParamInfo<F0Failure> const& info) { return std::string(info.param.name); });

// Entries of the namespace and keys of the bucket (dated before f18) that
// meet at data/in/c.
struct KindRow {
  char const* name;
  std::vector<std::string> files;  // under data/in, before the run
  std::vector<std::string> dirs;   // under data/in, before the run
  std::vector<std::string> keys;
  uint64_t created, skipped, failed;
};
void PrintTo(KindRow const& r, std::ostream* os) { *os << r.name; }

class ImportKindTest : public ImportMissedObjectsTest,
                       public ::testing::WithParamInterface<KindRow> {};

TEST_P(ImportKindTest, APathHeldByAnEntryOfTheOtherKindHoldsNothingBack) {
  KindRow const& r = GetParam();
  for (auto const& f : r.files) {
    NamespaceFake::File file;
    file.key = f;
    file.link_id = 3;
    ns_.AddFile("data/in/" + f, file);
  }
  for (auto const& d : r.dirs) ns_.AddDir("data/in/" + d);
  for (auto const& key : r.keys) {
    stub_->PutObject("bkt", key, "d");
    SetAge(key, base_ + 100);
  }
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.succeeded, 20 + r.created);
  EXPECT_EQ(link_.history.skipped, r.skipped);
  EXPECT_EQ(link_.history.failed, r.failed);
  EXPECT_EQ(env_.log.LinesWith("Object left out for good obj=c").size(), r.failed);
  EXPECT_EQ(env_.log.LinesWith("reason=NotDir link=3").size(), r.failed);
  EXPECT_EQ(env_.log.LinesWith("File already exist link=").size(), r.skipped);
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ImportKindTest,
    ::testing::Values(KindRow{"FileHoldsTheDirectory", {"c"}, {}, {"c/d"}, 0, 0, 1},
                      KindRow{"DirectoryHoldsTheFile", {}, {"c"}, {"c"}, 0, 0, 1},
                      KindRow{"BothInOneRun", {}, {}, {"c", "c/d"}, 1, 0, 1},
                      // The opposite: the object's own file is found present.
                      KindRow{"TheFileIsPresent", {"c"}, {}, {"c"}, 0, 1, 0},
                      KindRow{"TheDirectoryIsPresent", {}, {"c"}, {"c/d"}, 1, 0, 0}),
    [](::testing::TestParamInfo<KindRow> const& info) { return std::string(info.param.name); });

TEST_F(ImportMissedObjectsTest, TheRunNamesTheFirstTenObjectsItHoldsBack) {
  // f1 and f10 to f19: eleven objects. (An answer to a HEAD has no body:
  // the status alone tells what failed.)
  FailHeads(S3Stub::Fault::Status(503), {"f1"});
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.import_filter_time, Ms(1));
  auto held = env_.log.LinesWith("Objects not imported are listed again from filter_time=" +
                                 std::to_string(Ms(1)) + " count=11 link=3 first=[");
  ASSERT_EQ(held.size(), 1u);
  size_t named = 0;
  for (size_t at = 0; (at = held[0].find(" err=HEAD(code=131)", at)) != std::string::npos; ++at) {
    ++named;
  }
  EXPECT_EQ(named, 10u) << held[0];
}

TEST_F(ImportMissedObjectsTest, ObjectsNoLaterRunCanImportHoldNothingBack) {
  // A key with a dot-dot component is never a path (its alias x exists,
  // so that its HEAD would succeed however the HTTP layer reads the dots).
  // Older than f18.
  for (const char* key : {"a/../x", "x"}) {
    stub_->PutObject("bkt", key, "d");
    SetAge(key, base_ + 150);
  }
  link_.import_cfg.import_all = true;
  records_.Put(link_);
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 22u);
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_TRUE(Logged("Refused obj path=a/../x"));
  ExpectNothingHeldBack();
  EXPECT_FALSE(link_.import_cfg.import_all);
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_FALSE(Logged("Objects not imported are listed again"));
}

TEST_F(ImportMissedObjectsTest, ImportAllIsClearedAndTheNextRunListsOnlyFromTheMissedObject) {
  // One link object: a run of every object (the filter time is past them
  // all) in which f5 fails, then a clean incremental run.
  link_.import_filter_time = Ms(19) + 1;
  link_.import_cfg.import_all = true;
  records_.Put(link_);
  FailHeads(S3Stub::Fault::Status(503, "SlowDown"), {"f5"});
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_FALSE(link_.import_cfg.import_all);
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_EQ(link_.import_filter_time, Ms(5));
  EXPECT_EQ(Kept().import_filter_time, Ms(5));

  // f5 to f19 are listed, not every object.
  stub_->ClearFaults();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 15u);
  EXPECT_EQ(link_.history.succeeded, 1u);
  EXPECT_EQ(link_.history.skipped, 14u);
  EXPECT_FALSE(link_.import_cfg.import_all);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

TEST_F(ImportMissedObjectsTest, ImportAllIsKeptUntilTheNewFilterTimeIs) {
  // A run of every object (the kept filter time is past them all) in which
  // f5 fails, and whose history update at the end the management service
  // refuses: the node's next runs start from the record it keeps.
  link_.import_filter_time = Ms(19) + 1;
  link_.import_cfg.import_all = true;
  records_.Put(link_);
  FailHeads(S3Stub::Fault::Status(503, "SlowDown"), {"f5"});
  records_.Refuse(
      [](LinkRecordsFake::Request const& r) {
        return r.op.sub == BucketLinkOp::HistoryUpdate &&
               r.link.history.state.code == BucketLinkState::Imported;
      },
      5);  // EIO
  EXPECT_NE(ops_->ImportLink(link_, false), NimbErr::OK);
  EXPECT_EQ(link_.history.failed, 1u);
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
  EXPECT_EQ(Kept().import_filter_time, Ms(19) + 1);
  EXPECT_TRUE(Kept().import_cfg.import_all);
  EXPECT_EQ(Updates().back(), BucketLinkOp::HistoryUpdate);

  records_.Refuse(nullptr, 0);
  stub_->ClearFaults();
  link_ = Kept();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_EQ(link_.history.succeeded, 1u);
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_EQ(Updates().back(), BucketLinkOp::Config);
  link_ = Kept();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 1u);  // f19, of the run before's last minute
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

TEST_F(ImportMissedObjectsTest, TheFilterTimeSkipsOlderObjectsAndImportAllTakesThemOnce) {
  // An object modified at the filter time is imported, one modified a
  // millisecond before it is not.
  link_.import_filter_time = Ms(5);
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 15u);
  EXPECT_EQ(CreatedFiles().count("data/in/f5"), 1u);
  EXPECT_EQ(CreatedFiles().count("data/in/f4"), 0u);
  EXPECT_TRUE(Logged("This object is already imported last_modify_time=" + std::to_string(Ms(4)) +
                     " filter_time=" + std::to_string(Ms(5)) + " key=f4"));
  link_.import_filter_time = Ms(5) + 1;
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 14u);
  // Past every object, behind the clock: nothing is listed.
  link_.import_filter_time = Ms(19) + 1;
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 0u);
  EXPECT_FALSE(Logged("Filter time ahead of this node's clock"));

  // import_all takes every object whatever its age, once, and is cleared
  // last.
  link_.import_filter_time = Ms(19) + 1;
  link_.import_cfg.import_all = true;
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.succeeded, 5u);
  EXPECT_EQ(link_.history.skipped, 15u);
  ExpectEveryFileOnce();
  EXPECT_FALSE(link_.import_cfg.import_all);
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_EQ(Updates().back(), BucketLinkOp::Config);
}

TEST_F(ImportMissedObjectsTest, AKeptFilterTimeAheadOfTheClockListsEveryObjectOnce) {
  // A record left a day ahead (by an older rule, or a node whose clock ran
  // ahead); the objects were written since with the true time.
  const uint64_t ahead = static_cast<uint64_t>(NowMs()) + 86400000;
  link_.import_filter_time = ahead;
  records_.Put(link_);
  const std::string warned =
      "Filter time ahead of this node's clock, every object is listed "
      "filter_time=" +
      std::to_string(ahead) + " clock=";
  // A run that fails keeps the time, so the next lists every object too.
  stub_->AddFault(S3Stub::Fault::Status(503, "SlowDown").On("GET").Times(-1));
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::DontExist);
  EXPECT_EQ(link_.import_filter_time, ahead);
  EXPECT_EQ(Kept().import_filter_time, ahead);
  stub_->ClearFaults();

  link_ = Kept();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.succeeded, 20u);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
  EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
  const auto lines = env_.log.LinesWith(warned);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("WARN"), 1u) << lines[1];
  EXPECT_NE(lines[1].find(" link=3"), std::string::npos) << lines[1];

  // The run after lists only from its own filter time.
  link_ = Kept();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 1u);
  EXPECT_EQ(env_.log.LinesWith("Filter time ahead of this node's clock").size(), 2u);
}

TEST_F(ImportMissedObjectsTest, EveryRunFromTheKeptRecordMovesItsFilterTime) {
  // A key that is never a path counts failed on every run; each run starts
  // from the record the management service keeps.
  for (const char* key : {"a/../x", "x"}) {
    stub_->PutObject("bkt", key, "d");
    SetAge(key, base_ + 150);
  }
  std::vector<uint64_t> totals;
  for (int run = 0; run < 3; ++run) {
    link_ = Kept();
    ExpectImported(ops_->ImportLink(link_, false));
    totals.push_back(link_.history.total);
    EXPECT_EQ(link_.history.failed, run == 0 ? 1u : 0u);
    EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
    ExpectNothingHeldBack();
  }
  // After the first, the runs list only from the newest object.
  EXPECT_EQ(totals, (std::vector<uint64_t>{22, 1, 1}));
}

TEST_F(ImportMissedObjectsTest, AKeyThatCannotBeAPathIsRefusedBeforeItsHead) {
  // A store, or a proxy that squashes dot segments, refuses the HEAD of
  // the dot keys whichever way it reads them; nothing else exists under
  // their names. Older than f18; every run starts from the kept record.
  for (const char* key : {"a/../x", "b/./y", "z/.."}) {
    stub_->PutObject("bkt", key, "d");
    SetAge(key, base_ + 150);
  }
  FailHeads(S3Stub::Fault::Status(403, "AccessDenied"), {"a/", "b/", "z", "x", "y"});
  std::vector<RunCost> costs;
  for (int run = 0; run < 3; ++run) {
    link_ = Kept();
    costs.push_back(Run(link_));
    EXPECT_EQ(link_.history.failed, run == 0 ? 3u : 0u);
    ExpectNothingHeldBack();
    EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
  }
  // No request for the dot keys, each named once as refused.
  EXPECT_EQ(costs, (std::vector<RunCost>{{20, 20}, {1, 1}, {1, 1}}));
  EXPECT_FALSE(Logged("Objects not imported are listed again"));
  for (const char* key : {"a/../x", "b/./y", "z/.."}) {
    EXPECT_EQ(env_.log.LinesWith(std::string("Refused obj path=") + key + " link=3").size(), 1u)
        << key;
  }
}

TEST_F(ImportMissedObjectsTest, AnObjectDatedAheadOfTheClockPassesNothingOver) {
  // f7 and f8 are dated a day ahead (a store whose clock ran ahead).
  const time_t ahead = std::time(nullptr) + 86400;
  SetAge("f7", ahead);
  SetAge("f8", ahead);
  const int64_t before = NowMs();
  ExpectImported(ops_->ImportLink(link_, false));
  const int64_t after = NowMs();
  EXPECT_EQ(link_.history.succeeded, 20u);
  // The filter time stays behind the clock at the run's start less the
  // margin; the lower it is, the more is listed.
  EXPECT_GE(link_.import_filter_time, static_cast<uint64_t>(before - 60000));
  EXPECT_LE(link_.import_filter_time, static_cast<uint64_t>(after - 60000));
  EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
  const std::string named = "Object dated after this node's clock key=f7 last_modify_time=" +
                            std::to_string(static_cast<int64_t>(ahead) * 1000) + " clock=";
  EXPECT_EQ(env_.log.LinesWith(named).size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Object dated after this node's clock").size(), 1u);

  // An object written after the run, with the true time, is imported by
  // the next one, which lists the two dated ahead again and names f7 once.
  stub_->PutObject("bkt", "late", "d");
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(CreatedFiles().count("data/in/late"), 1u);
  EXPECT_EQ(link_.history.total, 3u);
  EXPECT_EQ(link_.history.succeeded, 1u);
  EXPECT_EQ(link_.history.skipped, 2u);
  EXPECT_EQ(env_.log.LinesWith(named).size(), 2u);
  EXPECT_EQ(env_.log.LinesWith("Object dated after this node's clock").size(), 2u);
}

TEST_F(ImportMissedObjectsTest, WhatNoCreatorTookAfterAQuotaStopIsListedAgain) {
  // The oldest object comes last in the listing (f0, f1, f10, ..., f9): no
  // creator takes it before the quota stops them.
  SetAge("f9", base_ - 600);
  const uint64_t oldest = static_cast<uint64_t>(base_ - 600) * 1000;
  ExpectImported(ImportOverQuota(), NimbErr::QuotaExceeded);
  EXPECT_TRUE(ns_.CreatedFiles().empty());
  EXPECT_EQ(link_.history.failed, 20u);
  EXPECT_EQ(link_.import_filter_time, oldest);
  // Each object counted once, whether a creator met the quota with it or
  // it was left in the queue.
  EXPECT_EQ(env_.log
                .LinesWith("Objects not imported are listed again from filter_time=" +
                           std::to_string(oldest) + " count=20 link=3 first=[")
                .size(),
            1u);

  // The project may grow again.
  ns_.AddDir("data/in", 0);
  ops_->Reset();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.succeeded, 20u);
  ExpectEveryFileOnce();
  ExpectNothingHeldBack();
}

TEST_F(ImportMissedObjectsTest, AnObjectDroppedAtAStoppedFullQueueIsMissed) {
  SetAge("f9", base_ - 600);
  ns_.AddDir("data/in", 5);
  ops_->s3io = h_->io;
  // A queue of two: once the creator stops on the quota, the lister drops
  // every object after the two it holds, f9 among them.
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(2);
  s3link::importing::PreloadQueue paths(2);
  auto missed = std::make_shared<s3link::importing::MissedObjects>();
  QuotaApp quota(env_.app());
  quota.MakeCurrent();
  s3link::importing::ObjectsLister lister(ops_.get(), h_->io, &link_, &objects, missed);
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths,
                                         missed);
  env_.app().MakeCurrent();
  paths.nr_writers.fetch_add(1);
  lister.Start();
  creator.Start();
  creator.Join();
  lister.Join();
  ASSERT_EQ(link_.history.total, 20u);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_TRUE(missed->Any());
  EXPECT_EQ(missed->Cap(UINT64_MAX), static_cast<uint64_t>(base_ - 600) * 1000);
  // The creator's object and the dropped ones; the two left in the queue
  // are the controller's to report.
  EXPECT_EQ(missed->Count(), 18u);
  EXPECT_EQ(env_.log.LinesWith("Failed to create meta link=").size(), 1u);
}

TEST_F(ImportMissedObjectsTest, AFileDroppedAtAStoppedFullPreloadQueueIsMissed) {
  // No preloader reads the queue of one, which is stopped: the first file
  // fills it, the two after it are dropped.
  link_.import_cfg.preload = PreloadMode::MetaData;
  ops_->s3io = h_->io;
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(4);
  s3link::importing::PreloadQueue paths(1);
  paths.stopped.store(true);
  auto missed = std::make_shared<s3link::importing::MissedObjects>();
  s3link::importing::FileCreator creator(0, ops_.get(), h_->io, dfs_, &link_, &objects, &paths,
                                         missed);
  for (int i : {4, 2, 7}) {
    tiering::ObjectMeta meta;
    meta.key = Key(i);
    meta.size = 4;
    meta.last_modified_ms = static_cast<int64_t>(Ms(i));
    EXPECT_EQ(creator.CreateOne(meta), NimbErr::OK);
  }
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths.Fetch(1).front().key, "f4");
  EXPECT_EQ(missed->Count(), 2u);
  EXPECT_EQ(missed->Cap(UINT64_MAX), Ms(2));
  EXPECT_EQ(missed->FirstKeys(), "f2 err=NotPreloaded, f7 err=NotPreloaded");
}

TEST_F(ImportMissedObjectsTest, AStoppedQueueWithRoomTakesEveryObjectAndMissesNone) {
  ops_->s3io = h_->io;
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects(100);
  objects.stopped.store(true);
  auto missed = std::make_shared<s3link::importing::MissedObjects>();
  s3link::importing::ObjectsLister lister(ops_.get(), h_->io, &link_, &objects, missed);
  lister.Start();
  lister.Join();
  // Queued, so not missed here: whoever drains the queue reports them.
  EXPECT_EQ(objects.size(), 20u);
  EXPECT_FALSE(missed->Any());
}

// A run of every object (the filter time is past them all) during which an
// administrator changes the link's settings in the kept record, right
// after the run's fifth file creation.
class ImportSettingsChangedTest : public ImportMissedObjectsTest {
 protected:
  void SetUp() override {
    ImportMissedObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    link_.import_filter_time = Ms(19) + 1;
    link_.import_cfg.import_all = true;
    records_.Put(link_);
    ns_.on_answer = [this](uint16_t type) {
      if (type == MkFileWithPatternMsg::kType && ++creations_ == 5) records_.Edit(3, Change);
    };
  }
  void TearDown() override { ns_.on_answer = nullptr; }

  static void Change(BucketLink& link) {
    link.import_cfg.preload = PreloadMode::MetaData;
    link.export_cfg.bucket_id = 2;
    link.cold_time = 3600;
    link.timer = "02:00";
    link.export_removal = true;
    link.subject_to_s3 = true;
  }
  // The settings of Change that `link` does not hold.
  static std::vector<std::string> Reverted(BucketLink const& link) {
    std::vector<std::string> out;
    if (link.import_cfg.preload != PreloadMode::MetaData) out.push_back("preload");
    if (link.export_cfg.bucket_id != 2) out.push_back("export bucket");
    if (link.cold_time != 3600) out.push_back("cold_time");
    if (link.timer != "02:00") out.push_back("timer");
    if (!link.export_removal) out.push_back("export_removal");
    if (!link.subject_to_s3) out.push_back("subject_to_s3");
    return out;
  }
  // The kept record has been through the run's end.
  void ExpectRunSettled() {
    EXPECT_GE(creations_.load(), 5);
    EXPECT_EQ(Kept().history.state.code, BucketLinkState::Imported);
    EXPECT_EQ(Kept().import_filter_time, link_.import_filter_time);
    ExpectNothingHeldBack();
  }

  std::atomic<int> creations_{0};
};

TEST_F(ImportSettingsChangedTest, SettingsChangedDuringTheRunOutlastItsEnd) {
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.succeeded, 20u);
  ExpectRunSettled();
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_FALSE(link_.import_cfg.import_all);
  EXPECT_EQ(Updates().back(), BucketLinkOp::Config);
  EXPECT_EQ(Reverted(Kept()), std::vector<std::string>{});
  // The node's copy holds what the kept record holds.
  EXPECT_EQ(Reverted(link_), std::vector<std::string>{});
  EXPECT_EQ(link_.import_cfg.scope, ImportScope::All);
  EXPECT_EQ(Kept().import_cfg.bucket_id, 1u);
}

TEST_F(ImportSettingsChangedTest, AKeptRecordThatCannotBeReadIsLeftAsItIsWithImportAllSet) {
  records_.Refuse(
      [](LinkRecordsFake::Request const& r) { return r.op.op == BucketLinkOp::StatLink; },
      5);  // EIO
  EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::IoError);
  ExpectRunSettled();
  EXPECT_EQ(Kept().state.code, BucketLinkState::Imported);
  EXPECT_EQ(Updates().back(), BucketLinkOp::HistoryUpdate);
  EXPECT_EQ(Reverted(Kept()), std::vector<std::string>{});
  // Still asking for every object, here and in the node's copy, and saying
  // so.
  EXPECT_TRUE(Kept().import_cfg.import_all);
  EXPECT_TRUE(link_.import_cfg.import_all);
  auto lines =
      env_.log.LinesWith("Failed to read the link record, import_all stays set err=IoError link=3");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("WARN"), 1u) << lines[0];

  // Once the record can be read, the next run takes every object again
  // and clears the flag, the settings kept.
  records_.Refuse(nullptr, 0);
  link_ = Kept();
  ExpectImported(ops_->ImportLink(link_, false));
  EXPECT_EQ(link_.history.total, 20u);
  EXPECT_FALSE(Kept().import_cfg.import_all);
  EXPECT_EQ(Reverted(Kept()), std::vector<std::string>{});
}

}  // namespace
