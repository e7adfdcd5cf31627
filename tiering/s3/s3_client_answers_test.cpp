// The S3 client against answers no sound store sends: the raw answerer
// replies with canned bytes (malformed XML, missing fields, impossible
// lengths, bodies longer than the caller's buffer). Each must end in a clean
// error, never a crash, an overflow or a result that looks complete.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/s3/raw_answerer.h"
#include "tiering/s3/s3_client.h"

namespace s3 {
namespace {

std::string Answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class CannedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfiguration c;
    c.scheme = Scheme::kHttp;
    c.endpoint_override = server_.endpoint();
    c.use_virtual_addressing = false;
    c.retry_strategy = std::make_shared<DefaultRetryStrategy>(0);
    client_ = std::make_unique<S3Client>(Credentials{"AK", "SK"}, c);
  }
  void Reply(std::string bytes) { server_.Push({std::move(bytes)}); }
  RawAnswerer server_;
  std::unique_ptr<S3Client> client_;
};

TEST_F(CannedAnswerTest, BadXmlAnswersAreRefused) {
  struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"cut document", "<ListBucketResult><Contents><Key>k</Key>"},
      {"not XML", std::string("\x00\x01\xff garbage", 12)},
      {"negative size",
       "<ListBucketResult><Contents><Key>k</Key><Size>-4</Size><LastModified>2020-01-01T00:00:00Z"
       "</LastModified></Contents></ListBucketResult>"},
      {"unreadable time",
       "<ListBucketResult><Contents><Key>k</Key><Size>4</Size><LastModified>soon"
       "</LastModified></Contents></ListBucketResult>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    Reply(Answer(200, "Content-Type: application/xml\r\n", c.body));
    ListObjectsOutcome out = client_->ListObjects({"bkt", "", "", 10});
    ASSERT_FALSE(out.IsSuccess()) << c.name;
    EXPECT_EQ(out.GetError().GetExceptionName(), "InvalidResponse") << c.name;
    EXPECT_FALSE(out.GetError().ShouldRetry()) << c.name;
    EXPECT_TRUE(out.GetResult().contents.empty()) << c.name;
  }
  Reply(Answer(200, "", "<InitiateMultipartUploadResult/>"));
  CreateMultipartUploadOutcome created = client_->CreateMultipartUpload({"bkt", "k", "", {}});
  ASSERT_FALSE(created.IsSuccess());
  EXPECT_EQ(created.GetError().GetExceptionName(), "InvalidResponse");
  Reply(Answer(200, "", "<CompleteMultipartUploadResult/>"));
  CompleteMultipartUploadOutcome done = client_->CompleteMultipartUpload({"bkt", "k", "id", {}});
  ASSERT_FALSE(done.IsSuccess());
  EXPECT_EQ(done.GetError().GetExceptionName(), "InvalidResponse");
}

TEST_F(CannedAnswerTest, BadErrorBodiesFallBackToTheStatus) {
  Reply(Answer(503, "", "<html>busy</html>"));
  GetObjectOutcome html = client_->GetObject({"bkt", "k", "", nullptr});
  ASSERT_FALSE(html.IsSuccess());
  EXPECT_EQ(html.GetError().GetErrorType(), ErrorType::SERVICE_UNAVAILABLE);
  EXPECT_TRUE(html.GetError().ShouldRetry());
  // An error body far larger than any error document: its start is read.
  Reply(Answer(
      404, "",
      "<Error><Code>NoSuchKey</Code><Message>" + std::string(1 << 20, 'm') + "</Message></Error>"));
  GetObjectOutcome huge = client_->GetObject({"bkt", "k", "", nullptr});
  ASSERT_FALSE(huge.IsSuccess());
  EXPECT_EQ(huge.GetError().GetErrorType(), ErrorType::RESOURCE_NOT_FOUND);
}

TEST_F(CannedAnswerTest, ImpossibleLengths) {
  for (const char* length : {"-5", "99999999999999999999", "12abc"}) {
    Reply(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nETag: \"e\"\r\n"
                      "Content-Length: ") +
          length + "\r\n\r\n");
    HeadObjectOutcome out = client_->HeadObject({"bkt", "k"});
    EXPECT_FALSE(out.IsSuccess()) << length;
  }
  // A body announced as longer than the caller's buffer is refused before a
  // byte is taken.
  char buf[16];
  std::memset(buf, '#', sizeof(buf));
  Reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1099511627776\r\n\r\nabc");
  GetObjectOutcome announced =
      client_->GetObject({"bkt", "k", "", std::make_shared<BufferSink>(buf, 8)});
  ASSERT_FALSE(announced.IsSuccess());
  EXPECT_EQ(announced.GetError().GetExceptionName(), "ResponseBodyTooLarge");
  EXPECT_EQ(std::string(buf, 16), std::string(16, '#'));
}

