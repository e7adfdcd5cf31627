// The object I/O against store answers given byte for byte by the raw
// answerer: statuses, Content-Ranges and lengths that are not the range
// asked, heads that never ended (cut by the close, stopped by a NUL byte),
// and bodies without a Content-Length (chunked, or ended by the close).
// Each row says what the caller gets: the status and, where it is Ok, the
// exact bytes of the local file. Single GETs and downloads in parts both.
#include <gtest/gtest.h>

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
       Bytes(0, 7)},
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
      {"a part whose head did not end",
       16,
       40,
       {Range206(16, 16), kCut200},
       Status::S3RetryLater,
       ""},
  };
  for (const Row& row : rows) Download(row);
}

}  // namespace
}  // namespace tiering
