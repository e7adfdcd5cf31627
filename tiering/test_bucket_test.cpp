// The bucket test against real servers: moto over HTTP and HTTPS (its
// certificate from a test CA, trusted or not), our stub where requests are
// counted or faults injected, a dead port and a bucket that does not exist.
#include "tiering/test_bucket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_stub.h"
#include "tiering/s3/retry_strategy.h"

namespace {

using tiering::BucketTestResult;
using tiering::TestBucket;

// The moto suites create this bucket and HeadRequests counts only requests that name it; expected
// log lines spell it out as "bucket=tested".
constexpr char kBucket[] = "tested";

// The host is a separate argument, so a test can name several endpoints, or dead ones, while
// scheme, keys and region come from one running server.
S3BucketCfg CfgFor(S3TestEndpoint const& ep, std::string host) {
  S3BucketCfg cfg;
  cfg.id = 3;
  cfg.host = std::move(host);
  cfg.bucket = kBucket;
  // 0 selects HTTPS and 1 plain HTTP, as the first and second rows of the table test below
  // confirm.
  cfg.protocol = ep.scheme == "https" ? 0 : 1;
  cfg.uri = 1;  // path style: the servers listen on 127.0.0.1
  cfg.access = ep.access_key;
  cfg.secret = ep.secret_key;
  // A non-empty token gives the retry test something to look for: it checks that no
  // x-amz-security-token header arrives.
  cfg.token = "never-sent";
  cfg.region = ep.region;
  return cfg;
}

// A loopback port nobody listens on.
std::string DeadHost() {
  return "127.0.0.1:" + std::to_string(ChildProcess::FreeLoopbackPorts(1).at(0));
}

// Compares the whole message, so it suits only fixed texts. Results that carry curl's own wording
// are checked by their prefix instead.
void ExpectResult(BucketTestResult const& r, bool ok, std::string const& message) {
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.ok, ok);
}

// Needs no server. The 255 row shows that values other than 0 and 1 fall back to HTTP and path
// style, and the last row that HTTPS does not depend on the addressing style. An empty region
// becomes us-east-1.
TEST(BucketTestConfigTest, ClientFollowsTheConfiguration) {
  struct Case {
    uint8_t protocol;
    uint8_t uri;
    std::string region;
    s3::Scheme scheme;
    bool virtual_host;
    std::string want_region;
  };
  const std::vector<Case> cases = {
      {0, 0, "eu-west-1", s3::Scheme::kHttps, true, "eu-west-1"},
      {1, 1, "", s3::Scheme::kHttp, false, "us-east-1"},
      {255, 255, "", s3::Scheme::kHttp, false, "us-east-1"},
      {0, 2, "", s3::Scheme::kHttps, false, "us-east-1"},
  };
  for (Case const& c : cases) {
    S3BucketCfg cfg;
    cfg.protocol = c.protocol;
    cfg.uri = c.uri;
    cfg.region = c.region;
    s3::ClientConfiguration base;
    // Set to the opposite of what is expected: verification must come back on whatever the base
    // says, while the CA file must be carried over.
    base.verify_ssl = false;
    base.ca_file = "/ca.pem";
    s3::ClientConfiguration got = tiering::BucketTestClientConfig(cfg, base);
    // A uint8_t would be streamed as a character; the cast prints its number.
    EXPECT_EQ(got.scheme, c.scheme) << int(c.protocol);
    EXPECT_EQ(got.use_virtual_addressing, c.virtual_host) << int(c.uri);
    EXPECT_EQ(got.region, c.want_region);
    EXPECT_TRUE(got.verify_ssl);
    EXPECT_EQ(got.ca_file, "/ca.pem");
    EXPECT_NE(dynamic_cast<s3::StandardRetryStrategy*>(got.retry_strategy.get()), nullptr);
    EXPECT_EQ(got.connect_timeout_ms, s3::ClientConfiguration().connect_timeout_ms);
  }
}

// Each test gets its own stub, so recorded requests and leftover faults cannot pass from one test
// to the next.
class BucketTestStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_TRUE(stub_) << error;
  }
  // Names the same stub several times: three copies give "h,h,h" and none gives an empty string.
  // One stub can then count how many of the named endpoints were contacted.
  S3BucketCfg Cfg(int copies, std::string const& sep = ",") const {
    std::string host;
    for (int i = 0; i < copies; ++i) host += (i ? sep : "") + stub_->endpoint().HostPort();
    return CfgFor(stub_->endpoint(), host);
  }
  size_t HeadRequests() const {
    size_t n = 0;
    // The comparison adds 1 for a HEAD on the tested bucket and 0 for anything else.
    for (auto const& r : stub_->Requests()) n += r.method == "HEAD" && r.bucket == kBucket;
    return n;
  }
  std::unique_ptr<S3Stub> stub_;
};

