/*
 * Drives the audit log against real files in a fresh temporary directory and reads the lines back
 * to see which events were written, where and in what form. LogCapture collects the diagnostics
 * that failures and reopens produce, and GetLogAuditInfo exposes the current list, path and
 * handle. The lock cases use a forked child, because fcntl record locks belong to a process and do
 * not conflict within it. The last case moves and reopens the file while several threads write.
 */
#include "foundation/audit_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "testing/log_capture.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class AuditLogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nimb-audit-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the name is usable only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/audit.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Runs `body` in a child process and returns its exit status.
  template <typename F>
  static int InChild(F body) {
    const pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, so
    // the child prints no second copy of pending test output.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 marks a child that did not exit by itself, for example one ended by a signal, and is
    // none of the values ChildTryLock's body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  // In a child process: 0 when a lock of `type` on the whole file can be
  // taken without waiting, 1 when another process holds a conflicting one.
  static int ChildTryLock(const std::string& path, short type) {
    // The open must happen in the child: when a process closes any descriptor of a file it loses
    // all its record locks on that file, so probing from the parent would drop the very lock under
    // test.
    return InChild([&] {
      const int fd = open(path.c_str(), O_RDWR);
      if (fd < 0) return 2;
      struct flock l {};
      l.l_type = type;
      l.l_whence = SEEK_SET;
      // POSIX allows either error for a conflicting lock; 2 and 3 keep a failed open and other
      // errors apart from a conflict.
      return fcntl(fd, F_SETLK, &l) == 0 ? 0 : (errno == EAGAIN || errno == EACCES ? 1 : 3);
    });
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AuditLogTest, EventNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "FLUSH"},         {3, "CLOSE_WRITE"},   {4, "CREATE"},
      {11, "RENAME"},       {12, "SETXATTR"},     {15, "MODS3"},
      {16, "UNKNOWN TYPE"}, {-1, "UNKNOWN TYPE"}, {99, "UNKNOWN TYPE"},
  };
  for (auto [type, name] : cases) EXPECT_STREQ(AuditLog::AuditEventName(type), name) << type;
}

TEST_F(AuditLogTest, EventSelectionBySubstring) {
  struct Case {
    const char* events;
    int type;
    const char* want;  // expected "event=" field, null for no line
  };
  // A type outside the table is searched for under its fallback name, so 99 is written only when
  // the list contains "UNKNOWN TYPE" itself. An empty list contains no name and so selects
  // nothing.
  const Case cases[] = {
      {"CREATE,UNLINK", 4, "event=CREATE,"},
      {"CREATE,UNLINK", 9, "event=UNLINK,"},
      {"CREATE,UNLINK", 5, nullptr},
      {"CREATE,UNLINK", 99, nullptr},
      {"UNKNOWN TYPE", 99, "event=UNKNOWN TYPE,"},
      {"", 0, nullptr},
      {"", 15, nullptr},
      {"SETXATTR", 12, "event=SETXATTR,"},
      {"SETXATTR", 2, nullptr},  // "SETATTR" is not part of "SETXATTR"
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "events='" << c.events << "' type=" << c.type);
    const std::string path = dir_ + "/sel" + std::to_string(n++);
    {
      AuditLog audit;
      audit.UpdateLogAuditVec(c.events, path);
      audit.WriteAuditLine(c.type, "text");
    }
    const auto lines = ReadLines(path);
    if (c.want == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(std::string(c.want) + "     text"));
    }
  }
}

TEST_F(AuditLogTest, LineFormat) {
  {
    AuditLog audit;
    audit.SetLogAuditNodeID(3);
    audit.UpdateLogAuditVec("CREATE", path_);
    audit.WriteAuditLine(4, "path=/a/b uid=0");
  }
  const auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  // MatchesRegex has to match the whole line, so stray text at either end fails too; the nine
  // digits are the zero-padded nanoseconds.
  EXPECT_THAT(lines[0], testing::MatchesRegex("\\[mds_id:3\\] \\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                              "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}\\] "
                                              "event=CREATE,     path=/a/b uid=0"));
}

TEST_F(AuditLogTest, LaterUpdateChangesOnlyTheList) {
  const std::string other = dir_ + "/other.log";
  AuditLog audit;
  audit.UpdateLogAuditVec("FLUSH", path_);
  audit.UpdateLogAuditVec("RENAME", other);
  audit.WriteAuditLine(0, "flush");
  audit.WriteAuditLine(11, "rename");
  LogAuditInfo info;
  audit.GetLogAuditInfo(&info);
  EXPECT_EQ(info.events, "RENAME");
  EXPECT_EQ(info.path, path_);
  EXPECT_NE(info.file.get(), stdout);
  info.file.reset();

  EXPECT_FALSE(fs::exists(other));
  // The log is still open here; the line is readable because the stream is line-buffered.
  const auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("event=RENAME,     rename"));
}

TEST_F(AuditLogTest, FirstUpdateWithUnopenablePathThrowsAndKeepsStdout) {
  LogCapture log(kLogErr);
  AuditLog audit;
  const std::string bad = dir_ + "/missing/audit.log";
  try {
    audit.UpdateLogAuditVec("CREATE", bad);
    FAIL() << "no exception";
  } catch (const InvalidConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open " + bad);
  }
  LogAuditInfo info;
  audit.GetLogAuditInfo(&info);
  EXPECT_EQ(info.file.get(), stdout);
  // Init stores both texts only after a successful open, so the rejected call leaves the list
  // empty and not "CREATE".
  EXPECT_EQ(info.events, "");
  EXPECT_EQ(info.path, "");
  EXPECT_EQ(log.LinesWith("Failed to open " + bad + " err=No such file or directory").size(), 1u);

  // Still at standard output, so the next update is a first configuration.
  audit.UpdateLogAuditVec("CREATE", path_);
  audit.GetLogAuditInfo(&info);
  EXPECT_EQ(info.path, path_);
  EXPECT_EQ(info.events, "CREATE");
}

