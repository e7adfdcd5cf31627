// The S3 test servers themselves: signatures are checked where they must
// be (and moto's check can be turned off for the queries it cannot
// verify), HTTPS trusts only the test CA, the awscli helper reaches the
// servers, and the stub's objects and faults behave as the client tests
// rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_stub.h"
#include "testing/s3/s3rver_fixture.h"

namespace {

// Gives the same bytes for the same n, covering values such as NUL that text handling would spoil.
// Index 1 gives 131, and index 7 gives 917 + 1 = 918, of which the low byte is 150. The i / 7 term
// keeps the pattern from repeating every 256 bytes: index 0 gives 0 but index 256 gives 36, so a
// block served from the wrong offset shows up.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A signed PUT and GET pass; the same request signed with another secret is
// refused with SignatureDoesNotMatch.
void ExpectSignaturesChecked(const S3TestEndpoint& endpoint, const std::string& bucket) {
  // A failed ASSERT_ in this helper returns only from the helper; the calling test goes on with
  // its next statement.
  const std::string data = Payload(3000);
  CurlS3Request::Answer put = CurlS3Request::Send(endpoint, "PUT", "/" + bucket + "/dir/obj", "",
                                                  data, {"x-amz-meta-color: blue"});
  ASSERT_EQ(put.status, 200) << put.error << put.body;
  CurlS3Request::Answer get = CurlS3Request::Send(endpoint, "GET", "/" + bucket + "/dir/obj");
  ASSERT_EQ(get.status, 200) << get.error << get.body;
  EXPECT_EQ(get.body, data);
  // The metadata header must come back with the object, which shows that the server stored it
  // along with the body.
  EXPECT_EQ(get.headers["x-amz-meta-color"], "blue");

  S3TestEndpoint wrong = endpoint;
  // The access key stays valid and only the secret changes, so the refusal must come from
  // comparing signatures and not from an unknown key.
  wrong.secret_key += "x";
  // Both directions are tried, because a server could guard writes and still answer reads. The
  // object exists by now, so a GET that slipped through would succeed visibly.
  for (const char* method : {"GET", "PUT"}) {
    CurlS3Request::Answer a =
        CurlS3Request::Send(wrong, method, "/" + bucket + "/dir/obj", "", data);
    EXPECT_EQ(a.status, 403) << method << " " << a.body;
    EXPECT_NE(a.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos)
        << method << " " << a.body;
  }
}

TEST(MotoFixtureTest, ChecksSignaturesOverHttp) {
  std::string error;
  // Default options mean plain HTTP with signature checks on.
  auto moto = MotoFixture::Start({}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_TRUE(moto->CreateBucket("sig-bucket", &error)) << error;
  ExpectSignaturesChecked(moto->endpoint(), "sig-bucket");
  // The unauthenticated window is spent on the fixture's IAM calls.
  CurlS3Request::Answer anonymous =
      CurlS3Request::Send(moto->endpoint(), "GET", "/sig-bucket/dir/obj", "", "", {}, false);
  // The object was stored by ExpectSignaturesChecked, so a missing key cannot be the cause of a
  // refusal. A 200 would mean that the server still had an unauthenticated call to give away.
  EXPECT_NE(anonymous.status, 200) << anonymous.body;
}

// Pins down a limit of moto's signature check that decides which mode a test can use: the same
// correctly built listing is refused with checks on and answered with them off. Should a moto
// release verify such queries, the checked half fails and shows that the unchecked mode is no
// longer needed for them.
TEST(MotoFixtureTest, OnlyWithoutSignatureChecksIsAQueryWithAnEncodedByteAnswered) {
  for (bool checked : {true, false}) {
    // Adds the current mode to each failure message, since both rounds run the same lines.
    SCOPED_TRACE(checked);
    std::string error;
    auto moto = MotoFixture::Start({.check_signatures = checked}, &error);
    ASSERT_TRUE(moto) << error;
    ASSERT_TRUE(moto->CreateBucket("q-bucket", &error)) << error;
    CurlS3Request::Answer list =
        CurlS3Request::Send(moto->endpoint(), "GET", "/q-bucket", "prefix=a%2Fb");
    if (checked) {
      EXPECT_EQ(list.status, 403) << list.body;
      EXPECT_NE(list.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos)
          << list.body;
    } else {
      EXPECT_EQ(list.status, 200) << list.body;
      // The echoed prefix is decoded, which shows that "%2F" reached the server as an encoded "/"
      // and was understood as one.
      EXPECT_NE(list.body.find("<Prefix>a/b</Prefix>"), std::string::npos) << list.body;
    }
  }
}

TEST(MotoFixtureTest, HttpsTrustsOnlyTheTestCa) {
  std::string error;
  auto moto = MotoFixture::Start({.https = true}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_EQ(moto->endpoint().scheme, "https");
  ASSERT_FALSE(moto->endpoint().ca_file.empty());
  ASSERT_TRUE(moto->CreateBucket("tls-bucket", &error)) << error;
  // Runs the signature checks over TLS too, and leaves behind the object that the untrusted
  // request below asks for.
  ExpectSignaturesChecked(moto->endpoint(), "tls-bucket");

  S3TestEndpoint untrusted = moto->endpoint();
  // Only the trust in the test CA is taken away; address and credentials stay right, so the
  // certificate is the one thing left to fail on.
  untrusted.ca_file.clear();
  CurlS3Request::Answer a = CurlS3Request::Send(untrusted, "GET", "/tls-bucket/dir/obj");
  // Status 0 means that no HTTP answer came at all: the connection has to fail during the
  // handshake, and the reason is in the error text.
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.error.empty());
}

// Holds s3rver to the same signature rules as moto through the shared helper, so client tests can
// expect the same refusal from either server.
TEST(S3rverFixtureTest, ChecksSignatures) {
  std::string error;
  auto s3rver = S3rverFixture::Start(&error);
  ASSERT_TRUE(s3rver) << error;
  ASSERT_TRUE(s3rver->CreateBucket("sig-bucket", &error)) << error;
  ExpectSignaturesChecked(s3rver->endpoint(), "sig-bucket");
}

// awscli writes what a reference request reads, and the other way round;
// with a wrong secret it fails.
TEST(AwsCliTest, CopiesToAndFromMoto) {
  std::string error;
  auto moto = MotoFixture::Start({}, &error);
  ASSERT_TRUE(moto) << error;
  ASSERT_TRUE(moto->CreateBucket("cli-bucket", &error)) << error;
  config_test::TempDir dir;
  // That is 9437201 bytes; the odd 17 keeps the size from being a whole number of mebibytes, so
  // the last part of the upload is a short one.
  const std::string data = Payload(9 * 1024 * 1024 + 17);  // above awscli's multipart threshold
  const std::string up = dir.Write("up.bin", data);
  AwsCli cli(moto->endpoint());
  std::string out;
  ASSERT_EQ(cli.Run({"s3", "cp", up, "s3://cli-bucket/from-cli"}, &out), 0) << out;
  CurlS3Request::Answer get = CurlS3Request::Send(moto->endpoint(), "GET", "/cli-bucket/from-cli");
  ASSERT_EQ(get.status, 200) << get.error;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(get.body == data);

  // The opposite direction: the object is written by the curl helper and fetched by awscli into a
  // file.
  ASSERT_EQ(
      CurlS3Request::Send(moto->endpoint(), "PUT", "/cli-bucket/from-curl", "", "hello").status,
      200);
  const std::string down = dir.Path("down.bin");
  ASSERT_EQ(cli.Run({"s3", "cp", "s3://cli-bucket/from-curl", down}, &out), 0) << out;
  EXPECT_EQ(config_test::ReadFile(down), "hello");

  S3TestEndpoint wrong = moto->endpoint();
  wrong.secret_key += "x";
  // Only a non-zero exit status is required, since the wording of awscli's message is not
  // something to depend on.
  EXPECT_NE(AwsCli(wrong).Run({"s3api", "head-bucket", "--bucket", "cli-bucket"}, &out), 0);
}

// Gives each test a stub of its own, because gtest builds a new fixture object per test; objects,
// faults and recorded requests do not carry over. When the stub cannot start, the fatal failure in
// SetUp keeps the test body from running with a null stub_.
class S3StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_TRUE(stub_) << error;
  }
  // Path and query are passed percent-encoded, while the stub's own calls such as GetObject take
  // the plain key.
  CurlS3Request::Answer Send(const std::string& method, const std::string& path,
                             const std::string& query = "", const std::string& body = "",
                             const std::vector<std::string>& headers = {}) {
    return CurlS3Request::Send(stub_->endpoint(), method, path, query, body, headers);
  }
  std::unique_ptr<S3Stub> stub_;
};

