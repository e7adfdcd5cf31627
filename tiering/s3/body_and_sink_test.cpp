// Request bodies and response sinks: rewinding, ranges of files, buffers that
// refuse what does not fit, and local write failures that are reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config_test_util.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/request_body.h"
#include "tiering/s3/response_sink.h"

namespace s3 {
namespace {

// Reads from the current position to the end in pieces of up to `chunk` bytes, so callers rewind
// first. Read gives 0 at the end and a negative value on failure; a failure discards what was
// collected and yields "<error>".
std::string Drain(RequestBody& body, size_t chunk) {
  std::string out(chunk, '\0');
  std::string all;
  long n;
  while ((n = body.Read(out.data(), chunk)) > 0) all.append(out.data(), static_cast<size_t>(n));
  return n < 0 ? "<error>" : all;
}

TEST(RequestBody, BuffersAndStringsRewind) {
  std::string text = "hello world";
  BufferBody b(text.data(), text.size());
  EXPECT_EQ(b.Size(), 11u);
  ASSERT_TRUE(b.Rewind());
  EXPECT_EQ(Drain(b, 4), text);
  // The drained body stands at its end, so the second pass gives the text again only because of
  // this call.
  ASSERT_TRUE(b.Rewind());
  EXPECT_EQ(Drain(b, 100), text);

  StringBody s("abc");
  ASSERT_TRUE(s.Rewind());
  EXPECT_EQ(Drain(s, 1), "abc");
  ASSERT_TRUE(s.Rewind());
  EXPECT_EQ(Drain(s, 2), "abc");

  // A null pointer with a nonzero size is reported by Rewind, before anything is read.
  BufferBody null_body(nullptr, 5);
  EXPECT_FALSE(null_body.Rewind());
}

TEST(RequestBody, FileRanges) {
  config_test::TempDir dir;
  std::string path = dir.Write("f", "0123456789");
  // Offset 3 and length 4 cover bytes 3 to 6. Reading by 3 needs a second read, which must stop
  // after "6" although the file goes on.
  FileBody range(path, 3, 4);
  ASSERT_TRUE(range.ok());
  ASSERT_TRUE(range.Rewind());
  EXPECT_EQ(Drain(range, 3), "3456");
  ASSERT_TRUE(range.Rewind());
  EXPECT_EQ(Drain(range, 3), "3456");

  FileBody whole(path);
  EXPECT_EQ(whole.Size(), 10u);
  ASSERT_TRUE(whole.Rewind());
  EXPECT_EQ(Drain(whole, 64), "0123456789");

  // A file shorter than the announced range fails instead of sending less.
  FileBody too_long(path, 8, 5);
  // Bytes 8 to 12 are asked for, but the file ends after byte 9. Rewind still succeeds; the
  // shortfall shows while reading.
  ASSERT_TRUE(too_long.Rewind());
  EXPECT_EQ(Drain(too_long, 64), "<error>");
  EXPECT_NE(too_long.Error().find("ends"), std::string::npos);

  FileBody missing(dir.Path("none"), 0, 1);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.Rewind());
  EXPECT_FALSE(missing.Error().empty());
}

TEST(BufferSink, RefusesWhatDoesNotFit) {
  char buf[8];
  BufferSink sink(buf, sizeof(buf));
  ASSERT_TRUE(sink.Reset());
  EXPECT_TRUE(sink.Expect(8));
  EXPECT_TRUE(sink.Write("abcd", 4));
  EXPECT_TRUE(sink.Write("efgh", 4));
  EXPECT_EQ(sink.size(), 8u);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  // Eight bytes fill the buffer exactly without counting as overflow; the ninth is refused.
  EXPECT_FALSE(sink.Write("i", 1));
  EXPECT_TRUE(sink.Overflowed());

  ASSERT_TRUE(sink.Reset());
  EXPECT_FALSE(sink.Overflowed());
  EXPECT_EQ(sink.size(), 0u);
  // An announced length above the capacity is refused before a byte arrives, and counts as
  // overflow too.
  EXPECT_FALSE(sink.Expect(9));
  EXPECT_TRUE(sink.Overflowed());
  EXPECT_FALSE(sink.Error().empty());

  BufferSink null_sink(nullptr, 8);
  EXPECT_FALSE(null_sink.Reset());
  EXPECT_FALSE(null_sink.Write("a", 1));
  BufferSink empty_sink(buf, 0);
  EXPECT_FALSE(empty_sink.Reset());
}

TEST(FileSink, WritesAtItsOffsetWithoutTruncating) {
  config_test::TempDir dir;
  std::string path = dir.Write("f", "..........");
  {
    FileSink sink(path, 4);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink.Reset());
    EXPECT_TRUE(sink.Write("xy", 2));
    // A second attempt starts over at the offset.
    ASSERT_TRUE(sink.Reset());
    EXPECT_TRUE(sink.Write("AB", 2));
    EXPECT_TRUE(sink.Write("C", 1));
    // The size counts from the last Reset: 2 + 1 bytes, without the two of the first attempt.
    EXPECT_EQ(sink.size(), 3u);
  }
  EXPECT_EQ(config_test::ReadFile(path), "....ABC...");

  FileSink created(dir.Path("new"), 2);
  ASSERT_TRUE(created.Reset());
  EXPECT_TRUE(created.Write("z", 1));
  // Writing at offset 2 of a new file leaves two zero bytes in front; the explicit length 3 keeps
  // the expected string from ending at the first of them.
  EXPECT_EQ(config_test::ReadFile(dir.Path("new")), std::string("\0\0z", 3));

  FileSink bad(dir.Path("no/such/dir"), 0);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.Reset());

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor opened for reading only passes Reset and fails at the write itself.
  FileSink read_only(fd, 0);
  ASSERT_TRUE(read_only.Reset());
  EXPECT_FALSE(read_only.Write("q", 1));
  EXPECT_FALSE(read_only.Error().empty());
  ::close(fd);
}

TEST(StringSink, Limit) {
  StringSink sink(4);
  ASSERT_TRUE(sink.Reset());
  EXPECT_TRUE(sink.Write("abcd", 4));
  EXPECT_FALSE(sink.Write("e", 1));
  EXPECT_TRUE(sink.Overflowed());
  EXPECT_FALSE(sink.Expect(5));
  // Without a limit even an announced 2^40 bytes is accepted.
  StringSink unlimited;
  EXPECT_TRUE(unlimited.Expect(uint64_t{1} << 40));
}

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(Hashing::Md5Base64("", 0), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Hashing::Hex(Hashing::Md5("hello world", 11)), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  // The same 16 bytes as the hex digest above: 5e b6 3b becomes "XrY7".
  EXPECT_EQ(Hashing::Md5Base64("hello world", 11), "XrY7u+Ae7tCTyyK7j1rNww==");
  EXPECT_EQ(Hashing::Hex(Hashing::Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(Hashing::Hex(Hashing::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hashing::Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace s3
