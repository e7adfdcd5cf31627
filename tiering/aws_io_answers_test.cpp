// The object I/O against store answers given byte for byte by the raw
// answerer: statuses, Content-Ranges and lengths that are not the range
// asked, heads that never ended (cut by the close, stopped by a NUL byte),
// and bodies without a Content-Length (chunked, or ended by the close).
// Each row says what the caller gets: the status and, where it is Ok, the
// exact bytes of the local file. Single GETs and downloads in parts both.
// Then what holds from one request of a client to the next: a folded first
// header line after an earlier request, a download to the object's end,
// and one connection for the requests of one client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/s3/raw_answerer.h"
#include "tiering/aws_io.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3/s3_client_test_util.h"

namespace tiering {
namespace {

constexpr uint64_t kSingle = 32;  // T_single: GETs of up to 32 bytes are single requests
constexpr uint64_t kSmallFile = 1 << 20;
constexpr uint64_t kPart = 16;  // parts of a download in the small-file class

// The object the answers are cut from.
const std::string& Object() {
  static const std::string data = s3_test::Payload(64, 3);
  return data;
}

std::string Bytes(size_t first, size_t n) { return Object().substr(first, n); }

// A 206 of object bytes [first, first + n) under `content_range`.
std::string Partial(const std::string& content_range, size_t first, size_t n) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range +
         "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + Bytes(first, n);
}

// The range 206 a sound store sends for object bytes [first, first + n).
std::string Range206(size_t first, size_t n) {
  return Partial("bytes " + std::to_string(first) + "-" + std::to_string(first + n - 1) + "/64",
                 first, n);
}

std::string Chunked(const std::string& head_lines, const std::string& body) {
  char size[16];
  snprintf(size, sizeof(size), "%zx", body.size());
  return "HTTP/1.1 " + head_lines + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
         "\r\n0\r\n\r\n";
}

const std::string kCut200 = "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n";

const std::string kInvalidRange =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidRange</Code>"
    "<Message>m</Message></Error>";
const std::string k416 =
    "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"
    "Content-Type: application/xml\r\nContent-Length: " +
    std::to_string(kInvalidRange.size()) + "\r\n\r\n" + kInvalidRange;

struct Row {
  const char* name;
  uint64_t object_offset, length;    // length 0: the whole object
  std::vector<std::string> answers;  // to the requests in order; the last also to those after it
  Status status;
  std::string file;  // what the local file holds, where Ok
};

// Runs the download of `row` against a fresh answerer and pool (so no
// endpoint is left down by an earlier row) into an empty file.
void Download(const Row& row) {
  SCOPED_TRACE(row.name);
  RawAnswerer raw;
  for (const std::string& answer : row.answers) raw.Push({answer});
  // The last answer also goes to the attempts that retries and failover
  // make after it.
  for (int i = 0; i < 5; ++i) raw.Push({row.answers.back()});
  aws_io_test::Harness h;
  h.Build(raw.s3_endpoint(), kSingle, kSmallFile, kPart, {}, 1);
  h.io->bucket_cfg = h.Cfg(raw.endpoint());
  config_test::TempDir dir;
  Context ctx;
  ctx.s3_key = "o";
  ctx.local_file = dir.Write("o", "");
  ctx.object_offset = row.object_offset;
  ctx.length = row.length;
  ctx.size_hint = row.length == 0 ? 10 : 0;
  const Status got = h.io->GetObject(ctx);
  EXPECT_EQ(int{got.code}, int{row.status.code});
  if (row.status == Status::Ok) {
    EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == row.file) << "the file differs";
  }
}