TEST_F(CannedAnswerTest, UnannouncedBodyLongerThanTheBuffer) {
  std::string chunked =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 10; ++i) chunked += "a\r\n0123456789\r\n";
  chunked += "0\r\n\r\n";
  Reply(chunked);
  char buf[48];
  std::memset(buf, '#', sizeof(buf));
  auto sink = std::make_shared<BufferSink>(buf, 32);
  GetObjectOutcome out = client_->GetObject({"bkt", "k", "", sink});
  ASSERT_FALSE(out.IsSuccess());
  EXPECT_EQ(out.GetError().GetExceptionName(), "ResponseBodyTooLarge");
  EXPECT_TRUE(sink->Overflowed());
  EXPECT_EQ(std::string(buf + 32, 16), std::string(16, '#'));
}

TEST_F(CannedAnswerTest, RequestsThatCannotBeSentAreRefused) {
  struct {
    const char* name;
    PutObjectRequest request;
    ErrorType type;
  } cases[] = {
      {"no bucket", {"", "k", {}, "", "", nullptr}, ErrorType::MISSING_PARAMETER},
      {"no key", {"bkt", "", {}, "", "", nullptr}, ErrorType::MISSING_PARAMETER},
      {"line break in metadata",
       {"bkt", "k", {{"m", "v\r\nx-amz-acl: public-read"}}, "", "", nullptr},
       ErrorType::INVALID_PARAMETER_VALUE},
      {"colon in a metadata key",
       {"bkt", "k", {{"a:b", "v"}}, "", "", nullptr},
       ErrorType::INVALID_PARAMETER_VALUE},
  };
  for (const auto& c : cases) {
    PutObjectOutcome out = client_->PutObject(c.request);
    ASSERT_FALSE(out.IsSuccess()) << c.name;
    EXPECT_EQ(out.GetError().GetErrorType(), c.type) << c.name;
    EXPECT_FALSE(out.GetError().ShouldRetry()) << c.name;
  }
  EXPECT_EQ(client_->UploadPart({"bkt", "k", "", 1, "", nullptr}).GetError().GetErrorType(),
            ErrorType::MISSING_PARAMETER);
  // Nothing reached the server: its first reply is still unused.
  Reply(Answer(200, "", ""));
  EXPECT_TRUE(client_->HeadBucket({"bkt"}).IsSuccess());
}

// Every request kind: an answer whose head never ended (the connection
// closed inside it, or a NUL byte stopped it) is a failed attempt, repeated
// like a cut body, not a success with whatever headers came.
TEST_F(CannedAnswerTest, AnswersWhoseHeadDidNotEndAreRepeatedNotTaken) {
  const std::string cut = "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 0\r\n";
  const std::string nul = "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 0\r\n" +
                          std::string(1, '\0') + "x-amz-meta-a: b\r\n\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 0\r\n\r\n";
  // The empty line of an interim answer does not end the final one's head.
  const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n" + cut;
  auto error_of = [](const auto& outcome) -> std::optional<S3Error> {
    if (outcome.IsSuccess()) return std::nullopt;
    return outcome.GetError();
  };
  struct Kind {
    const char* name;
    std::function<std::optional<S3Error>(S3Client&)> send;
  } kinds[] = {
      {"GET",
       [&](S3Client& c) {
         return error_of(c.GetObject({"bkt", "k", "", std::make_shared<StringSink>()}));
       }},
      // The whole object for a range from further on is refused once the
      // head has ended; a cut head must not slip past that.
      {"ranged GET",
       [&](S3Client& c) {
         return error_of(c.GetObject({"bkt", "k", "bytes=4-11", std::make_shared<StringSink>()}));
       }},
      {"HEAD",
       [&](S3Client& c) {
         return error_of(c.HeadObject({"bkt", "k"}));
       }},
      {"PUT",
       [&](S3Client& c) {
         return error_of(c.PutObject(
             {"bkt", "k", {}, "", "", std::make_shared<StringBody>(std::string("data"))}));
       }},
      {"DELETE",
       [&](S3Client& c) {
         return error_of(c.DeleteObject({"bkt", "k"}));
       }},
  };
  for (const Kind& kind : kinds) {
    for (const std::string* answer : {&cut, &nul, &continued}) {
      SCOPED_TRACE(std::string(kind.name) + (answer == &cut   ? ", closed in the head"
                                             : answer == &nul ? ", NUL"
                                                              : ", 100 Continue, then cut"));
      Reply(*answer);
      std::optional<S3Error> error = kind.send(*client_);
      if (!error) {
        ADD_FAILURE() << "taken as an answer";
        continue;
      }
      EXPECT_EQ(error->GetErrorType(), ErrorType::NETWORK_CONNECTION) << error->GetMessage();
      EXPECT_TRUE(error->ShouldRetry());
    }
  }

  // A line of blanks does not end a head either. Each kind gets a client of
  // its own: the line reads as a folded header line.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.name) + ", closed after a line of blanks");
    RawAnswerer raw;
    raw.Push({cut + " \r\n"});
    ClientConfiguration own = client_->config();
    own.endpoint_override = raw.endpoint();
    S3Client fresh(Credentials{"AK", "SK"}, own);
    std::optional<S3Error> error = kind.send(fresh);
    if (!error) {
      ADD_FAILURE() << "taken as an answer";
      continue;
    }
    EXPECT_EQ(error->GetErrorType(), ErrorType::NETWORK_CONNECTION) << error->GetMessage();
  }

  // With one retry allowed, the attempt after a cut head gets the whole
  // answer.
  ClientConfiguration c = client_->config();
  c.retry_strategy = std::make_shared<DefaultRetryStrategy>(1);
  c.sleep = [](std::chrono::milliseconds) {};
  S3Client retrying(Credentials{"AK", "SK"}, c);
  const size_t before = server_.requests().size();
  Reply(cut);
  Reply(whole);
  HeadObjectOutcome head = retrying.HeadObject({"bkt", "k"});
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().GetMessage();
  EXPECT_EQ(head.GetResult().etag, "\"abc\"");
  EXPECT_EQ(server_.requests().size(), before + 2);
}

