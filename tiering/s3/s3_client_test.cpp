// The S3 client against real S3 servers that check signatures: moto (HTTP
// with path and virtual-host addressing, HTTPS with the test CA) and
// s3rver, with awscli reading what the client wrote and the other way round.
// Every request, ranged and whole downloads into files and buffers, a
// multipart upload whose parts the server checks against Content-MD5, and
// the errors these servers give.
#include "tiering/s3/s3_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "config/config_test_util.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3rver_fixture.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/s3_client_test_util.h"

namespace s3 {
namespace {

using s3_test::Body;
using s3_test::ClientFor;
using s3_test::ClientOptions;
using s3_test::PauseLog;
using s3_test::Payload;

// Wall clock rather than a steady one, because the result is compared with the Last-Modified time
// a server reports, which counts from the same epoch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The requests every server must take, run in one sequence on one bucket.
void ExpectCoreRequests(S3Client& client, const std::string& bucket, const std::string& key) {
  // ASSERT_* needs a function returning void and leaves just that function, not the test that
  // called it. The tests that call this helper do so as their last step, so a failure here runs
  // nothing further.
  config_test::TempDir dir;
  // The ranges below depend on this length: "bytes=99990-" is the last 10 of the 100000 bytes, and
  // "bytes=200000-" starts past the end. Change them together.
  const std::string data = Payload(100000, 7);
  const std::string src = dir.Write("src", data);

  // PutObject from a file body with metadata.
  PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.metadata = {{"varduid", "1000"}, {"vardcompressed", "none"}};
  put.body = std::make_shared<FileBody>(src);
  int64_t before = NowMs();
  PutObjectOutcome put_out = client.PutObject(put);
  ASSERT_TRUE(put_out.IsSuccess()) << put_out.GetError().GetMessage();
  // For an object stored by a single plain PUT the ETag is the hex MD5 of its bytes, and the
  // double quotes are part of the value. The later checks compare it in this quoted form.
  const std::string md5 = Hashing::Hex(Hashing::Md5(data.data(), data.size()));
  EXPECT_EQ(put_out.GetResult().etag, "\"" + md5 + "\"");

  // HeadObject: metadata without the prefix, length, ETag, time.
  HeadObjectOutcome head = client.HeadObject({bucket, key});
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().GetMessage();
  EXPECT_EQ(head.GetResult().content_length, data.size());
  EXPECT_EQ(head.GetResult().etag, put_out.GetResult().etag);
  EXPECT_EQ(head.GetResult().metadata.at("varduid"), "1000");
  EXPECT_EQ(head.GetResult().metadata.at("vardcompressed"), "none");
  // Two minutes of slack either way. Last-Modified has whole seconds, so a PUT at 12.7 s may be
  // reported as 12.0 s, which is earlier than the time taken before the request.
  EXPECT_NEAR(static_cast<double>(head.GetResult().last_modified_ms), static_cast<double>(before),
              120000.0);

  // Whole object into a file at an offset, without touching what is before.
  const std::string dst = dir.Write("dst", "head");
  // The offset 4 is the length of "head", so the first object byte lands right behind it. A sink
  // that truncated the file or wrote from 0 would fail the comparison below.
  GetObjectRequest get{bucket, key, "", std::make_shared<FileSink>(dst, 4)};
  GetObjectOutcome whole = client.GetObject(get);
  ASSERT_TRUE(whole.IsSuccess()) << whole.GetError().GetMessage();
  EXPECT_EQ(config_test::ReadFile(dst), "head" + data);
  EXPECT_EQ(whole.GetResult().metadata.at("varduid"), "1000");
  EXPECT_EQ(whole.GetResult().etag, put_out.GetResult().etag);
  EXPECT_EQ(whole.GetResult().content_length, data.size());

  // Ranges into a caller's buffer: a closed range, and one to the end.
  std::string buf(20, '#');
  // The sink is told of 10 bytes although the buffer has 20; the other ten '#' are a guard that
  // shows any write past the limit while still inside owned memory. Both ends of an HTTP range
  // count, so 5-14 is exactly 10 bytes and just fits.
  auto sink = std::make_shared<BufferSink>(buf.data(), 10);
  GetObjectOutcome ranged = client.GetObject({bucket, key, "bytes=5-14", sink});
  ASSERT_TRUE(ranged.IsSuccess()) << ranged.GetError().GetMessage();
  EXPECT_EQ(sink->size(), 10u);
  EXPECT_EQ(buf.substr(0, 10), data.substr(5, 10));
  EXPECT_EQ(buf.substr(10), std::string(10, '#'));
  // With a null sink the body comes back in the result's own string instead.
  GetObjectOutcome tail = client.GetObject({bucket, key, "bytes=99990-", nullptr});
  ASSERT_TRUE(tail.IsSuccess()) << tail.GetError().GetMessage();
  EXPECT_EQ(tail.GetResult().body, data.substr(99990));

  // A body longer than the buffer is refused; nothing past the buffer moves.
  std::string small(16, '#');
  auto too_small = std::make_shared<BufferSink>(small.data(), 8);
  // An empty range asks for the whole object, 100000 bytes against a limit of 8. The string really
  // holds 16, so an overrun would change the last eight '#' rather than foreign memory. What the
  // first eight hold after the failure is left open.
  GetObjectOutcome overflow = client.GetObject({bucket, key, "", too_small});
  ASSERT_FALSE(overflow.IsSuccess());
  EXPECT_EQ(overflow.GetError().GetExceptionName(), "ResponseBodyTooLarge");
  // Another attempt would bring the same oversized body, so this error must not count as
  // retryable.
  EXPECT_FALSE(overflow.GetError().ShouldRetry());
  EXPECT_EQ(small.substr(8), std::string(8, '#'));

  // A range past the end keeps the store's code.
  GetObjectOutcome past = client.GetObject({bucket, key, "bytes=200000-", nullptr});
  ASSERT_FALSE(past.IsSuccess());
  EXPECT_EQ(past.GetError().GetExceptionName(), "InvalidRange");
  EXPECT_EQ(past.GetError().GetResponseCode(), 416);

  // Listing pages: prefix, max-keys, marker.
  for (const char* extra : {"a1", "a2", "a3"}) {
    // The new keys extend the first one, so the key serves as the prefix of all four and sorts
    // before the others: key, a1, a2, a3. These three objects stay in the bucket, so another test
    // must not use a key that begins with this one, or the pages below would shift.
    PutObjectRequest p{bucket, key + extra, {}, "", "", Body(extra)};
    ASSERT_TRUE(client.PutObject(p).IsSuccess());
  }
  ListObjectsOutcome page1 = client.ListObjects({bucket, key, "", 2});
  ASSERT_TRUE(page1.IsSuccess()) << page1.GetError().GetMessage();
  ASSERT_EQ(page1.GetResult().contents.size(), 2u);
  // Two of four matching keys were returned, so the listing must say that more follow.
  EXPECT_TRUE(page1.GetResult().is_truncated);
  EXPECT_EQ(page1.GetResult().contents[0].key, key);
  EXPECT_EQ(page1.GetResult().contents[0].size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(page1.GetResult().contents[0].etag, put_out.GetResult().etag);
  // The listing and the HEAD header may give the same time with different precision, so they can
  // differ by the fraction of a second that the header drops.
  EXPECT_NEAR(static_cast<double>(page1.GetResult().contents[0].last_modified_ms),
              static_cast<double>(head.GetResult().last_modified_ms), 1000.0);
  EXPECT_EQ(page1.GetResult().contents[1].key, key + "a1");
  // The marker is the last key of the first page and is itself left out, so this page starts at
  // a2. It is full with two keys and yet not truncated, since nothing follows a3; a full page
  // alone does not mean there is more.
  ListObjectsOutcome page2 = client.ListObjects({bucket, key, key + "a1", 2});
  ASSERT_TRUE(page2.IsSuccess()) << page2.GetError().GetMessage();
  ASSERT_EQ(page2.GetResult().contents.size(), 2u);
  EXPECT_EQ(page2.GetResult().contents[0].key, key + "a2");
  EXPECT_EQ(page2.GetResult().contents[1].key, key + "a3");
  EXPECT_FALSE(page2.GetResult().is_truncated);

  // DeleteObject; then the object is gone for HEAD (no body) and GET.
  ASSERT_TRUE(client.DeleteObject({bucket, key}).IsSuccess());
  HeadObjectOutcome gone = client.HeadObject({bucket, key});
  ASSERT_FALSE(gone.IsSuccess());
  // A HEAD response has no error document, so the client has just the status 404 to go by and
  // gives the general type. The GET below gets a body with the code NoSuchKey and can be more
  // exact.
  EXPECT_EQ(gone.GetError().GetErrorType(), ErrorType::RESOURCE_NOT_FOUND);
  EXPECT_EQ(gone.GetError().GetResponseCode(), 404);
  GetObjectOutcome missing = client.GetObject({bucket, key, "", nullptr});
  ASSERT_FALSE(missing.IsSuccess());
  EXPECT_EQ(missing.GetError().GetErrorType(), ErrorType::NO_SUCH_KEY);
  EXPECT_EQ(missing.GetError().GetExceptionName(), "NoSuchKey");
  EXPECT_FALSE(missing.GetError().ShouldRetry());

  EXPECT_TRUE(client.HeadBucket({bucket}).IsSuccess());
}

// A multipart upload of three parts, sent out of order with Content-MD5 and
// completed from an unsorted list; the server's part ETags are the parts'
// MD5 digests. (Refusing a wrong Content-MD5 is tested against the stub:
// neither moto nor s3rver checks it.)
void ExpectMultipartUpload(S3Client& client, const std::string& bucket, const std::string& key) {
  // 5 MiB is the smallest size S3 accepts for any part but the last. The payload is therefore two
  // full parts and a short one of 12345 bytes.
  const size_t kPart = 5 * 1024 * 1024;
  const std::string data = Payload(2 * kPart + 12345, 3);
  CreateMultipartUploadRequest create{bucket, key, "text/plain", {{"vardx", "1"}}};
  CreateMultipartUploadOutcome created = client.CreateMultipartUpload(create);
  ASSERT_TRUE(created.IsSuccess()) << created.GetError().GetMessage();
  const std::string id = created.GetResult().upload_id;
  ASSERT_FALSE(id.empty());

  CompleteMultipartUploadRequest complete{bucket, key, id, {}};
  for (int n : {3, 1, 2}) {
    // Part numbers start at 1. For n = 3 the offset is 10485760 and the length is min(5242880,
    // 12345) = 12345; parts 1 and 2 get the full 5242880.
    size_t off = static_cast<size_t>(n - 1) * kPart;
    size_t len = std::min(kPart, data.size() - off);
    UploadPartRequest part{bucket,
                           key,
                           id,
                           n,
                           Hashing::Md5Base64(data.data() + off, len),
                           std::make_shared<BufferBody>(data.data() + off, len)};
    UploadPartOutcome up = client.UploadPart(part);
    ASSERT_TRUE(up.IsSuccess()) << n << ": " << up.GetError().GetMessage();
    // The same digest appears in two forms: base64 in the Content-MD5 sent above, quoted hex in
    // the ETag that comes back.
    EXPECT_EQ(up.GetResult().etag,
              "\"" + Hashing::Hex(Hashing::Md5(data.data() + off, len)) + "\"");
    // The ETag is kept exactly as returned, quotes included, and the list grows in the order 3, 1,
    // 2. S3 wants the parts in ascending order on completion.
    complete.parts.push_back({n, up.GetResult().etag});
  }
  CompleteMultipartUploadOutcome done = client.CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.GetError().GetMessage();
  // The ETag of a multipart object is not the MD5 of its whole content, so it is not compared with
  // one. The download below proves that the parts were joined in the right order.
  EXPECT_FALSE(done.GetResult().etag.empty());

  GetObjectOutcome back = client.GetObject({bucket, key, "", nullptr});
  ASSERT_TRUE(back.IsSuccess()) << back.GetError().GetMessage();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 10 MB each.
  EXPECT_TRUE(back.GetResult().body == data);
  EXPECT_EQ(back.GetResult().metadata["vardx"], "1");
  EXPECT_EQ(back.GetResult().content_type, "text/plain");
}

// The pointer argument is never read; its type selects the overload, so the suite template can
// start either kind of server by the same call. Both overloads must stay above the template for
// its call to find them.
std::unique_ptr<MotoFixture> StartServer(MotoFixture*, std::string* error) {
  return MotoFixture::Start({}, error);
}
std::unique_ptr<S3rverFixture> StartServer(S3rverFixture*, std::string* error) {
  return S3rverFixture::Start(error);
}

// One server with one bucket for all tests of a suite.
template <typename Server>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The static pointer takes over ownership here, and TearDownTestSuite deletes the server once
    // the last test of the suite has run.
    server_ = StartServer(static_cast<Server*>(nullptr), &error).release();
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_TRUE(server_->CreateBucket(kBucket, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, which would otherwise dereference
    // the null server_.
    if (server_ == nullptr) GTEST_FAIL() << "the server did not start";
  }
  std::unique_ptr<S3Client> Client(ClientOptions o = {}) {
    return ClientFor(server_->endpoint(), o, pauses_);
  }

  // The tests of a suite share this bucket and what earlier ones left in it, so each works on keys
  // of its own. The name is also used as a host label in virtual-host addressing and has to remain
  // valid as one.
  static constexpr const char* kBucket = "client-bucket";
  // Each instantiation of the template has its own copy, so the moto and s3rver suites do not
  // share a server. pauses_ below is a normal member and starts empty for every test.
  static inline Server* server_ = nullptr;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
};

class MotoClientTest : public ServerSuite<MotoFixture> {};
class S3rverClientTest : public ServerSuite<S3rverFixture> {};

TEST_F(MotoClientTest, EveryRequestWithPathAddressing) {
  auto client = Client();
  ExpectCoreRequests(*client, kBucket, "path-obj");
}

TEST_F(MotoClientTest, EveryRequestWithVirtualHostAddressing) {
  // "client-bucket.127.0.0.1:<port>" is routed to the server's port; moto
  // takes the bucket from the Host header.
  auto client = Client({.virtual_host = true, .buckets = {kBucket}});
  ExpectCoreRequests(*client, kBucket, "vhost-obj");
}

TEST_F(MotoClientTest, MultipartUploadCheckedByTheServer) {
  auto client = Client();
  ExpectMultipartUpload(*client, kBucket, "multi");
}

TEST_F(MotoClientTest, AbortedUploadIsGone) {
  auto client = Client();
  CreateMultipartUploadOutcome created =
      client->CreateMultipartUpload({kBucket, "aborted", "text/plain", {}});
  ASSERT_TRUE(created.IsSuccess()) << created.GetError().GetMessage();
  const std::string id = created.GetResult().upload_id;
  ASSERT_TRUE(client->AbortMultipartUpload({kBucket, "aborted", id}).IsSuccess());
  // (moto answers a part for an aborted upload with a bare 500; a second
  // abort names the missing upload.)
  AbortMultipartUploadOutcome again = client->AbortMultipartUpload({kBucket, "aborted", id});
  ASSERT_FALSE(again.IsSuccess());
  EXPECT_EQ(again.GetError().GetErrorType(), ErrorType::NO_SUCH_UPLOAD);
  EXPECT_EQ(again.GetError().GetExceptionName(), "NoSuchUpload");
  EXPECT_FALSE(again.GetError().ShouldRetry());
}

TEST_F(MotoClientTest, WrongCredentialsAreRefusedWithoutRetry) {
  // The access key stays the right one, so the server knows the user and fails on comparing
  // signatures. The second half of the test covers the other case, a key the server does not know.
  auto wrong_secret = Client({.secret = "not-the-secret"});
  PutObjectOutcome put = wrong_secret->PutObject({kBucket, "x", {}, "", "", Body("data")});
  ASSERT_FALSE(put.IsSuccess());
  EXPECT_EQ(put.GetError().GetErrorType(), ErrorType::SIGNATURE_DOES_NOT_MATCH);
  EXPECT_EQ(put.GetError().GetExceptionName(), "SignatureDoesNotMatch");
  EXPECT_EQ(put.GetError().GetResponseCode(), 403);
  EXPECT_FALSE(put.GetError().ShouldRetry());
  EXPECT_TRUE(pauses_->pauses().empty());

  // A copy is changed, so the shared server's endpoint stays as it is for the other tests.
  S3TestEndpoint other_key = server_->endpoint();
  other_key.access_key = "AKIANOSUCHKEY0000000";
  auto unknown = ClientFor(other_key, {}, pauses_);
  // No test here stores "x", yet the expected error is about the access key: the credentials are
  // refused before the missing object matters.
  GetObjectOutcome get = unknown->GetObject({kBucket, "x", "", nullptr});
  ASSERT_FALSE(get.IsSuccess());
  EXPECT_EQ(get.GetError().GetErrorType(), ErrorType::INVALID_ACCESS_KEY_ID);
}

TEST_F(MotoClientTest, MissingBucket) {
  auto client = Client();
  GetObjectOutcome get = client->GetObject({"no-such-bucket", "k", "", nullptr});
  ASSERT_FALSE(get.IsSuccess());
  EXPECT_EQ(get.GetError().GetErrorType(), ErrorType::NO_SUCH_BUCKET);
  HeadBucketOutcome head = client->HeadBucket({"no-such-bucket"});
  ASSERT_FALSE(head.IsSuccess());
  // As with a missing object, HEAD brings no error code in a body, so a missing bucket is just a
  // 404 here, while the GET above names it.
  EXPECT_EQ(head.GetError().GetErrorType(), ErrorType::RESOURCE_NOT_FOUND);
}

TEST(MotoHttpsClientTest, TrustsTheTestCaAndNothingElse) {
  std::string error;
  auto moto = MotoFixture::Start({.https = true}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_TRUE(moto->CreateBucket("tls-bucket", &error)) << error;
  auto pauses = std::make_shared<PauseLog>();
  auto client = ClientFor(moto->endpoint(), {}, pauses);
  // The successful round trip comes first: it shows that server, certificate and CA work together,
  // so the refusals below come from the one setting changed in each client.
  PutObjectOutcome put = client->PutObject({"tls-bucket", "k", {}, "", "", Body("over tls")});
  ASSERT_TRUE(put.IsSuccess()) << put.GetError().GetMessage();
  GetObjectOutcome get = client->GetObject({"tls-bucket", "k", "", nullptr});
  ASSERT_TRUE(get.IsSuccess()) << get.GetError().GetMessage();
  EXPECT_EQ(get.GetResult().body, "over tls");

  // A certificate that is not trusted, or one for another name, is refused
  // at the first attempt: neither is retried.
  S3TestEndpoint untrusted = moto->endpoint();
  // Without the CA file the client has nothing that vouches for the test server's certificate.
  untrusted.ca_file.clear();
  s3::ClientConfiguration other_name = s3_test::ConfigFor(moto->endpoint(), {}, pauses);
  const std::string port = std::to_string(moto->endpoint().port);
  other_name.endpoint_override = "store.nimb.test:" + port;
  other_name.connect_to.push_back("store.nimb.test:" + port + ":127.0.0.1:" + port);
  std::unique_ptr<S3Client> refused[] = {
      ClientFor(untrusted, {}, pauses),
      std::make_unique<S3Client>(
          Credentials{moto->endpoint().access_key, moto->endpoint().secret_key}, other_name)};
  for (auto& client : refused) {
    // The bucket exists, so nothing but the TLS check can make this fail. No HTTP response
    // arrives, and the error name comes from the client itself.
    HeadBucketOutcome head = client->HeadBucket({"tls-bucket"});
    ASSERT_FALSE(head.IsSuccess());
    EXPECT_EQ(head.GetError().GetExceptionName(), "TlsVerificationFailed")
        << head.GetError().GetMessage();
    EXPECT_FALSE(head.GetError().ShouldRetry());
  }
  // The log is shared by all three clients, so it covers the successful requests as well as the
  // refused ones.
  EXPECT_TRUE(pauses->pauses().empty());
}

TEST_F(S3rverClientTest, EveryRequest) {
  auto client = Client();
  // The slash, space and plus in the key test the encoding: the key appears in the request path
  // and, as prefix and marker, in the query of a listing, and the signature must be computed over
  // the same encoded form that is sent.
  ExpectCoreRequests(*client, kBucket, "dir/core obj+1");
}

TEST_F(S3rverClientTest, MultipartUpload) {
  auto client = Client();
  const size_t kPart = 5 * 1024 * 1024;
  const std::string data = Payload(kPart + 777, 9);
  CreateMultipartUploadOutcome created =
      client->CreateMultipartUpload({kBucket, "multi", "text/plain", {}});
  ASSERT_TRUE(created.IsSuccess()) << created.GetError().GetMessage();
  CompleteMultipartUploadRequest complete{kBucket, "multi", created.GetResult().upload_id, {}};
  // The short second part of 777 bytes goes first, so the list handed to the completion is again
  // out of order.
  for (int n : {2, 1}) {
    size_t off = static_cast<size_t>(n - 1) * kPart;
    size_t len = std::min(kPart, data.size() - off);
    UploadPartOutcome up =
        client->UploadPart({kBucket, "multi", created.GetResult().upload_id, n,
                            Hashing::Md5Base64(data.data() + off, len),
                            std::make_shared<BufferBody>(data.data() + off, len)});
    ASSERT_TRUE(up.IsSuccess()) << up.GetError().GetMessage();
    complete.parts.push_back({n, up.GetResult().etag});
  }
  CompleteMultipartUploadOutcome done = client->CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.GetError().GetMessage();
  GetObjectOutcome back = client->GetObject({kBucket, "multi", "", nullptr});
  ASSERT_TRUE(back.IsSuccess()) << back.GetError().GetMessage();
  EXPECT_TRUE(back.GetResult().body == data);
}

TEST_F(S3rverClientTest, WrongSecretIsRefused) {
  auto client = Client({.secret = "wrong"});
  PutObjectOutcome put = client->PutObject({kBucket, "x", {}, "", "", Body("data")});
  ASSERT_FALSE(put.IsSuccess());
  EXPECT_EQ(put.GetError().GetErrorType(), ErrorType::SIGNATURE_DOES_NOT_MATCH);
  EXPECT_FALSE(put.GetError().ShouldRetry());
}

TEST(AwsCliCrossCheck, ObjectsReadBackByteForByte) {
  // A missing awscli fails the test instead of skipping it, so the cross-check cannot drop out
  // unnoticed.
  ASSERT_TRUE(AwsCli::Installed()) << "the aws command (awscli) is not installed";
  std::string error;
  auto moto = MotoFixture::Start({}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_TRUE(moto->CreateBucket("cross-bucket", &error)) << error;
  auto client = ClientFor(moto->endpoint(), {}, std::make_shared<PauseLog>());
  AwsCli aws(moto->endpoint());
  config_test::TempDir dir;

  const std::string ours = Payload(3 * 1024 * 1024 + 5, 11);
  ASSERT_TRUE(client->PutObject({"cross-bucket", "ours", {}, "", "", Body(ours)}).IsSuccess());
  std::string out;
  // awscli signs and reads with its own code, so a mistake that the client made both in writing
  // and in reading would show up here.
  ASSERT_EQ(aws.Run({"s3", "cp", "s3://cross-bucket/ours", dir.Path("ours")}, &out), 0) << out;
  EXPECT_TRUE(config_test::ReadFile(dir.Path("ours")) == ours);

  const std::string theirs = Payload(9 * 1024 * 1024 + 1, 12);  // several parts for awscli
  ASSERT_EQ(aws.Run({"s3", "cp", dir.Write("theirs", theirs), "s3://cross-bucket/theirs"}, &out), 0)
      << out;
  GetObjectOutcome got = client->GetObject({"cross-bucket", "theirs", "", nullptr});
  ASSERT_TRUE(got.IsSuccess()) << got.GetError().GetMessage();
  EXPECT_TRUE(got.GetResult().body == theirs);
}

}  // namespace
}  // namespace s3