TEST_F(S3StubTest, StoresObjectsAndServesRanges) {
  const std::string data = Payload(1000);
  // The key is sent as "k%20one" and looked up below as "k one", so this also checks that the stub
  // decodes paths.
  auto put = Send("PUT", "/b/k%20one", "", data, {"x-amz-meta-vardsize: 1000"});
  ASSERT_EQ(put.status, 200);
  std::string stored;
  std::map<std::string, std::string> meta;
  ASSERT_TRUE(stub_->GetObject("b", "k one", &stored, &meta));
  EXPECT_EQ(stored, data);
  EXPECT_EQ(meta["vardsize"], "1000");

  // The object has 1000 bytes, so its last index is 999. An end past it is cut back:
  // "bytes=995-5000" gives 995 to 999, five bytes. "bytes=-4" asks for the last four, starting at
  // 996. "bytes=1000-1001" starts just past the end and cannot be satisfied, so the answer is 416
  // with only the size in Content-Range.
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, data, ""},
      {"bytes=0-9", 206, data.substr(0, 10), "bytes 0-9/1000"},
      {"bytes=990-", 206, data.substr(990), "bytes 990-999/1000"},
      {"bytes=995-5000", 206, data.substr(995), "bytes 995-999/1000"},
      {"bytes=-4", 206, data.substr(996), "bytes 996-999/1000"},
      {"bytes=1000-1001", 416, "", "bytes */1000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    // The first case sends no Range header at all and expects the whole object with status 200 and
    // no Content-Range.
    if (!c.range.empty()) headers.push_back("Range: " + c.range);
    auto get = Send("GET", "/b/k%20one", "", "", headers);
    EXPECT_EQ(get.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_NE(get.body.find("<Code>InvalidRange</Code>"), std::string::npos) << get.body;
    } else {
      EXPECT_TRUE(get.body == c.body) << c.range;
      // A partial answer must carry the ETag of the whole object, since clients use it to tell
      // whether the ranges they join belong to one version.
      EXPECT_EQ(get.headers["etag"], put.headers["etag"]);
      EXPECT_EQ(get.headers["x-amz-meta-vardsize"], "1000");
    }
    EXPECT_EQ(get.headers["content-range"], c.content_range) << c.range;
  }
  auto head = Send("HEAD", "/b/k%20one");
  EXPECT_EQ(head.status, 200);
  // HEAD has no body, so the size can be learned only from this header.
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_FALSE(head.headers["last-modified"].empty());

  EXPECT_EQ(Send("DELETE", "/b/k%20one").status, 204);
  auto missing = Send("GET", "/b/k%20one");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<Code>NoSuchKey</Code>"), std::string::npos);
  EXPECT_EQ(Send("HEAD", "/b/k%20one").status, 404);
}