// A listing page of `key` that says it URL-encoded it; `marker` is what it
// says it went on from, left out when null.
std::string EncodedPage(const std::string& key, const char* marker) {
  return Answer(200, "Content-Type: application/xml\r\n",
                "<ListBucketResult><Name>bkt</Name><Prefix></Prefix>" +
                    (marker ? "<Marker>" + std::string(marker) + "</Marker>" : std::string()) +
                    "<EncodingType>url</EncodingType><IsTruncated>false</IsTruncated><Contents>"
                    "<Key>" +
                    key + "</Key><Size>1</Size></Contents></ListBucketResult>");
}

// The listing asks for encoded keys and sends its marker encoded once: the
// marker of the next page is a stored key, whatever bytes it holds.
TEST_F(CannedAnswerTest, ListingAsksForEncodedKeysAndSendsTheMarkerEncodedOnce) {
  const std::string marker = "a\r\nb c+d%25/\xc3\xa9\x01";
  const std::string sent = "a%0D%0Ab%20c%2Bd%2525%2F%C3%A9%01";
  Reply(EncodedPage("a%0D%0Ab+c%2Bd%2525/%C3%A9%01x", "a%0D%0Ab+c%2Bd%2525/%C3%A9%01"));
  ListObjectsOutcome out = client_->ListObjects({"bkt", "", marker, 2});
  ASSERT_TRUE(out.IsSuccess()) << out.GetError().GetMessage();
  ASSERT_EQ(out.GetResult().contents.size(), 1u);
  EXPECT_EQ(out.GetResult().contents[0].key, marker + "x");
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string head = server_.requests()[0];
  const std::string line = head.substr(0, head.find("\r\n"));
  EXPECT_EQ(line, "GET /bkt?encoding-type=url&marker=" + sent + "&max-keys=2&prefix= HTTP/1.1");
}

// A listing whose encoding does not decode, or that says it went on from
// another place than the one asked, fails cleanly, naming what it was; the
// same texts where they decode and match are taken.
TEST_F(CannedAnswerTest, ListingsThatDoNotDecodeOrMatchTheRequestAreRefused) {
  struct {
    const char* name;
    std::string answer;
    std::string marker;
    std::string error;  // empty: taken
  } cases[] = {
      {"bad escape in a key", EncodedPage("a%G1", nullptr), "",
       "listing: the key of entry 0 \"a%G1\" is not URL-encoded: bad escape \"%G1\" at 1"},
      {"escape cut short", EncodedPage("a%4", nullptr), "",
       "listing: the key of entry 0 \"a%4\" is not URL-encoded: bad escape \"%4\" at 1"},
      {"bad escape in the marker", EncodedPage("b", "a%zz"), "a",
       "listing: Marker \"a%zz\" is not URL-encoded: bad escape \"%zz\" at 1"},
      // The store decoded our marker twice, or saw it other than we sent it.
      {"another marker", EncodedPage("b", "a%2525"), "a%",
       "listing: Marker \"a%25\" where \"a%\" was asked"},
      {"another prefix",
       Answer(200, "",
              "<ListBucketResult><Prefix>p</Prefix><IsTruncated>false</IsTruncated>"
              "</ListBucketResult>"),
       "", "listing: Prefix \"p\" where \"\" was asked"},
      {"the marker asked", EncodedPage("b", "a%25"), "a%", ""},
      {"no marker named", EncodedPage("b", nullptr), "a%", ""},
      {"a raw marker",
       Answer(200, "", "<ListBucketResult><Marker>a+%\r</Marker></ListBucketResult>"), "a+%\r", ""},
  };
  for (const auto& c : cases) {
    Reply(c.answer);
    ListObjectsOutcome out = client_->ListObjects({"bkt", "", c.marker, 10});
    if (c.error.empty()) {
      EXPECT_TRUE(out.IsSuccess()) << c.name << ": " << out.GetError().GetMessage();
      continue;
    }
    ASSERT_FALSE(out.IsSuccess()) << c.name;
    EXPECT_EQ(out.GetError().GetExceptionName(), "InvalidResponse") << c.name;
    EXPECT_EQ(out.GetError().GetMessage(), c.error) << c.name;
    EXPECT_FALSE(out.GetError().ShouldRetry()) << c.name;
    EXPECT_TRUE(out.GetResult().contents.empty()) << c.name;
  }
  EXPECT_EQ(server_.pending(), 0u);
}

}  // namespace
}  // namespace s3
