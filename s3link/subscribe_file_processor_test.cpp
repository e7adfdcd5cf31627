#include "s3link/subscribe_file_processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "cluster/stripe_pattern.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/unlink_file_msg.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/importing_test_util.h"
#include "s3link/msgs/link_msg_factory.h"
#include "testing/mds_fake.h"
#include "testing/test_app.h"

namespace {

using import_test::NamespaceFake;

constexpr char kAddr[] = "127.0.0.2";

// An application that reports project 5 over its inode quota.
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

// The processor of link 4 on /l over one metadata node (2, the root)
// that keeps a namespace holding /l.
class FileProcessorTest : public ::testing::Test {
 protected:
  FileProcessorTest()
      : fake_({kAddr}),
        ns_(fake_, 2, std::make_shared<Raid0Pattern>(1 << 20, 0, 1, std::vector<uint16_t>{101})) {
    env_.app().msg_factory = &factory_;
    mds_test::BuildMdsCluster(mds_, mirrors_, fake_.port(), 10, {{2, kAddr}});
    ClusterMap map;
    map.app = &env_.app();
    map.mds_groups = &mirrors_;
    map.mds_nodes = &mds_;
    dfs_ = std::make_unique<DFS>(map, 16, 4, 100);
    dfs_->pause = [](uint32_t) {};
    link_.id = 4;
    link_.dir = "/l";
    ns_.AddDir("l");
  }

  static tiering::ObjectMeta Obj(std::string key) {
    tiering::ObjectMeta m;
    m.key = std::move(key);
    m.size = 42;
    m.etag = "e42";
    return m;
  }
  bool Logged(std::string const& text) const {
    return env_.log.Contents().find(text) != std::string::npos;
  }
  // Requests that reached the metadata service (channel set-up left out).
  size_t Requests() {
    size_t n = 0;
    for (auto const& m : fake_.peer().Messages()) n += WirePeer::IsChannelSetup(m.type) ? 0 : 1;
    return n;
  }

