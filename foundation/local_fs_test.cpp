/*
 * Tests LocalFS on real files in throwaway directories, checking results, file contents and
 * captured log lines. The pwrite defined here stands in front of the C library's, so that Write
 * can be led through partial writes and chosen errors. Its script is global state: a test sets it
 * up, turns it on just before calling Write and off right after, so that other code gets the real
 * call. A last test compares the CPU count of SysInfo with the system's.
 */
#include "foundation/local_fs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/sys_info.h"
#include "testing/log_capture.h"

// Scripted pwrite: while a script is set, each call takes at most the next
// scripted number of bytes (through the real pwrite), or fails with minus
// the scripted value when it is negative; with no script left, or none
// set, calls go straight through.
namespace fake_pwrite {
std::vector<long> script;
// Index of the next script entry; it must go back to 0 with a new script, or the first entries are
// skipped.
size_t next = 0;
// Counts the calls made while active, including those after the script has run out.
int calls = 0;
bool active = false;
}  // namespace fake_pwrite

// C linkage gives this function the same symbol name as the library's pwrite, so the call in
// LocalFS::Write resolves to it.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  // RTLD_NEXT looks up the definition that follows this one in the search order; calling pwrite by
  // name would recurse into this function.
  static Fn const real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite"));
  if (!fake_pwrite::active) return real(fd, buf, n, off);
  ++fake_pwrite::calls;
  if (fake_pwrite::next >= fake_pwrite::script.size()) return real(fd, buf, n, off);
  long step = fake_pwrite::script[fake_pwrite::next++];
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  // With n 10 and a step of 4, the real call is given 4 bytes and Write must come back for the
  // other 6. A step of 0 asks for no bytes and so returns 0, which is the no-progress case.
  return real(fd, buf, std::min(n, static_cast<size_t>(step)), off);
}