TEST(AwsIORawAnswerTest, SingleGetTakesOnlyTheAnswerItAskedFor) {
  const std::string nul_head =
      kCut200 + std::string(1, '\0') + "Content-Length: 10\r\n\r\n" + Bytes(0, 10);
  const Row rows[] = {
      // 8 bytes from offset 4.
      {"206 of the range asked", 4, 8, {Range206(4, 8)}, Status::Ok, Bytes(4, 8)},
      {"206 without Content-Range, empty",
       4,
       8,
       {"HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n"},
       Status::S3Failed,
       ""},
      {"206 without Content-Range, 4 bytes",
       4,
       8,
       {"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n" + Bytes(4, 4)},
       Status::S3Failed,
       ""},
      {"204", 4, 8, {"HTTP/1.1 204 No Content\r\n\r\n"}, Status::S3Failed, ""},
      {"206 of another range", 4, 8, {Partial("bytes 0-7/64", 0, 8)}, Status::S3Failed, ""},
      {"206 of the range asked, without the object's size",
       4,
       8,
       {Partial("bytes 4-11/*", 4, 8)},
       Status::Ok,
       Bytes(4, 8)},
      {"206 of the range asked, past the object's total",
       4,
       8,
       {Partial("bytes 4-11/8", 4, 8)},
       Status::S3Failed,
       ""},
      {"200 of the whole object",
       4,
       8,
       {"HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + Object()},
       Status::S3Failed,
       ""},
      {"200 whose head did not end", 4, 8, {kCut200}, Status::S3RetryLater, ""},
      {"206 of the range asked, chunked",
       4,
       8,
       {Chunked("206 Partial Content\r\nContent-Range: bytes 4-11/64\r\n", Bytes(4, 8))},
       Status::Ok,
       Bytes(4, 8)},
      // The whole object, within a size hint of 10 bytes.
      {"200 with Content-Length",
       0,
       0,
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + Bytes(0, 10)},
       Status::Ok,
       Bytes(0, 10)},
      {"head cut by the close", 0, 0, {kCut200}, Status::S3RetryLater, ""},
      {"head stopped by a NUL byte", 0, 0, {nul_head}, Status::S3RetryLater, ""},
      {"chunked", 0, 0, {Chunked("200 OK\r\n", Bytes(0, 5))}, Status::Ok, Bytes(0, 5)},
      {"chunked, past the size hint",
       0,
       0,
       {Chunked("200 OK\r\n", Bytes(0, 12))},
       Status::S3Failed,
       ""},
      {"ended by the close",
       0,
       0,
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + Bytes(0, 7)},
       Status::Ok,
       Bytes(0, 7)},  // 2 bytes from offset 0 of an object the store says starts past them.
      {"416", 0, 2, {k416}, Status::Ok, ""},
      {"a cut answer, then 416 for the same range",
       0,
       2,
       {"HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\n\r\n" + Bytes(0, 16), k416},
       Status::S3Failed,
       ""},
  };
  for (const Row& row : rows) Download(row);
}

