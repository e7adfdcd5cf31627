// The raw answerer: answers go out byte for byte and in order, kept
// connections carry the next request, request bodies of every framing are
// read before the answer (100-continue answered first), and a request with
// no answer queued sees its connection closed without a byte.
#include "testing/s3/raw_answerer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/s3/curl_s3_request.h"

namespace {

// One client connection to the answerer, byte by byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // A server that waits for what never comes fails the test, not hangs it.
    timeval limit{5, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(const std::string& bytes) {
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Up to `n` bytes: fewer only when the server closed first.
  std::string Read(size_t n = SIZE_MAX) {
    std::string got;
    char buf[4096];
    while (fd_ >= 0 && got.size() < n) {
      const ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Sends `request` on a new connection and reads until the server closes it.
std::string Exchange(int port, const std::string& request) {
  RawClient client(port);
  if (!client.Send(request)) return "<connect or send failed>";
  return client.Read();
}

TEST(RawAnswererTest, WritesAnswersVerbatimInOrderAndClosesWithoutAnswer) {
  RawAnswerer raw;
  EXPECT_EQ(raw.endpoint(), "127.0.0.1:" + std::to_string(raw.port()));
  // A cut head with a NUL in it, then a body sent over a bare close: no
  // framing of the answer is added or checked.
  const std::string first = std::string("HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n") +
                            std::string(1, '\0') + "Content-Length: 10\r\n";
  raw.Push({first});
  raw.Push({"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/9\r\n\r\nabcdefgh"});

  const std::string body = "0123456789";
  EXPECT_EQ(
      Exchange(raw.port(), "PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n" + body),
      first);
  EXPECT_EQ(Exchange(raw.port(),
                     "PUT /b/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/9\r\n\r\nabcdefgh");
  EXPECT_EQ(raw.pending(), 0u);
  EXPECT_EQ(Exchange(raw.port(), "GET /b/none HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  const std::vector<std::string> heads = raw.requests();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0], "PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n");
  EXPECT_EQ(heads[1].rfind("PUT /b/c HTTP/1.1\r\n", 0), 0u) << heads[1];
  EXPECT_EQ(heads[2], "GET /b/none HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(raw.connections(), 3);
}

TEST(RawAnswererTest, KeptConnectionCarriesTheNextRequestAfterContinueAndChunkedBodies) {
  RawAnswerer raw;
  raw.Push({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", false});
  raw.Push({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", false});
  raw.Push({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree"});

  CurlS3Request::Connection conn;
  const S3TestEndpoint e = raw.s3_endpoint();
  const std::string body(3000, 'x');
  CurlS3Request::Answer a = conn.Send(e, "PUT", "/b/one", "", body, {"Expect: 100-continue"});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "one");
  a = conn.Send(e, "PUT", "/b/two", "", body, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "two");
  a = conn.Send(e, "GET", "/b/three");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "three");
  EXPECT_EQ(raw.connections(), 1);

  // The closed connection is not used again; with nothing queued the next
  // request gets no answer at all.
  a = conn.Send(e, "GET", "/b/four");
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(raw.connections(), 2);

  const std::vector<std::string> heads = raw.requests();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_NE(heads[0].find("Expect: 100-continue\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("Transfer-Encoding: chunked\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[3].rfind("GET /b/four HTTP/1.1\r\n", 0), 0u) << heads[3];
}

TEST(RawAnswererTest, AnswersContinueBeforeReadingTheBodyAndTheAnswerOnlyAfterIt) {
  RawAnswerer raw;
  raw.Push({"HTTP/1.1 204 No Content\r\n\r\n"});
  RawClient client(raw.port());
  ASSERT_TRUE(client.Send(
      "PUT /b/k HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(raw.pending(), 1u) << "answered before the body came";
  ASSERT_TRUE(client.Send("body"));
  EXPECT_EQ(client.Read(), "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(raw.pending(), 0u);
}

}  // namespace