TEST_F(S3StubTest, ChecksContentMd5AndMultipartParts) {
  // MD5 of "hello" in Base64.
  const std::string good = "Content-MD5: XUFAKrxLKna5cZ2REBfFkg==";
  const std::string bad = "Content-MD5: AAAAAAAAAAAAAAAAAAAAAA==";
  // The matching digest is tried first, to show that the header itself is accepted and that the
  // refusal below is due to the value.
  EXPECT_EQ(Send("PUT", "/b/plain", "", "hello", {good}).status, 200);
  auto refused = Send("PUT", "/b/plain2", "", "hello", {bad});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("<Code>BadDigest</Code>"), std::string::npos);
  // A refused PUT must leave nothing behind, not even an object with the wrong content.
  EXPECT_FALSE(stub_->GetObject("b", "plain2", nullptr));

  auto create = Send("POST", "/b/mp", "uploads", "", {"x-amz-meta-a: 1"});
  ASSERT_EQ(create.status, 200);
  // The 10 is the length of "<UploadId>", so b points at the first character of the id.
  size_t b = create.body.find("<UploadId>") + 10;
  std::string id = create.body.substr(b, create.body.find("</UploadId>") - b);
  EXPECT_EQ(stub_->OpenUploads(), 1u);
  // A part with a wrong digest is refused without harming the upload: the same part number is then
  // sent again with the right digest and accepted.
  EXPECT_EQ(Send("PUT", "/b/mp", "partNumber=1&uploadId=" + id, "hello", {bad}).status, 400);
  auto p1 = Send("PUT", "/b/mp", "partNumber=1&uploadId=" + id, "hello", {good});
  auto p2 = Send("PUT", "/b/mp", "partNumber=2&uploadId=" + id, " world");
  ASSERT_EQ(p1.status, 200);
  ASSERT_EQ(p2.status, 200);
  auto xml = [&](const std::string& e1, const std::string& e2) {
    return "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + e1 +
           "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + e2 +
           "</ETag></Part></CompleteMultipartUpload>";
  };
  // Names part 2's ETag for part 1, which must be refused. The upload has to stay open after that,
  // because the next request completes it with the right list.
  auto wrong = Send("POST", "/b/mp", "uploadId=" + id, xml(p2.headers["etag"], p2.headers["etag"]));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("<Code>InvalidPart</Code>"), std::string::npos);
  auto done = Send("POST", "/b/mp", "uploadId=" + id, xml(p1.headers["etag"], p2.headers["etag"]));
  ASSERT_EQ(done.status, 200) << done.body;
  // A multipart ETag ends in a dash and the number of parts, here "-2", and its closing quote is
  // escaped in the XML.
  EXPECT_NE(done.body.find("-2&quot;</ETag>"), std::string::npos) << done.body;
  std::string stored;
  std::map<std::string, std::string> meta;
  ASSERT_TRUE(stub_->GetObject("b", "mp", &stored, &meta));
  EXPECT_EQ(stored, "hello world");
  // The metadata was given when the upload was created, not with the parts, and must end up on the
  // finished object.
  EXPECT_EQ(meta["a"], "1");
  EXPECT_EQ(stub_->OpenUploads(), 0u);
  // Completion removes the upload id, so aborting it afterwards finds nothing.
  auto gone = Send("DELETE", "/b/mp", "uploadId=" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("<Code>NoSuchUpload</Code>"), std::string::npos);
}