TEST(AwsIORawAnswerTest, DownloadInPartsTakesOnlyThePartsItAskedFor) {
  // 40 bytes from offset 16 in parts of 16: object bytes 16-31, 32-47 and
  // 48-55, one after the other.
  const Row rows[] = {
      {"parts of the ranges asked",
       16,
       40,
       {Range206(16, 16), Range206(32, 16), Range206(48, 8)},
       Status::Ok,
       Bytes(16, 40)},
      {"every part the object's first bytes",
       16,
       40,
       {Partial("bytes 0-15/64", 0, 16), Partial("bytes 0-15/64", 0, 16),
        Partial("bytes 0-7/64", 0, 8)},
       Status::S3Failed,
       ""},
      {"206 without Content-Range",
       16,
       40,
       {"HTTP/1.1 206 Partial Content\r\nContent-Length: 16\r\n\r\n" + Bytes(16, 16),
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 16\r\n\r\n" + Bytes(32, 16),
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 8\r\n\r\n" + Bytes(48, 8)},
       Status::S3Failed,
       ""},
      {"a short part of an object that goes on",
       16,
       40,
       {Range206(16, 16), Range206(32, 8), Range206(48, 8)},
       Status::S3Failed,
       ""},
      // A part has its length: a store that does not tell the object's
      // size sends it whole, or it is short.
      {"parts of the ranges asked, without the object's size",
       16,
       40,
       {Partial("bytes 16-31/*", 16, 16), Partial("bytes 32-47/*", 32, 16),
        Partial("bytes 48-55/*", 48, 8)},
       Status::Ok,
       Bytes(16, 40)},
      {"a short part without the object's size",
       16,
       40,
       {Range206(16, 16), Partial("bytes 32-39/*", 32, 8), Range206(48, 8)},
       Status::S3Failed,
       ""},
      {"a part whose head did not end",
       16,
       40,
       {Range206(16, 16), kCut200},
       Status::S3RetryLater,
       ""},
  };
  for (const Row& row : rows) Download(row);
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
TEST(AwsIORawAnswerTest, AFoldedFirstHeaderLineAfterAnEarlierRequestIsRefused) {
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
    client.answerer.Push({Range206(0, 4), false});
    std::string data;
    ASSERT_EQ(client.Get(0, 4, &data), Status::Ok);
    EXPECT_EQ(data, Bytes(0, 4));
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
// where the store tells the object's size; where it does not ("*"), up to
// the end the caller's size hint puts it.
TEST(AwsIORawAnswerTest, ADownloadToTheEndTakesOnlyARangeThatReachesTheEnd) {
  struct Case {
    const char* content_range;
    const char* body;
    uint64_t offset;
    int64_t size_hint;  // of the whole object
    bool ok;
  };
  for (const Case& c : {
           // The store's total: the object goes on, or ends there.
           Case{"bytes 0-3/20", "0123", 0, 16, false},
           Case{"bytes 0-3/4", "0123", 0, 16, true},
           // No total: short of the size hint, or reaching it.
           Case{"bytes 0-3/*", "0123", 0, 16, false},
           Case{"bytes 0-0/*", "0", 0, 3, false},
           Case{"bytes 0-3/*", "0123", 0, 4, true},
           // From offset 2: the hint counts from the object's start.
           Case{"bytes 2-5/*", "2345", 2, 6, true},
           Case{"bytes 2-5/*", "2345", 2, 8, false},
       }) {
    SCOPED_TRACE(std::string(c.content_range) + " hint " + std::to_string(c.size_hint));
    RawClient client(16);
    client.answerer.Push({std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: ") +
                              c.content_range + "\r\nContent-Length: " +
                              std::to_string(std::string(c.body).size()) + "\r\n\r\n" + c.body,
                          true});
    std::string data;
    // A whole-object download with a size hint up to T_single: one request
    // for "bytes=OFFSET-".
    EXPECT_EQ(client.Get(c.offset, 0, &data, c.size_hint) == Status::Ok, c.ok);
    ASSERT_EQ(client.answerer.requests().size(), 1u);
    EXPECT_NE(client.answerer.requests()[0].find("bytes=" + std::to_string(c.offset) + "-\r\n"),
              std::string::npos);
    if (c.ok) {
      EXPECT_EQ(data, c.body);
    }
  }
}

// A download to a buffer is held to the same as one to a file: after bytes
// of an earlier attempt, a range the store calls unsatisfiable fails it;
// alone, it is nothing to read.
TEST(AwsIORawAnswerTest, ABufferDownloadRefusesNoRangeAfterBytesOfIt) {
  for (const bool cut_first : {false, true}) {
    SCOPED_TRACE(cut_first ? "a cut answer, then 416" : "416");
    RawClient client(16);
    if (cut_first) {
      client.answerer.Push(
          {"HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\n\r\n" + Bytes(0, 16)});
    }
    for (int i = 0; i < 5; ++i) client.answerer.Push({k416});
    Context ctx;
    ctx.s3_key = "obj";
    ctx.length = 2;
    char* out = nullptr;
    const Status st = client.h.io->GetObjectToBuffer(ctx, &out);
    std::free(out);
    EXPECT_TRUE(st == (cut_first ? Status::S3Failed : Status::Ok)) << int{st.code};
    EXPECT_GE(client.answerer.requests().size(), cut_first ? 2u : 1u);
  }
}

TEST(AwsIORawAnswerTest, RequestsOfOneClientShareOneConnection) {
  RawClient client(16);
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) client.answerer.Push({Range206(i, 3), false});
  for (int i = 0; i < kRequests; ++i) {
    std::string data;
    ASSERT_EQ(client.Get(i, 3, &data), Status::Ok) << i;
    EXPECT_EQ(data, Bytes(i, 3)) << i;
  }
  EXPECT_EQ(client.answerer.requests().size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(client.answerer.connections(), 1);
}

}  // namespace
}  // namespace tiering