namespace {

// Owns a fresh directory and deletes it with its contents when the object goes out of scope, also
// when a failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/local_fs_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string const& path() const { return path_; }
  std::string File(std::string const& name, std::string const& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the caller opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

std::string ReadAll(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each case writes ten letters at offset 3 of a 15-byte file, so the three bytes before and two
// after reveal a misplaced write. With the script {3, -ENOSPC}, "abc" lands at 3 to 5, the second
// call fails, and the digits from 6 on remain.
TEST(LocalFS, WriteTable) {
  struct Case {
    char const* name;
    std::vector<long> script;
    long result;
    int calls;
    std::string content;  // of a file that held "0123456789ABCDE" before
    char const* log;      // a line that must have been written, or ""
  } const cases[] = {
      {"one call", {}, 10, 1, "012abcdefghijDE", ""},
      {"taken as 4 and 6", {4, 6}, 10, 2, "012abcdefghijDE", ""},
      {"one byte at a time", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10, 10, "012abcdefghijDE", ""},
      {"no progress does not spin",
       {4, 0},
       -EIO,
       2,
       "012abcd789ABCDE",
       "Failed to write done=4 left=6 err=5"},
      {"interrupted is not retried",
       {-EINTR},
       -EINTR,
       1,
       "0123456789ABCDE",
       "Failed to write done=0 left=10 err=4"},
      {"failure after a partial write",
       {3, -ENOSPC},
       -ENOSPC,
       2,
       "012abc6789ABCDE",
       "Failed to write done=3 left=7 err=28"},
      {"unaligned direct write", {2, -EINVAL}, -EINVAL, 2, "012ab56789ABCDE", "[DBG] ["},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("f", "0123456789ABCDE");
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    LogCapture log(kLogDbg);
    fake_pwrite::script = c.script;
    fake_pwrite::next = 0;
    fake_pwrite::calls = 0;
    fake_pwrite::active = true;
    long r = LocalFS::Write(fd, "abcdefghij", 10, 3);
    fake_pwrite::active = false;
    close(fd);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(fake_pwrite::calls, c.calls);
    EXPECT_EQ(ReadAll(path), c.content);
    std::string written = log.Contents();
    // An empty expectation is strict: nothing at all may be logged, even at debug level.
    if (*c.log != '\0') {
      EXPECT_NE(written.find(c.log), std::string::npos) << written;
    } else {
      EXPECT_EQ(written, "");
    }
  }
}

// Checks that EINVAL is logged once, at debug level and under the name Write, and does not also
// give the general failure warning.
TEST(LocalFS, WriteLogLines) {
  TempDir dir;
  std::string path = dir.File("f", "");
  LogCapture log(kLogDbg);
  int fd = open(path.c_str(), O_WRONLY);
  fake_pwrite::script = {2, -EINVAL};
  fake_pwrite::next = 0;
  fake_pwrite::active = true;
  EXPECT_EQ(LocalFS::Write(fd, "abcd", 4, 0), -EINVAL);
  fake_pwrite::active = false;
  close(fd);
  auto lines = log.LinesWith("direct write with unaligned io done=2 left=2");
  ASSERT_EQ(lines.size(), 1u) << log.Contents();
  EXPECT_EQ(lines[0].rfind("[DBG] [", 0), 0u);
  EXPECT_NE(lines[0].find(" Write:"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.LinesWith("Failed to write").empty());
}

TEST(LocalFS, WriteToReadOnlyDescriptorAndZeroLength) {
  TempDir dir;
  std::string path = dir.File("f", "xyz");
  LogCapture log(kLogInfo);
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // The script is not active here, so the error comes from the system itself: EBADF, the err=9 of
  // the log line.
  EXPECT_EQ(LocalFS::Write(ro, "abc", 3, 0), -EBADF);
  auto lines = log.LinesWith("Failed to write done=0 left=3 err=9");
  ASSERT_EQ(lines.size(), 1u) << log.Contents();
  EXPECT_EQ(lines[0].rfind("[WARN] [", 0), 0u);
  close(ro);

  int fd = open(path.c_str(), O_WRONLY);
  fake_pwrite::script.clear();
  fake_pwrite::calls = 0;
  fake_pwrite::active = true;
  EXPECT_EQ(LocalFS::Write(fd, "", 0, 0), 0);
  fake_pwrite::active = false;
  // Even a zero-length write reaches pwrite exactly once.
  EXPECT_EQ(fake_pwrite::calls, 1);
  close(fd);
  EXPECT_EQ(ReadAll(path), "xyz");
}

// The cases run in order on the same file: 10 bytes are cut to 4, then to 0, then extended to 7.
// The extension fills with zero bytes, so the final content is seven NULs, which the failing
// length of -1 must leave alone. The directory already fails at the open, as it cannot be opened
// for writing.
TEST(LocalFS, TruncateAt) {
  TempDir dir;
  dir.File("f", "0123456789");
  mkdir((dir.path() + "/sub").c_str(), 0755);
  int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  LogCapture log(kLogCtx);
  struct Case {
    char const* rpath;
    long length;
    int result;
  } const cases[] = {
      {"f", 4, 0},        {"f", 0, 0},       {"f", 7, 0}, {"missing", 3, ENOENT},
      {"sub", 0, EISDIR}, {"f", -1, EINVAL},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(LocalFS::TruncateAt(dfd, c.rpath, c.length), c.result) << c.rpath << " " << c.length;
  }
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(ReadAll(dir.path() + "/f"), std::string(7, '\0'));
  EXPECT_EQ(log.Contents(), "");
  close(dfd);
}

TEST(LocalFS, UtimensAt) {
  TempDir dir;
  dir.File("f", "x");
  int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  timespec times[2] = {{1000, 5}, {2000, 7}};
  EXPECT_EQ(LocalFS::UtimensAt(dfd, "f", times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  // Cleared first, so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(LocalFS::UtimensAt(dfd, "missing", times, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  close(dfd);
}

TEST(LocalFS, ReadDir) {
  TempDir dir;
  LogCapture log(kLogInfo);

  // An entry put in beforehand shows that ReadDir appends to the list instead of replacing it.
  std::list<std::string> names{"kept"};
  EXPECT_TRUE(LocalFS::ReadDir(dir.path(), &names));
  EXPECT_EQ(names, std::list<std::string>{"kept"});

  dir.File("a", "");
  dir.File(".hidden", "");
  mkdir((dir.path() + "/d").c_str(), 0755);
  EXPECT_TRUE(LocalFS::ReadDir(dir.path(), &names));
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.front(), "kept");
  std::vector<std::string> got(std::next(names.begin()), names.end());
  // The system may list entries in any order, so the new names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".hidden", "a", "d"}));
  EXPECT_EQ(log.Contents(), "");

  std::string missing = dir.path() + "/nope";
  EXPECT_FALSE(LocalFS::ReadDir(missing, &names));
  EXPECT_EQ(names.size(), 4u);
  auto lines = log.LinesWith("Failed to opendir " + missing + " err=2");
  ASSERT_EQ(lines.size(), 1u) << log.Contents();
  EXPECT_EQ(lines[0].rfind("[WARN] [", 0), 0u);
  EXPECT_NE(lines[0].find(" ReadDir:"), std::string::npos) << lines[0];
}

TEST(SysInfo, OnlineCpusMatchTheSystem) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(n, 0);
  EXPECT_EQ(SysInfo::NrOnlineCPU(), n);
}

}  // namespace