TEST_F(AuditLogTest, ReopenAfterRenameSwitchesToNewFile) {
  LogCapture log(kLogInfo);
  AuditLog audit;
  audit.UpdateLogAuditVec("CREATE", path_);
  audit.WriteAuditLine(4, "before");
  const std::string moved = path_ + ".1";
  // An open stream follows the renamed file, so until the reopen lines would still go to the moved
  // one.
  fs::rename(path_, moved);
  // A writer still holding the old file keeps it open through the switch.
  LogAuditInfo held;
  audit.GetLogAuditInfo(&held);

  audit.ReOpenAuditLog();
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(log.LinesWith("Reopen audit log file " + path_).size(), 1u);
  audit.WriteAuditLine(4, "after");
  fprintf(held.file.get(), "late line\n");
  held.file.reset();

  const auto old_lines = ReadLines(moved);
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_THAT(old_lines[0], HasSubstr("before"));
  EXPECT_EQ(old_lines[1], "late line");
  const auto new_lines = ReadLines(path_);
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_THAT(new_lines[0], HasSubstr("after"));
}

TEST_F(AuditLogTest, ReopenWithoutPathDoesNothing) {
  LogCapture log(kLogCtx);
  AuditLog audit;
  audit.UpdateLogAuditVec("CREATE", "");
  audit.ReOpenAuditLog();
  LogAuditInfo info;
  audit.GetLogAuditInfo(&info);
  EXPECT_EQ(info.file.get(), stdout);
  // An empty path makes DoOpen return null before it logs, so not even the reopen message appears.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(AuditLogTest, FailedReopenKeepsCurrentFile) {
  LogCapture log(kLogErr);
  AuditLog audit;
  audit.UpdateLogAuditVec("CREATE", path_);
  // Replace the directory so the path can no longer be created.
  const std::string moved_dir = dir_ + ".gone";
  // The open stream does not depend on the directory's name, so the line written meanwhile is
  // found at path_ once the directory is moved back.
  fs::rename(dir_, moved_dir);
  audit.ReOpenAuditLog();
  audit.WriteAuditLine(4, "still here");
  fs::rename(moved_dir, dir_);
  EXPECT_EQ(log.LinesWith("Failed to open " + path_).size(), 1u);
  const auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("still here"));
}

TEST_F(AuditLogTest, WholeFileReadLockHeldAgainstOtherProcess) {
  {
    AuditLog audit;
    audit.UpdateLogAuditVec("CREATE", path_);
    EXPECT_EQ(ChildTryLock(path_, F_WRLCK), 1) << "write lock must conflict while open";
    EXPECT_EQ(ChildTryLock(path_, F_RDLCK), 0) << "read locks are shared";
    audit.WriteAuditLine(4, "grow the file");
    EXPECT_EQ(ChildTryLock(path_, F_WRLCK), 1) << "the lock covers the grown file";
  }
  // Destroying the audit state closes the file and releases the lock.
  EXPECT_EQ(ChildTryLock(path_, F_WRLCK), 0);
}

TEST_F(AuditLogTest, ConflictingLockIsLoggedAndFileStillUsed) {
  { std::ofstream(path_).put('\n'); }
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The file was created beforehand because this open does not create it; its single newline
    // also becomes the first, empty line in the count of two below.
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    char c = (fd >= 0 && fcntl(fd, F_SETLK, &l) == 0) ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    // Blocks here with the lock held until the parent has done its audit write; leaving earlier
    // would release the lock.
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  // Waits for the child's report so that the audit log opens the file only once the write lock is
  // in place.
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    LogCapture log(kLogErr);
    AuditLog audit;
    audit.UpdateLogAuditVec("MKDIR", path_);
    audit.WriteAuditLine(5, "written anyway");
    EXPECT_EQ(log.LinesWith("Failed to set read lock err=Resource temporarily unavailable").size(),
              1u)
        << log.Contents();
  }
  c = 'x';
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  const auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("event=MKDIR,     written anyway"));
}

// Writers keep writing while the file is moved away and reopened: every line
// lands whole in one of the files and none is lost.
TEST_F(AuditLogTest, ConcurrentWritersAcrossReopens) {
  constexpr int kWriters = 4, kLines = 500, kReopens = 5;
  AuditLog audit;
  audit.UpdateLogAuditVec("FLUSH", path_);
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "w" + std::to_string(w) + " i" + std::to_string(i);
        audit.WriteAuditLine(0, text.c_str());
      }
      ++done;
    });
  }
  go = true;
  // Keep moving and reopening the file for as long as the writers run.
  for (int r = 0; r < kReopens || done < kWriters; ++r) {
    fs::rename(path_, path_ + "." + std::to_string(r));
    audit.ReOpenAuditLog();
  }
  for (auto& t : writers) t.join();

  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& line : ReadLines(entry.path().string())) {
      EXPECT_THAT(line, testing::MatchesRegex(".*event=FLUSH,     w[0-9] i[0-9]+"));
      ++total;
    }
  }
  // 4 writers times 500 lines make 2000, summed over the current file and all the renamed ones.
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kLines));
}

}  // namespace
