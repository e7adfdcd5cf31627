// The object I/O against real S3 servers: moto with signature checks (one
// server reached on several loopback addresses as the endpoints of one
// bucket, dead ports for failover), with awscli reading back what we wrote,
// and @20minutes/s3rver for the calls it has.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "foundation/logger.h"
#include "testing/log_capture.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3rver_fixture.h"
#include "tiering/aws_io.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3/s3_client_test_util.h"

namespace tiering {
namespace {

using s3_test::Payload;

constexpr uint64_t kMiB = 1 << 20;
// moto takes parts of at least 5 MiB (but the last).
constexpr uint64_t kPart = 5 * kMiB;

class AwsIOMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    moto_ = MotoFixture::Start({}, &error).release();
    start_error_ = error;
    if (moto_ && !moto_->CreateBucket("bkt", &error)) start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_;
    port_ = moto_->endpoint().port;
    // T_single 5 MiB, T_sfile 8 MiB, parts of 5 MiB in both classes.
    h_.Build(moto_->endpoint(), kPart, 8 * kMiB, kPart, {"127.0.0.2", "127.0.0.3"}, 4);
    io_ = h_.io.get();
    io_->bucket_cfg = h_.Cfg(Host(1));
  }
  void TearDown() override { ShouldAbortAwsTask = nullptr; }

  std::string Host(int n) const { return fmt::format("127.0.0.{}:{}", n, port_); }
  Status Put(const std::string& key, const std::string& data) {
    Context ctx = aws_io_test::PutContext(dir_, key, data);
    ctx.uid = 501;
    ctx.gid = 20;
    ctx.project_id = 12;
    ctx.stat_mtime_sec = 1700000001;
    ctx.stat_atime_nsec = 42;
    return io_->PutObject(ctx);
  }
  std::string Get(const std::string& key, uint64_t offset = 0, uint64_t length = 0,
                  Context* out = nullptr) {
    Context ctx;
    ctx.s3_key = key;
    ctx.local_file = dir_.Path("get-" + std::to_string(++gets_));
    ctx.object_offset = offset;
    ctx.length = length;
    EXPECT_EQ(io_->GetObject(ctx), Status::Ok) << key << "\n" << moto_->LogTail();
    if (out != nullptr) *out = ctx;
    return config_test::ReadFile(ctx.local_file);
  }

  static MotoFixture* moto_;
  static std::string start_error_;
  int port_ = 0;
  int gets_ = 0;
  aws_io_test::Harness h_;
  AwsIO* io_ = nullptr;
  config_test::TempDir dir_;
};

MotoFixture* AwsIOMotoTest::moto_ = nullptr;
std::string AwsIOMotoTest::start_error_;

