// The S3 client against answers no sound store sends: a loopback server that
// replies with canned bytes (malformed XML, missing fields, impossible
// lengths, bodies longer than the caller's buffer). Each must end in a clean
// error, never a crash, an overflow or a result that looks complete.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tiering/s3/s3_client.h"

namespace s3 {
namespace {

// Answers each connection's first request with the next canned reply, then
// closes the connection.
class CannedServer {
 public:
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  void Reply(std::string bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    replies_.push_back(std::move(bytes));
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (next_ < replies_.size()) reply = replies_[next_++];
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof(buf), 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> replies_;
  size_t next_ = 0;
};

std::string Answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class CannedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0);
    ClientConfiguration c;
    c.scheme = Scheme::kHttp;
    c.endpoint_override = "127.0.0.1:" + std::to_string(server_.port());
    c.use_virtual_addressing = false;
    c.retry_strategy = std::make_shared<DefaultRetryStrategy>(0);
    client_ = std::make_unique<S3Client>(Credentials{"AK", "SK"}, c);
  }
  CannedServer server_;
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
    server_.Reply(Answer(200, "Content-Type: application/xml\r\n", c.body));
    ListObjectsOutcome out = client_->ListObjects({"bkt", "", "", 10});
    ASSERT_FALSE(out.IsSuccess()) << c.name;
    EXPECT_EQ(out.GetError().GetExceptionName(), "InvalidResponse") << c.name;
    EXPECT_FALSE(out.GetError().ShouldRetry()) << c.name;
    EXPECT_TRUE(out.GetResult().contents.empty()) << c.name;
  }
  server_.Reply(Answer(200, "", "<InitiateMultipartUploadResult/>"));
  CreateMultipartUploadOutcome created = client_->CreateMultipartUpload({"bkt", "k", "", {}});
  ASSERT_FALSE(created.IsSuccess());
  EXPECT_EQ(created.GetError().GetExceptionName(), "InvalidResponse");
  server_.Reply(Answer(200, "", "<CompleteMultipartUploadResult/>"));
  CompleteMultipartUploadOutcome done = client_->CompleteMultipartUpload({"bkt", "k", "id", {}});
  ASSERT_FALSE(done.IsSuccess());
  EXPECT_EQ(done.GetError().GetExceptionName(), "InvalidResponse");
}

TEST_F(CannedAnswerTest, BadErrorBodiesFallBackToTheStatus) {
  server_.Reply(Answer(503, "", "<html>busy</html>"));
  GetObjectOutcome html = client_->GetObject({"bkt", "k", "", nullptr});
  ASSERT_FALSE(html.IsSuccess());
  EXPECT_EQ(html.GetError().GetErrorType(), ErrorType::SERVICE_UNAVAILABLE);
  EXPECT_TRUE(html.GetError().ShouldRetry());
  // An error body far larger than any error document: its start is read.
  server_.Reply(Answer(
      404, "",
      "<Error><Code>NoSuchKey</Code><Message>" + std::string(1 << 20, 'm') + "</Message></Error>"));
  GetObjectOutcome huge = client_->GetObject({"bkt", "k", "", nullptr});
  ASSERT_FALSE(huge.IsSuccess());
  EXPECT_EQ(huge.GetError().GetErrorType(), ErrorType::RESOURCE_NOT_FOUND);
}

TEST_F(CannedAnswerTest, ImpossibleLengths) {
  for (const char* length : {"-5", "99999999999999999999", "12abc"}) {
    server_.Reply(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nETag: \"e\"\r\n"
                              "Content-Length: ") +
                  length + "\r\n\r\n");
    HeadObjectOutcome out = client_->HeadObject({"bkt", "k"});
    EXPECT_FALSE(out.IsSuccess()) << length;
  }
  // A body announced as longer than the caller's buffer is refused before a
  // byte is taken.
  char buf[16];
  std::memset(buf, '#', sizeof(buf));
  server_.Reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1099511627776\r\n\r\nabc");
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
  server_.Reply(chunked);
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
  server_.Reply(Answer(200, "", ""));
  EXPECT_TRUE(client_->HeadBucket({"bkt"}).IsSuccess());
}

}  // namespace
}  // namespace s3