TEST_F(BucketTestStubTest, MoreThanTenHostsAreRefusedBeforeAnyRequest) {
  for (bool require_all : {true, false}) {
    ExpectResult(TestBucket(Cfg(11), require_all), false, "Host nums must not exceed 10");
    EXPECT_TRUE(stub_->Requests().empty());
  }
  // Ten are allowed, each sent to.
  ExpectResult(TestBucket(Cfg(10), true), true, "");
  EXPECT_EQ(HeadRequests(), 10u);
  // Empty pieces are not endpoints: eleven named hosts with empty ones are
  // still refused, and two with an empty piece between them test two.
  stub_->ClearRequests();
  // "h,,h" splits into three pieces, one of them empty. Since all must pass, a count of 2 shows
  // that both real ones were tried and the empty one was not. The earlier ten requests had to be
  // cleared first.
  S3BucketCfg gaps = Cfg(2, ",,");
  ExpectResult(TestBucket(gaps, true), true, "");
  EXPECT_EQ(HeadRequests(), 2u);
  // Here 21 pieces hold 11 hosts, so the limit applies to what is left after the empty pieces are
  // dropped.
  EXPECT_EQ(TestBucket(Cfg(11, ",,"), false).message, "Host nums must not exceed 10");
}

TEST_F(BucketTestStubTest, NoEndpointFailsWithAnEmptyMessage) {
  LogCapture log(5);
  // None of these strings holds a non-empty piece. Requiring all endpoints must not turn "none
  // tested" into a success.
  for (std::string host : {"", ",", ",,,"}) {
    S3BucketCfg cfg = Cfg(0);
    cfg.host = host;
    ExpectResult(TestBucket(cfg, true), false, "");
    ExpectResult(TestBucket(cfg, false), false, "");
  }
  EXPECT_TRUE(stub_->Requests().empty());
  // Only the empty host matches: for "," the line would read "hostname=,," and not fit this text.
  auto lines = log.LinesWith("Test hostname=, bucket=tested, err=");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[DBG]"), std::string::npos);
  EXPECT_NE(lines[0].find(" TestBucket:"), std::string::npos);
}

TEST_F(BucketTestStubTest, RetryableFailuresTakeThreeAttemptsOnOneEndpoint) {
  // Two answers of 503 and then a normal one: the third attempt succeeds, which makes three HEAD
  // requests.
  stub_->AddFault(S3Stub::Fault::Status(503).On("HEAD").Times(2));
  ExpectResult(TestBucket(Cfg(1), true), true, "");
  EXPECT_EQ(HeadRequests(), 3u);

  stub_->ClearRequests();
  // Three faults use up all the attempts, and the count of 3 shows that no fourth follows.
  stub_->AddFault(S3Stub::Fault::Status(503).On("HEAD").Times(3));
  BucketTestResult r = TestBucket(Cfg(1), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, stub_->endpoint().HostPort() + "  HTTP status 503 without an error body");
  EXPECT_EQ(HeadRequests(), 3u);

  // The token never reaches the store.
  for (auto const& req : stub_->Requests())
    EXPECT_EQ(req.headers.count("x-amz-security-token"), 0u);
}