TEST_F(AwsIOMotoTest, AwsCliReadsBackSingleAndMultipartUploadsWithMetadata) {
  AwsCli cli(moto_->endpoint());
  const std::string small = Payload(kPart, 1);            // exactly T_single: one request
  const std::string large = Payload(2 * kPart + 123, 2);  // large-file class, 3 parts
  ASSERT_EQ(Put("small", small), Status::Ok);
  ASSERT_EQ(Put("large", large), Status::Ok);
  for (const auto& [key, data] : {std::pair<std::string, std::string>{"small", small},
                                  std::pair<std::string, std::string>{"large", large}}) {
    SCOPED_TRACE(key);
    std::string out;
    ASSERT_EQ(cli.Run({"s3api", "head-object", "--bucket", "bkt", "--key", key}, &out), 0) << out;
    for (const char* want :
         {"\"varduid\": \"501\"", "\"vardgid\": \"20\"", "\"vardprojectid\": \"12\"",
          "\"vardcompressed\": \"none\"", "\"vardstatmtimesec\": \"1700000001\"",
          "\"vardstatatimensec\": \"42\""}) {
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_NE(out.find("\"vardoriginalsize\": \"" + std::to_string(data.size()) + "\""),
              std::string::npos)
        << out;
    ASSERT_EQ(cli.Run({"s3", "cp", "s3://bkt/" + key, dir_.Path("cli-" + key)}, &out), 0) << out;
    EXPECT_TRUE(config_test::ReadFile(dir_.Path("cli-" + key)) == data);
  }
  // Ours back: whole through a transfer, ranges single and through a transfer.
  Context got;
  EXPECT_TRUE(Get("large", 0, 0, &got) == large);
  EXPECT_EQ(got.uid, 501u);
  EXPECT_EQ(got.project_id, 12u);
  EXPECT_TRUE(Get("large", 10, 100) == large.substr(10, 100));
  EXPECT_TRUE(Get("large", kPart - 7, kPart + 20) == large.substr(kPart - 7, kPart + 20));
  // To the end from further on: parts planned from the size moto announces,
  // each checked against moto's Content-Range, the last one short.
  EXPECT_TRUE(Get("large", kPart + 5) == large.substr(kPart + 5));
  Context head;
  head.s3_key = "large";
  ASSERT_EQ(io_->HeadObject(head, false), Status::Ok);
  EXPECT_EQ(head.size, large.size());
  EXPECT_TRUE(head.etag.ends_with("-3")) << head.etag;
}

TEST_F(AwsIOMotoTest, JointUploadReadBackByAwsCli) {
  const std::string file = Payload(3 * kPart + 200, 3);
  std::string id;
  ASSERT_EQ(io_->CreateMultipartUploadID(io_->bucket_cfg, "joint", id), Status::Ok);
  ASSERT_FALSE(id.empty());
  JointPutContext ctx;
  ctx.bucket_cfg = io_->bucket_cfg;
  ctx.key = "joint";
  ctx.local_file = dir_.Write("joint", file);
  ctx.upload_id = id;
  ctx.part_size = kPart;
  ctx.part_no_base = 0;
  ctx.part_no_stride = 3;
  ctx.start_offset = 100;
  ctx.end_offset = 100 + 3 * kPart;
  ASSERT_EQ(io_->PutJointObject(ctx), Status::Ok) << moto_->LogTail();
  std::vector<int> numbers;
  for (const auto& p : ctx.parts) numbers.push_back(p.part_number);
  ASSERT_EQ(numbers, (std::vector<int>{1, 4, 7}));
  // A second uploader's last, short part from memory: base 8, so part 9.
  JointPutContext mem = ctx;
  mem.parts.clear();
  mem.part_no_base = 8;
  std::string tail = "the tail";
  ASSERT_EQ(io_->PutJointObjectFromBuffer(mem, tail.data(), static_cast<long>(tail.size())),
            Status::Ok);
  std::list<JointPutCompletedPart> all = mem.parts;
  for (const auto& p : ctx.parts) all.push_front(p);  // 7, 4, 1, 9
  std::string etag;
  ASSERT_EQ(io_->CompleteMultipartUpload(io_->bucket_cfg, "joint", id, all, etag), Status::Ok)
      << moto_->LogTail();
  EXPECT_EQ(all.back().part_number, 9);
  EXPECT_TRUE(etag.ends_with("-4")) << etag;
  AwsCli cli(moto_->endpoint());
  std::string out;
  ASSERT_EQ(cli.Run({"s3", "cp", "s3://bkt/joint", dir_.Path("cli-joint")}, &out), 0) << out;
  EXPECT_TRUE(config_test::ReadFile(dir_.Path("cli-joint")) == file.substr(100, 3 * kPart) + tail);
  ASSERT_EQ(cli.Run({"s3api", "head-object", "--bucket", "bkt", "--key", "joint"}, &out), 0);
  EXPECT_NE(out.find("\"ETag\": \"\\\"" + etag + "\\\"\""), std::string::npos) << out;
}

TEST_F(AwsIOMotoTest, EndpointsOfOneBucketWithFailover) {
  LogCapture log(kLogInfo);
  io_->bucket_cfg.host =
      "127.0.0.1:" + std::to_string(aws_io_test::DeadPort()) + "," + Host(2) + "," + Host(3);
  ASSERT_EQ(Put("fo", "over there"), Status::Ok);
  EXPECT_EQ(log.LinesWith("Retry index=0").size(), 1u);
  EXPECT_EQ(h_.pool->active_map(1)->bits, (std::vector<bool>{false, true, true}));
  // The live endpoints take turns, every request signed for its own host.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("fo"), "over there");
  EXPECT_EQ(log.LinesWith("Retry index=").size(), 1u);

  // A transfer fails over too: two tries on the dead endpoint, then the
  // live one.
  io_->bucket_cfg.id = 2;
  io_->bucket_cfg.host = "127.0.0.1:" + std::to_string(aws_io_test::DeadPort()) + "," + Host(1);
  const std::string data = Payload(kPart + 1000, 4);
  ASSERT_EQ(Put("fo-big", data), Status::Ok);
  EXPECT_EQ(h_.pauses->pauses(), (std::vector<long>{1000, 1000}));
  EXPECT_TRUE(Get("fo-big") == data);
}

// What a listing walk went through: its keys, the marker each page gave
// and how it ended.
struct Walked {
  std::vector<std::string> keys;
  std::vector<std::string> markers;
  Status status = Status::Ok;
};

// Lists pages from ctx's marker until the last one, a failure, or
// `max_pages` pages (a walk that does not end).
Walked Walk(AwsIO& io, ListObjectsContext& ctx, size_t max_pages) {
  Walked w;
  do {
    w.status = io.ListObjects(ctx);
    if (w.status != Status::Ok) break;
    for (const ObjectMeta& o : ctx.objects) w.keys.push_back(o.key);
    w.markers.push_back(ctx.marker);
  } while (ctx.truncated && w.markers.size() < max_pages);
  return w;
}

TEST_F(AwsIOMotoTest, ListingOfMoreThanAThousandObjects) {
  constexpr int kObjects = 1005;
  auto client = s3_test::ClientFor(moto_->endpoint(), {}, std::make_shared<s3_test::PauseLog>());
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = next++; i < kObjects; i = next++) {
        s3::PutObjectRequest r;
        r.bucket = "bkt";
        r.key = fmt::format("many-{:04}", i);
        r.body = s3_test::Body("x");
        if (!client->PutObject(r).IsSuccess()) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failed.load(), 0);

  // moto's next markers are tokens of its own (a hash of the page's last
  // key), not keys: they tell nothing of the keys' order.
  struct Case {
    uint32_t batch;
    size_t pages;
  } cases[] = {{1000, 2}, {100, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    // moto's signature check fails any query with a "/" in it (awscli's
    // too), so the prefix has none.
    ctx.prefix = "many-";
    ctx.batch = c.batch;
    LogCapture log(kLogWarn);
    const Walked w = Walk(*io_, ctx, c.pages + 3);
    ASSERT_EQ(w.status, Status::Ok) << log.Contents();
    EXPECT_EQ(w.markers.size(), c.pages);
    EXPECT_FALSE(ctx.truncated);
    ASSERT_EQ(w.keys.size(), static_cast<size_t>(kObjects));
    EXPECT_EQ(std::set<std::string>(w.keys.begin(), w.keys.end()).size(), w.keys.size());
    EXPECT_EQ(w.keys.front(), "many-0000");
    EXPECT_EQ(w.keys.back(), "many-1004");
    ASSERT_GE(w.markers.size(), 2u);
    EXPECT_FALSE(w.markers.front().starts_with("many-")) << "not one of moto's tokens";
  }
}

// The size a real store announces for a download to the object's end: an
// object far larger than the caller's hint is refused with the size-limit
// line, and the file is left as it was.
TEST_F(AwsIOMotoTest, ADownloadToTheEndPastTheSizeHintIsRefused) {
  constexpr uint64_t kHint = 1000;
  ASSERT_EQ(Put("past-hint", Payload(2 * kMiB, 15)), Status::Ok);
  const std::string before(2 * kHint, 'z');
  Context ctx;
  ctx.s3_key = "past-hint";
  ctx.local_file = dir_.Write("past-hint-local", before);
  ctx.size_hint = kHint;
  LogCapture log(kLogInfo);
  EXPECT_EQ(io_->GetObject(ctx), Status::S3Failed) << moto_->LogTail();
  EXPECT_EQ(log.LinesWith("the store sent more than the 1000 bytes asked for").size(), 1u)
      << log.Contents();
  EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == before) << "the file changed";
}

