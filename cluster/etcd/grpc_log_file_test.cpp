/*
 * Exercises the log file against real files in a fresh temporary directory per test. Three tests
 * build their own GrpcLogFile and hand it records made by hand, then read the file or the captured
 * process log back and compare it. The last test goes through the process-wide instance instead:
 * it names the file, installs the hook and logs with gpr_log. That instance takes its path before
 * its first record, so only one test in this process can choose the file.
 */
#include "cluster/etcd/grpc_log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "testing/log_capture.h"

namespace etcd {
namespace {

// In the tests that build a GrpcLogFile the directory is declared first, so it is destroyed after
// the log file that writes into it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/nimb-grpclog-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record borrows both pointers, so the texts must live until Write returns.
gpr_log_func_args Record(const char* file, int line, gpr_log_severity severity,
                         const char* message) {
  gpr_log_func_args args{};
  args.file = file;
  args.line = line;
  args.severity = severity;
  args.message = message;
  return args;
}

TEST(GrpcLogFileTest, AppendsOneLinePerRecord) {
  TempDir dir;
  const std::string path = dir.File("grpc.log");
  { std::ofstream(path) << "earlier line\n"; }
  GrpcLogFile file(path);
  // The severity is printed as its number: ERROR is 2, DEBUG 0 and INFO 1, so this record becomes
  // "f.cc:7 2: <tid>: m".
  file.Write(Record("f.cc", 7, GPR_LOG_SEVERITY_ERROR, "m"));
  file.Write(Record("src/core/x.cc", 1234, GPR_LOG_SEVERITY_DEBUG, "two words"));
  file.Write(Record("y.cc", 0, GPR_LOG_SEVERITY_INFO, ""));
  // Write names the calling thread, which is this one, so one id fits all three lines.
  const std::string tid = std::to_string(gettid());
  EXPECT_EQ(ReadAll(path),
            "earlier line\n"
            "f.cc:7 2: " +
                tid +
                ": m\n"
                "src/core/x.cc:1234 0: " +
                tid +
                ": two words\n"
                "y.cc:0 1: " +
                tid + ": \n");
}

TEST(GrpcLogFileTest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  const std::string path = dir.File("grpc.log");
  GrpcLogFile file(path);
  const std::string message(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        file.Write(Record("t.cc", i, GPR_LOG_SEVERITY_INFO, message.c_str()));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(ReadAll(path));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // A whole line begins with the file name, ends with the full message and holds no second
    // prefix; text of another record mixed in would break one of the three.
    ASSERT_EQ(line.find("t.cc:"), 0U) << line;
    ASSERT_EQ(line.substr(line.size() - message.size()), message);
    ASSERT_EQ(line.find("t.cc:", 1), std::string::npos);
  }
  // 4 threads with 200 records each give 800 lines, so no record was lost either.
  EXPECT_EQ(lines, 800);
}

TEST(GrpcLogFileTest, UnopenableFileTurnsEveryRecordIntoAWarning) {
  TempDir dir;
  // Opening a file for appending creates the file but not its parent directory, so this path
  // cannot be opened.
  const std::string path = dir.File("missing-dir/grpc.log");
  LogCapture log(kLogInfo);
  GrpcLogFile file(path);
  file.Write(Record("f.cc", 7, GPR_LOG_SEVERITY_ERROR, "m"));
  file.Write(Record("f.cc", 8, GPR_LOG_SEVERITY_ERROR, "m"));
  const auto warnings = log.LinesWith("Unable to open log file: " + path);
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_NE(warnings[0].find("CustomLogFunction"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(GrpcLogFileTest, HookReceivesTheLibraryRecordsOfEverySeverity) {
  TempDir dir;
  const std::string path = dir.File("grpc_default.log");
  EXPECT_STREQ(kGrpcLogPath, "/var/log/grpc_default.log");
  // The path has to be set before the hook is installed, since a record that arrives first would
  // fix the default file.
  SetGrpcLogPath(path);
  SetGrpcLog();
  gpr_log(__FILE__, 42, GPR_LOG_SEVERITY_DEBUG, "debug record %d", 1);
  gpr_log(__FILE__, 43, GPR_LOG_SEVERITY_ERROR, "error record %s", "two");
  const std::string tid = std::to_string(gettid());
  const std::string text = ReadAll(path);
  // Searches instead of comparing the whole file, because the library may log records of its own
  // once the hook is in place.
  EXPECT_NE(text.find(std::string(__FILE__) + ":42 0: " + tid + ": debug record 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(__FILE__) + ":43 2: " + tid + ": error record two\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace etcd