  pool_test::Env env_;
  s3link::LinkMsgFactory factory_;
  MdsFake fake_;
  NamespaceFake ns_;
  NodeStoreServers mds_{NodeType::mds};
  MirrorMapper mirrors_;
  std::unique_ptr<DFS> dfs_;
  s3link::BucketLink link_;
  s3link::subscribe::FileProcessor proc_{nullptr, &link_};
};

TEST_F(FileProcessorTest, CreatesTheFileWithItsDirectoriesOnceThroughTheCache) {
  proc_.dfs = dfs_.get();
  auto first = Obj("a//b/f");
  EXPECT_EQ(proc_.CreateOne(first, true), NimbErr::OK);
  EXPECT_EQ(ns_.CreatedDirs(), (std::vector<std::string>{"l/a", "l/a/b"}));
  auto files = ns_.Files();
  ASSERT_EQ(files.count("l/a/b/f"), 1u);
  EXPECT_EQ(files["l/a/b/f"].key, "a//b/f");
  EXPECT_EQ(files["l/a/b/f"].size, 42);
  EXPECT_EQ(files["l/a/b/f"].etag, "e42");
  EXPECT_EQ(files["l/a/b/f"].link_id, 4u);

  // A second object of the directory costs no directory request.
  const size_t lookups = ns_.Answered(LocateOwnerMDSMsg::kType);
  auto second = Obj("a/b/g");
  EXPECT_EQ(proc_.CreateOne(second, true), NimbErr::OK);
  EXPECT_EQ(ns_.Answered(LocateOwnerMDSMsg::kType), lookups);
  EXPECT_EQ(ns_.CreatedFiles(), (std::vector<std::string>{"l/a/b/f", "l/a/b/g"}));

  EXPECT_EQ(proc_.CreateOne(second, true), NimbErr::AlreadyExist);
  EXPECT_TRUE(Logged("Failed to create file=a/b/g err=AlreadyExist use_cache=true"));
}

TEST_F(FileProcessorTest, KeysThatNameNoFileOrLeaveTheDirectoryAreRefusedBeforeAnyRequest) {
  proc_.dfs = dfs_.get();
  using namespace std::string_literals;
  struct Row {
    std::string key;
    NimbErr create;
  };
  // A NUL byte cuts the name for every reader of C strings: "..\0/x" would
  // make a directory seen as "..", "a\0b" would be the file "a".
  for (Row const& row :
       {Row{"a/b/", NimbErr::NotSupported}, Row{"", NimbErr::NotSupported},
        Row{"../x", NimbErr::InvalidArgument}, Row{"a/../../x", NimbErr::InvalidArgument},
        Row{"./x", NimbErr::InvalidArgument}, Row{"a/..", NimbErr::InvalidArgument},
        Row{"..\0/x"s, NimbErr::InvalidArgument}, Row{"a\0b"s, NimbErr::InvalidArgument}}) {
    SCOPED_TRACE(row.key);
    auto meta = Obj(row.key);
    EXPECT_EQ(proc_.CreateOne(meta, true), row.create);
    if (row.create == NimbErr::InvalidArgument) {
      EXPECT_EQ(proc_.DeleteOne(meta), NimbErr::InvalidArgument);
    }
  }
  EXPECT_TRUE(Logged("Invalid obj path=a/b/ link="));
  // The log shows the NUL byte instead of cutting the line at it.
  EXPECT_TRUE(Logged("Refused obj path=a\\0b link="));
  EXPECT_TRUE(Logged("Refused obj path=..\\0/x link="));
  EXPECT_EQ(Requests(), 0u);

  // Dots inside a name are an ordinary name.
  auto dotted = Obj("a/...b/.c");
  EXPECT_EQ(proc_.CreateOne(dotted, true), NimbErr::OK);
  EXPECT_EQ(ns_.CreatedFiles(), (std::vector<std::string>{"l/a/...b/.c"}));
}

TEST_F(FileProcessorTest, AStaleCachedDirectoryIsLocatedAfreshOnce) {
  proc_.dfs = dfs_.get();
  auto first = Obj("d/f1");
  ASSERT_EQ(proc_.CreateOne(first, true), NimbErr::OK);
  // The directory goes behind the cache: the creation fails once, the
  // directory is made again and the file created.
  ns_.RemoveDir("l/d");
  auto second = Obj("d/f2");
  EXPECT_EQ(proc_.CreateOne(second, true), NimbErr::OK);
  EXPECT_TRUE(Logged("Failed to create file=d/f2 err=DontExist use_cache=true"));
  EXPECT_EQ(ns_.CreatedDirs(), (std::vector<std::string>{"l/d", "l/d"}));
  EXPECT_EQ(ns_.Files().count("l/d/f2"), 1u);

  // Without the cache nothing is retried.
  ns_.RemoveDir("l");
  auto third = Obj("d/f3");
  EXPECT_EQ(proc_.CreateOne(third, false), NimbErr::DontExist);
  EXPECT_TRUE(Logged("Failed to create and cache dir=l err=DontExist"));
}

TEST_F(FileProcessorTest, AProjectOverItsInodeQuotaCreatesNoFile) {
  proc_.dfs = dfs_.get();
  ns_.AddDir("l/q", 5);
  QuotaApp quota(env_.app());
  quota.MakeCurrent();
  auto meta = Obj("q/f");
  EXPECT_EQ(proc_.CreateOne(meta, true), NimbErr::QuotaExceeded);
  env_.app().MakeCurrent();
  EXPECT_TRUE(Logged("Failed to create file=q/f project_id=5 err=QuotaExceeded"));
  EXPECT_TRUE(ns_.CreatedFiles().empty());
}

TEST_F(FileProcessorTest, DeleteUnlinksFilesWithTheEventAndLeavesDirectories) {
  proc_.dfs = dfs_.get();
  ns_.AddFile("l/a/f", NamespaceFake::File{});
  ns_.AddDir("l/a/sub");
  auto file = Obj("a/f");
  EXPECT_EQ(proc_.DeleteOne(file), NimbErr::OK);
  EXPECT_EQ(ns_.Unlinked(), (std::vector<std::string>{"l/a/f"}));
  auto unlinks = fake_.RequestsOf<UnlinkFileMsg>();
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0].msg->audit.path, "/l/a/f");

  auto dir = Obj("a/sub");
  EXPECT_EQ(proc_.DeleteOne(dir), NimbErr::NotSupported);
  EXPECT_TRUE(Logged("fpath=/l/a/sub not a file. not subscribe it."));
  EXPECT_TRUE(ns_.HasDir("l/a/sub"));
  // A file already gone cannot be located.
  EXPECT_EQ(proc_.DeleteOne(file), NimbErr::DontExist);
  EXPECT_EQ(fake_.RequestsOf<UnlinkFileMsg>().size(), 1u);
}

}  // namespace