TEST_F(AwsIOMotoTest, AbortThroughThePredicateMidTransfer) {
  S3BucketCfg cfg = io_->bucket_cfg;
  std::atomic<int> asked{0};
  io_->InitForOsd(1, 2, false, cfg, [&](uint16_t, uint16_t, bool, bool) {
    ++asked;
    return true;
  });
  ASSERT_EQ(Put("aborted", Payload(4 * kPart, 5)), Status::S3Aborted);
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(CurlS3Request::Send(moto_->endpoint(), "HEAD", "/bkt/aborted").status, 404);
}

// moto without signature checks: its check fails every query with a "/" in
// it, and these listings ask for prefixes and markers with one.
class AwsIOMotoUnsignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    moto_ = MotoFixture::Start({.check_signatures = false}, &error);
    ASSERT_TRUE(moto_) << error;
    ASSERT_TRUE(moto_->CreateBucket("bkt", &error)) << error;
    h_.Build(moto_->endpoint(), kPart, 8 * kMiB, kPart);
    io_ = h_.io.get();
    io_->bucket_cfg = h_.Cfg(moto_->endpoint().HostPort());
  }
  void Put(const std::string& key) {
    Context ctx = aws_io_test::PutContext(dir_, std::to_string(++puts_), key);
    ctx.s3_key = key;
    ASSERT_EQ(io_->PutObject(ctx), Status::Ok) << key << "\n" << moto_->LogTail();
  }

  std::unique_ptr<MotoFixture> moto_;
  aws_io_test::Harness h_;
  AwsIO* io_ = nullptr;
  config_test::TempDir dir_;
  int puts_ = 0;
};