TEST_F(S3StubTest, ListsPagesWithOrWithoutNextMarker) {
  // Each key is also stored as its own content, three bytes long, which is where the size of 3
  // expected below comes from.
  for (const char* key : {"d/a", "d/b", "d/c", "e/x"}) stub_->PutObject("b", key, key);
  for (bool next_marker : {true, false}) {
    stub_->SetListingNextMarker(next_marker);
    // The marker itself is excluded, so a page of one key after "d/a" holds "d/b". "d/c" is still
    // to come under the prefix, hence the page is truncated.
    auto page = Send("GET", "/b", "marker=d%2Fa&max-keys=1&prefix=d%2F");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<Key>d/b</Key>"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<Key>d/c</Key>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
    // The tag must be present exactly when it was switched on. Without it a client has to continue
    // from the last key it was given, which is "d/b" in both rounds.
    EXPECT_EQ(page.body.find("<NextMarker>d/b</NextMarker>") != std::string::npos, next_marker);
    EXPECT_NE(page.body.find("<Size>3</Size>"), std::string::npos);
  }
  // Continues from "d/b" without a page limit. "e/x" sorts after "d/c" but lies outside the
  // prefix, so it must neither be listed nor make the page count as truncated.
  auto last = Send("GET", "/b", "marker=d%2Fb&prefix=d%2F");
  EXPECT_NE(last.body.find("<Key>d/c</Key>"), std::string::npos);
  EXPECT_EQ(last.body.find("<Key>e/x</Key>"), std::string::npos);
  EXPECT_NE(last.body.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
}

TEST_F(S3StubTest, ListsVersion2PagesAndRollsUpDelimitedKeys) {
  for (const char* key : {"a", "d/a", "d/b", "d/c", "e/x", "e/y/z"})
    stub_->PutObject("b", key, key);
  // Version 2: the pages follow the continuation token until the last.
  std::vector<std::string> keys;
  std::string token;
  // Six keys at two per page need three pages; the bound of ten ends the loop if the stub never
  // reports a last page.
  for (int page = 0; page < 10; ++page) {
    std::string query = "list-type=2&max-keys=2";
    // The token goes in front to keep the parameters sorted by name, the order in which SigV4
    // signs them.
    if (!token.empty()) query = "continuation-token=" + token + "&" + query;
    auto answer = Send("GET", "/b", query);
    ASSERT_EQ(answer.status, 200);
    for (size_t at = 0; (at = answer.body.find("<Key>", at)) != std::string::npos;) {
      // Steps over the five characters of "<Key>", so the next search starts inside the current
      // key and cannot find the same tag again.
      at += 5;
      keys.push_back(answer.body.substr(at, answer.body.find("</Key>", at) - at));
    }
    EXPECT_EQ(answer.body.find("<Marker>"), std::string::npos) << answer.body;
    const size_t next = answer.body.find("<NextContinuationToken>");
    if (answer.body.find("<IsTruncated>false</IsTruncated>") != std::string::npos) {
      // The last page must not offer a token, or a client that looks only at the token would go on
      // asking.
      EXPECT_EQ(next, std::string::npos) << answer.body;
      break;
    }
    ASSERT_NE(next, std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<KeyCount>2</KeyCount>"), std::string::npos) << answer.body;
    // The 23 is the length of "<NextContinuationToken>".
    const size_t from = next + 23;
    const std::string raw =
        answer.body.substr(from, answer.body.find("</NextContinuationToken>") - from);
    token.clear();
    // Only "/" is encoded, which is enough as long as tokens hold no other character that needs
    // it; a new token format in the stub may require more here.
    for (char c : raw) token += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d/a", "d/b", "d/c", "e/x", "e/y/z"}));
  // The key named by start-after is excluded, just like a marker.
  auto after = Send("GET", "/b", "list-type=2&start-after=d%2Fc");
  EXPECT_EQ(after.body.find("<Key>d/c</Key>"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find("<Key>e/x</Key>"), std::string::npos) << after.body;

  // A delimiter rolls the keys below the prefix up into common prefixes,
  // in both versions; a common prefix as the marker skips its keys.
  for (const std::string version : {"", "list-type=2&"}) {
    // The version parameter is put between delimiter and prefix so that the query stays sorted in
    // both rounds.
    auto top = Send("GET", "/b", "delimiter=%2F&" + version + "prefix=");
    ASSERT_EQ(top.status, 200);
    EXPECT_NE(top.body.find("<Key>a</Key>"), std::string::npos) << top.body;
    EXPECT_EQ(top.body.find("<Key>d/a</Key>"), std::string::npos) << top.body;
    // Three keys below "d/" give one entry, and "e/x" and "e/y/z" share another. Matching both
    // elements as one string also checks their order and that no duplicate stands between them.
    EXPECT_NE(top.body.find("<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes><CommonPrefixes>"
                            "<Prefix>e/</Prefix></CommonPrefixes>"),
              std::string::npos)
        << top.body;
    // The delimiter is looked for only after the prefix: "e/x" has none left and is listed as a
    // key, while "e/y/z" rolls up into "e/y/".
    auto inner = Send("GET", "/b", "delimiter=%2F&" + version + "prefix=e%2F");
    EXPECT_NE(inner.body.find("<Key>e/x</Key>"), std::string::npos) << inner.body;
    EXPECT_NE(inner.body.find("<Prefix>e/y/</Prefix>"), std::string::npos) << inner.body;
  }
  // A common prefix counts as one entry towards max-keys, so the page holds "a" and "d/" and the
  // next marker is the prefix itself.
  auto paged = Send("GET", "/b", "delimiter=%2F&max-keys=2&prefix=");
  EXPECT_NE(paged.body.find("<NextMarker>d/</NextMarker>"), std::string::npos) << paged.body;
  // By plain string order "d/a" comes after the marker "d/" and would be listed again; a marker
  // that is a common prefix has to skip every key below it.
  auto rest = Send("GET", "/b", "delimiter=%2F&marker=d%2F&prefix=");
  EXPECT_EQ(rest.body.find("<Key>d/"), std::string::npos) << rest.body;
  EXPECT_EQ(rest.body.find("<Prefix>d/</Prefix>"), std::string::npos) << rest.body;
  EXPECT_NE(rest.body.find("<Prefix>e/</Prefix>"), std::string::npos) << rest.body;
}

TEST_F(S3StubTest, CompletesUploadsWhosePartETagsComeEntityQuoted) {
  auto create = Send("POST", "/b/mp", "uploads");
  ASSERT_EQ(create.status, 200);
  size_t b = create.body.find("<UploadId>") + 10;
  std::string id = create.body.substr(b, create.body.find("</UploadId>") - b);
  auto part = Send("PUT", "/b/mp", "partNumber=1&uploadId=" + id, "hello");
  ASSERT_EQ(part.status, 200);
  std::string etag = part.headers["etag"];
  ASSERT_GE(etag.size(), 2u);
  // Strips the quotes around the header value so that they can be put back below in their escaped
  // form.
  etag = etag.substr(1, etag.size() - 2);
  // As Go's XML encoder writes the quotes.
  auto done = Send("POST", "/b/mp", "uploadId=" + id,
                   "<CompleteMultipartUpload><Part><ETag>&#34;" + etag +
                       "&#34;</ETag><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
  ASSERT_EQ(done.status, 200) << done.body;
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("b", "mp", &stored));
  EXPECT_EQ(stored, "hello");
}

// Covers a stub started with both options off: ETags must still look like hex digests to clients,
// digest checks must still work, and requests are counted although none is kept.
TEST(S3StubBenchOptionsTest, CountsRequestsWithoutRecordingThemAndKeepsPartETagsHex) {
  std::string error;
  S3Stub::Options options;
  options.md5_etags = false;
  options.record_requests = false;
  auto stub = S3Stub::Start(options, &error);
  ASSERT_TRUE(stub) << error;
  const S3TestEndpoint& ep = stub->endpoint();
  auto create = CurlS3Request::Send(ep, "POST", "/b/mp", "uploads");
  ASSERT_EQ(create.status, 200);
  size_t b = create.body.find("<UploadId>") + 10;
  std::string id = create.body.substr(b, create.body.find("</UploadId>") - b);
  auto p1 = CurlS3Request::Send(ep, "PUT", "/b/mp", "partNumber=1&uploadId=" + id, "hello");
  auto p2 = CurlS3Request::Send(ep, "PUT", "/b/mp", "partNumber=2&uploadId=" + id, " world");
  ASSERT_EQ(p1.status, 200);
  ASSERT_EQ(p2.status, 200);
  for (const std::string& etag : {p1.headers["etag"], p2.headers["etag"]}) {
    // 34 is 32 hex digits and two quotes. The search starts after the opening quote at index 0, so
    // the first character that is not hex must be the closing quote at index 33.
    ASSERT_EQ(etag.size(), 34u) << etag;
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 1), 33u) << etag;
  }
  // The parts must differ in their ETags even without MD5, or completion could not notice a part
  // list that mixes them up.
  EXPECT_NE(p1.headers["etag"], p2.headers["etag"]);
  auto done = CurlS3Request::Send(
      ep, "POST", "/b/mp", "uploadId=" + id,
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + p1.headers["etag"] +
          "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + p2.headers["etag"] +
          "</ETag></Part></CompleteMultipartUpload>");
  ASSERT_EQ(done.status, 200) << done.body;
  // Content-MD5 is checked all the same.
  auto refused = CurlS3Request::Send(ep, "PUT", "/b/plain", "", "hello",
                                     {"Content-MD5: AAAAAAAAAAAAAAAAAAAAAA=="});
  EXPECT_EQ(refused.status, 400);
  std::string stored;
  ASSERT_TRUE(stub->GetObject("b", "mp", &stored));
  EXPECT_EQ(stored, "hello world");
  EXPECT_TRUE(stub->Requests().empty());
  // One create, two parts, one completion and the refused PUT make five, so a request answered
  // with an error counts too.
  EXPECT_EQ(stub->RequestCount(), 5u);
}

TEST_F(S3StubTest, InjectsFaultsPerRequest) {
  // The body is longer than the 1000 bytes of the truncating fault and the 50000 given to the slow
  // one, so that both have an effect.
  const std::string data = Payload(200000);
  stub_->PutObject("b", "obj", data);
  struct Case {
    const char* name;
    S3Stub::Fault fault;
    long status;       // 0: no answer
    const char* code;  // in the body
    // Whether the client should end up with the whole object: the slow and delayed answers are
    // late but complete, the other faults lose it.
    bool full_body;
  } cases[] = {
      {"503", S3Stub::Fault::Status(503, "SlowDown"), 503, "SlowDown", false},
      {"429 bodiless", S3Stub::Fault::Status(429), 429, "", false},
      {"invalid range", S3Stub::Fault::Status(416, "InvalidRange"), 416, "InvalidRange", false},
      {"200 error body", S3Stub::Fault::ErrorBody200("InternalError"), 200, "InternalError", false},
      {"reset", S3Stub::Fault::Reset(), 0, "", false},
      {"truncated", S3Stub::Fault::TruncateBody(1000), 0, "", false},
      {"slow", S3Stub::Fault::SlowBody(50000, 20), 200, "", true},
      {"delay", S3Stub::Fault::Delay(30), 200, "", true},
  };
  for (const Case& c : cases) {
    // The filter is added to a copy, as the case itself is const; the fault then applies to a GET
    // of "obj" only.
    stub_->AddFault(S3Stub::Fault(c.fault).On("GET", "obj"));
    auto hit = Send("GET", "/b/obj");
    EXPECT_EQ(hit.status, c.status) << c.name << " " << hit.error;
    // An empty code marks a case in which the body is not searched for an error.
    if (*c.code) {
      EXPECT_NE(hit.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
          << c.name;
    }
    EXPECT_EQ(hit.body == data, c.full_body) << c.name;
    // Used up: the next request gets the object.
    auto next = Send("GET", "/b/obj");
    EXPECT_EQ(next.status, 200) << c.name;
    EXPECT_TRUE(next.body == data) << c.name;
  }
  // Filters and counts: only part 2 of an upload, twice.
  stub_->AddFault(
      S3Stub::Fault::Status(500, "InternalError").On("PUT", "", "partNumber=2").Times(2));
  // This PUT has no partNumber=2 in its query, so it must pass and must not use up one of the two
  // counts.
  EXPECT_EQ(Send("PUT", "/b/other", "", "x").status, 200);
  EXPECT_EQ(Send("PUT", "/b/up", "partNumber=2&uploadId=u").status, 500);
  EXPECT_EQ(Send("PUT", "/b/up", "partNumber=2&uploadId=u").status, 500);
  // With both counts spent the request reaches the normal handling, which knows no upload "u"; the
  // 404 thus proves that the fault is gone.
  EXPECT_EQ(Send("PUT", "/b/up", "partNumber=2&uploadId=u").status, 404);  // NoSuchUpload
}

TEST_F(S3StubTest, RecordsRequestsAndTakesVirtualHostBuckets) {
  // Starts the record afresh, so that the indices below refer to this test's two requests alone.
  stub_->ClearRequests();
  // The bucket comes from the first label of the Host header, which leaves the entire path
  // "/key/x" to the key.
  auto a = Send("PUT", "/key/x", "", "data", {"Host: vbucket.s3.example", "x-amz-meta-m: v"});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(stub_->GetObject("vbucket", "key/x", nullptr));
  // Here the bucket is the first path segment and nothing follows it, so the recorded key must be
  // empty.
  Send("GET", "/pbucket", "max-keys=5&prefix=");
  std::vector<S3Stub::Request> seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/key/x");
  EXPECT_EQ(seen[0].bucket, "vbucket");
  EXPECT_EQ(seen[0].key, "key/x");
  EXPECT_EQ(seen[0].body_size, 4u);
  EXPECT_EQ(seen[0].headers["x-amz-meta-m"], "v");
  // The curl helper signs without hashing the body, so a signature that passes says nothing about
  // the content; Content-MD5 is what covers that.
  EXPECT_EQ(seen[0].headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
  // A match at position 0 means that the header starts with the SigV4 scheme name; the signature's
  // value is not examined here.
  EXPECT_EQ(seen[0].headers["authorization"].rfind("AWS4-HMAC-SHA256 ", 0), 0u);
  EXPECT_EQ(seen[1].bucket, "pbucket");
  EXPECT_EQ(seen[1].key, "");
  EXPECT_EQ(seen[1].query, "max-keys=5&prefix=");
}

}  // namespace