// One moto server serves the whole suite. The static raw pointer owns it from SetUpTestSuite until
// TearDownTestSuite deletes it.
class BucketTestMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    moto_ = MotoFixture::Start({}, &error).release();
    ASSERT_NE(moto_, nullptr) << error;
    ASSERT_TRUE(moto_->CreateBucket(kBucket, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  // A failed assertion in SetUpTestSuite need not keep the tests from running; this one stops each
  // before Good() would dereference a null pointer.
  void SetUp() override { ASSERT_NE(moto_, nullptr); }
  static std::string Good() { return moto_->endpoint().HostPort(); }
  static S3BucketCfg Cfg(std::string const& host) { return CfgFor(moto_->endpoint(), host); }

  static MotoFixture* moto_;
};
MotoFixture* BucketTestMotoTest::moto_ = nullptr;

TEST_F(BucketTestMotoTest, RequireAllStopsAtTheFirstFailingEndpoint) {
  LogCapture log(5);
  ExpectResult(TestBucket(Cfg(Good()), true), true, "");

  const std::string dead = DeadHost();
  // The dead endpoint sits between two good ones, so neither the success before it nor the one
  // after it may hide the failure.
  const S3BucketCfg cfg = Cfg(Good() + "," + dead + "," + Good());
  BucketTestResult r = TestBucket(cfg, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "");
  // rfind with position 0 is a "starts with" test. Curl error 7 is a failed connect; the text
  // behind it varies.
  ASSERT_EQ(r.message.rfind(dead + "  curl error 7: ", 0), 0u) << r.message;
  // Cuts off the host and the two spaces, because the log line gives the error without that prefix
  // and names the full host list instead.
  const std::string error = r.message.substr(dead.size() + 2);
  auto warned = log.LinesWith("Test hostname=" + cfg.host + ", bucket=tested, err=" + error);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(warned[0].find(" TestBucket:"), std::string::npos);
}

TEST_F(BucketTestMotoTest, AnyEndpointSufficesWithoutRequireAll) {
  const std::string dead = DeadHost();
  BucketTestResult one = TestBucket(Cfg(dead + "," + Good()), false);
  EXPECT_TRUE(one.ok);
  // A success can still carry the error of an endpoint tried earlier, so callers must decide by ok
  // and not by an empty message. Without require_all the host prefix is missing too.
  EXPECT_EQ(one.message.rfind("curl error 7: ", 0), 0u) << one.message;

  // All failing: the last endpoint's message.
  S3BucketCfg missing = Cfg(dead + "," + Good());
  missing.bucket = "no-such-bucket";
  ExpectResult(TestBucket(missing, false), false, "HTTP status 404 without an error body");
  // curl's text says how long the refused connect took; that may differ by a
  // millisecond between the two runs.
  auto without_time = [](std::string text) {
    const std::string mark = " after ";
    // Turns " after 12 ms" into " after N ms". Text without digits between the two marks stays as
    // it is.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      size_t end = at + mark.size();
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end > at + mark.size() && text.compare(end, 3, " ms") == 0) {
        text.replace(at + mark.size(), end - at - mark.size(), "N");
      }
    }
    return text;
  };
  // The same two endpoints, but now the run ends at the dead one, so its connect error is reported
  // and not the 404.
  BucketTestResult all = TestBucket(missing, true);
  EXPECT_FALSE(all.ok);
  EXPECT_EQ(all.detail, "");
  EXPECT_EQ(
      without_time(all.message),
      without_time(dead + "  " + TestBucket(Cfg(dead), true).message.substr(dead.size() + 2)));
}

TEST_F(BucketTestMotoTest, MissingBucketAndWrongSecretFail) {
  S3BucketCfg missing = Cfg(Good());
  missing.bucket = "no-such-bucket";
  ExpectResult(TestBucket(missing, true), false,
               Good() + "  HTTP status 404 without an error body");

  S3BucketCfg wrong = Cfg(Good());
  // The bucket exists and only the signing key is wrong, which gives 403 where a missing bucket
  // gives 404.
  wrong.secret = "not-the-secret";
  BucketTestResult r = TestBucket(wrong, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "HTTP status 403 without an error body");
}

TEST(BucketTestHttpsTest, TrustedCertificatePassesAndAnUntrustedOneIsRefused) {
  std::string error;
  auto moto = MotoFixture::Start({.https = true}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_TRUE(moto->CreateBucket(kBucket, &error)) << error;
  const S3BucketCfg cfg = CfgFor(moto->endpoint(), moto->endpoint().HostPort());
  // Guards the premise of the test: CfgFor must have chosen HTTPS.
  ASSERT_EQ(cfg.protocol, 0);

  s3::ClientConfiguration trusting;
  trusting.ca_file = moto->endpoint().ca_file;
  ExpectResult(TestBucket(cfg, true, trusting), true, "");

  // Without the test CA the certificate does not verify.
  BucketTestResult refused = TestBucket(cfg, true);
  EXPECT_FALSE(refused.ok);
  // Curl error 60 means that the server's certificate could not be verified.
  EXPECT_EQ(refused.message.rfind(cfg.host + "  curl error 60: ", 0), 0u) << refused.message;

  // HTTP against the HTTPS port does not pass either.
  S3BucketCfg plain = cfg;
  // Only the outcome is checked here, not the error text.
  plain.protocol = 1;
  EXPECT_FALSE(TestBucket(plain, false, trusting).ok);
}

}  // namespace