TEST_F(AwsIOMotoUnsignedTest, PagesOfOneKeyFromAKeyMarkerUnderAPrefix) {
  for (const char* key : {"sl/a/1", "sl/a/2", "sl/a/3", "sl/b"}) Put(key);
  ListObjectsContext ctx;
  ctx.bcfg = io_->bucket_cfg;
  ctx.prefix = "sl/a/";
  ctx.marker = "sl/a/1";
  ctx.batch = 1;
  LogCapture log(kLogWarn);
  const Walked w = Walk(*io_, ctx, 5);
  ASSERT_EQ(w.status, Status::Ok) << log.Contents() << moto_->LogTail();
  EXPECT_EQ(w.keys, (std::vector<std::string>{"sl/a/2", "sl/a/3"}));
  ASSERT_EQ(w.markers.size(), 2u);
  EXPECT_FALSE(ctx.truncated);
  // The first page went on from moto's token, not from a key.
  EXPECT_FALSE(w.markers[0].empty());
  EXPECT_FALSE(w.markers[0].starts_with("sl/")) << w.markers[0];
}

// A fresh s3rver per test with the bucket "bkt", and an object I/O on it;
// the tests use the members as they would locals.
class AwsIOS3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    s3rver = S3rverFixture::Start(&error);
    ASSERT_TRUE(s3rver) << error;
    ASSERT_TRUE(s3rver->CreateBucket("bkt", &error)) << error;
    h.Build(s3rver->endpoint(), 64 * 1024, kMiB, 64 * 1024);
    io = h.io.get();
    io->bucket_cfg = h.Cfg(s3rver->endpoint().HostPort());
  }

  std::unique_ptr<S3rverFixture> s3rver;
  aws_io_test::Harness h;
  AwsIO* io = nullptr;
  config_test::TempDir dir;
};

