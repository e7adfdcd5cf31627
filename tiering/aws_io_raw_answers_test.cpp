// The object I/O against answers written byte for byte: a request that
// follows another on the same client is sound whatever the answer before it
// was, a download to the object's end takes only a range that reaches it,
// and the requests of one client keep using one connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/s3/raw_answerer.h"
#include "tiering/aws_io.h"
#include "tiering/aws_io_test_util.h"

namespace tiering {
namespace {

// The object the answers are cut from.
const std::string kObject = "0123456789abcdefghij";

// A 206 answer with bytes [first, first + n) of kObject; the connection
// stays open for the next request.
RawAnswerer::Answer Part(size_t first, size_t n) {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
              std::to_string(first + n - 1) + "/" + std::to_string(kObject.size()) +
              "\r\nContent-Length: " + std::to_string(n) + "\r\nETag: \"e\"\r\n\r\n" +
              kObject.substr(first, n),
          false};
}

// An answer whose first header line starts with a blank: a continuation of
// a header that is not there.
const char kFoldedFirstLine[] = "HTTP/1.1 200 OK\r\n\tx: folded\r\nContent-Length: 0\r\n\r\n";

// One client of an answerer. T_single `single`; downloads above it go in
// parts of 8 bytes, one after the other.
struct RawClient {
  explicit RawClient(uint64_t single) {
    h.Build(answerer.s3_endpoint(), single, 1 << 20, 8, {}, 1);
    h.io->bucket_cfg = h.Cfg(answerer.endpoint());
  }
  Status Get(uint64_t offset, uint64_t length, std::string* data = nullptr, int64_t size_hint = 0) {
    Context ctx;
    ctx.size_hint = size_hint;
    ctx.s3_key = "obj";
    ctx.local_file = dir.Path("get-" + std::to_string(++gets));
    ctx.object_offset = offset;
    ctx.length = length;
    Status st = h.io->GetObject(ctx);
    if (data != nullptr) *data = config_test::ReadFile(ctx.local_file);
    return st;
  }

  RawAnswerer answerer;
  aws_io_test::Harness h;
  config_test::TempDir dir;
  int gets = 0;
};

// libcurl keeps a pointer to the last header line of an answer in its easy
// handle, past a reset; a folded first line of the next answer on a reused
// handle would be unfolded into that freed line.
TEST(AwsIORawAnswersTest, AFoldedFirstHeaderLineAfterAnEarlierRequestIsRefused) {
  struct Case {
    const char* path;
    uint64_t single;
    uint64_t length;          // of the second download
    const char* first_range;  // of its first request
  };
  for (const Case& c :
       {Case{"single request", 16, 10, "bytes=0-9"}, Case{"part download", 4, 16, "bytes=0-7"}}) {
    SCOPED_TRACE(c.path);
    RawClient client(c.single);
    client.answerer.Push(Part(0, 4));
    std::string data;
    ASSERT_EQ(client.Get(0, 4, &data), Status::Ok);
    EXPECT_EQ(data, kObject.substr(0, 4));
    // The second download's first request gets the folded line; every
    // retry after it finds no answer.
    client.answerer.Push({kFoldedFirstLine, true});
    EXPECT_NE(client.Get(0, c.length), Status::Ok);
    const std::vector<std::string> requests = client.answerer.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].find(c.first_range), std::string::npos) << requests[1];
  }
}

// A 206 to a range to the object's end carries the object up to its end,
// where the store tells the object's size.
TEST(AwsIORawAnswersTest, ADownloadToTheEndTakesOnlyARangeThatReachesTheEnd) {
  struct Case {
    const char* content_range;
    bool ok;
  };
  for (const Case& c :
       {Case{"bytes 0-3/20", false}, Case{"bytes 0-3/4", true}, Case{"bytes 0-3/*", true}}) {
    SCOPED_TRACE(c.content_range);
    RawClient client(16);
    client.answerer.Push({std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: ") +
                              c.content_range + "\r\nContent-Length: 4\r\n\r\n0123",
                          true});
    std::string data;
    // A whole-object download with a size hint up to T_single: one request
    // for "bytes=0-".
    EXPECT_EQ(client.Get(0, 0, &data, 16) == Status::Ok, c.ok);
    ASSERT_EQ(client.answerer.requests().size(), 1u);
    EXPECT_NE(client.answerer.requests()[0].find("bytes=0-\r\n"), std::string::npos);
    if (c.ok) {
      EXPECT_EQ(data, "0123");
    }
  }
}

TEST(AwsIORawAnswersTest, RequestsOfOneClientShareOneConnection) {
  RawClient client(16);
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) client.answerer.Push(Part(i, 3));
  for (int i = 0; i < kRequests; ++i) {
    std::string data;
    ASSERT_EQ(client.Get(i, 3, &data), Status::Ok) << i;
    EXPECT_EQ(data, kObject.substr(i, 3)) << i;
  }
  EXPECT_EQ(client.answerer.requests().size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(client.answerer.connections(), 1);
}

}  // namespace
}  // namespace tiering