TEST_F(AwsIOS3rverTest, ObjectCallsAndJointUpload) {
  const std::string data = Payload(200 * 1024, 6);
  for (uint64_t size : {uint64_t{1000}, uint64_t{data.size()}}) {  // single, then a transfer
    Context put;
    put.s3_key = "o" + std::to_string(size);
    put.local_file = dir.Write(put.s3_key, data.substr(0, size));
    put.size = size;
    put.uid = 7;
    ASSERT_EQ(io->PutObject(put), Status::Ok) << s3rver->LogTail();
    Context get;
    get.s3_key = put.s3_key;
    get.local_file = dir.Path("back" + std::to_string(size));
    get.object_offset = 3;
    get.length = size - 3;
    ASSERT_EQ(io->GetObject(get), Status::Ok) << s3rver->LogTail();
    EXPECT_TRUE(config_test::ReadFile(get.local_file) == data.substr(3, size - 3));
    EXPECT_EQ(get.uid, 7u);
    // To the end from offset 5 through a transfer, in parts of 64 KiB.
    get.local_file = dir.Path("tail" + std::to_string(size));
    get.object_offset = 5;
    get.length = 0;
    ASSERT_EQ(io->GetObject(get), Status::Ok) << s3rver->LogTail();
    EXPECT_TRUE(config_test::ReadFile(get.local_file) == data.substr(5, size - 5));
    Context head;
    head.s3_key = put.s3_key;
    ASSERT_EQ(io->HeadObject(head, false), Status::Ok);
    EXPECT_EQ(head.size, size);
  }

  std::string id;
  ASSERT_EQ(io->CreateMultipartUploadID(io->bucket_cfg, "joint", id), Status::Ok);
  ASSERT_FALSE(id.empty());
  JointPutContext joint;
  joint.bucket_cfg = io->bucket_cfg;
  joint.key = "joint";
  joint.local_file = dir.Write("joint", data);
  joint.upload_id = id;
  joint.part_size = 64 * 1024;
  joint.part_no_stride = 2;
  joint.end_offset = data.size();
  ASSERT_EQ(io->PutJointObject(joint), Status::Ok) << s3rver->LogTail();
  std::string etag;
  ASSERT_EQ(io->CompleteMultipartUpload(io->bucket_cfg, "joint", id, joint.parts, etag), Status::Ok)
      << s3rver->LogTail();
  EXPECT_FALSE(etag.empty());

  ListObjectsContext list;
  list.bcfg = io->bucket_cfg;
  list.batch = 2;
  std::vector<std::string> keys;
  do {
    ASSERT_EQ(io->ListObjects(list), Status::Ok);
    for (const ObjectMeta& o : list.objects) keys.push_back(o.key);
  } while (list.truncated);
  EXPECT_EQ(keys, (std::vector<std::string>{"joint", "o1000", "o204800"}));

  Context del;
  del.s3_key = "joint";
  EXPECT_EQ(io->DelObject(del), Status::Ok);
  EXPECT_EQ(io->HeadObject(del, true), Status::S3NotFound);
}

// s3rver lists a bucket in the order of its directory walk ("a/b" before
// "a-c", though '-' sorts before '/') and goes on after a marker by
// comparing keys, so the page after "a-c" lists "a/b" again.
TEST_F(AwsIOS3rverTest, AWalkInPagesOfTwoListsEachKeyOnceInTheStoresOrder) {
  const std::vector<std::string> all = {"a-c", "a-d", "a-e", "a/b", "b"};
  for (const std::string& key : all) {
    Context put = aws_io_test::PutContext(dir, "local", key);
    put.s3_key = key;
    ASSERT_EQ(io->PutObject(put), Status::Ok) << key << "\n" << s3rver->LogTail();
  }
  // The store's own answer after "a-c", so that the walk below meets it.
  auto client = s3_test::ClientFor(s3rver->endpoint(), {}, std::make_shared<s3_test::PauseLog>());
  auto again = client->ListObjects({"bkt", "", "a-c", 2});
  ASSERT_TRUE(again.IsSuccess()) << again.GetError().GetMessage();
  ASSERT_FALSE(again.GetResult().contents.empty());
  ASSERT_EQ(again.GetResult().contents.front().key, "a/b") << "s3rver lists in byte order now";

  ListObjectsContext ctx;
  ctx.bcfg = io->bucket_cfg;
  ctx.batch = 2;
  LogCapture log(kLogWarn);
  const Walked w = Walk(*io, ctx, 10);
  ASSERT_EQ(w.status, Status::Ok) << log.Contents() << s3rver->LogTail();
  EXPECT_FALSE(ctx.truncated);
  EXPECT_EQ(w.keys, (std::vector<std::string>{"a/b", "a-c", "a-d", "a-e", "b"}));
  EXPECT_EQ(log.LinesWith("Store lists keys out of order").size(), 1u) << log.Contents();
}

}  // namespace
}  // namespace tiering
