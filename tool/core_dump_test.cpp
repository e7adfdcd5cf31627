// EnableCoreDump against a pattern file of the test's own (the kernel's
// file is not touched): the limit is raised, the pattern is written without
// a newline, and an unopenable file is only logged.
#include "tool/core_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config_test_util.h"
#include "foundation/logger.h"
#include "testing/log_capture.h"

namespace {

TEST(EnableCoreDump, WritesThePatternOverTheFileStart) {
  char tmpl[] = "/tmp/core_pattern.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // Longer old content: the file is opened without truncation, as the
  // procfs file is; only the pattern's 27 bytes are written.
  std::ofstream(tmpl) << "0123456789012345678901234567890123456789";
  rlimit before{};
  getrlimit(RLIMIT_CORE, &before);

  LogCapture log(kLogDbg);
  EnableCoreDump(tmpl);
  const std::string content = config_test::ReadFile(tmpl);
  unlink(tmpl);

  EXPECT_EQ(content.substr(0, 27), "/var/cores/core.%h.%e.%p.%t");
  EXPECT_EQ(content.substr(27), "7890123456789");
  rlimit after{};
  getrlimit(RLIMIT_CORE, &after);
  if (before.rlim_max == RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(after.rlim_max, RLIM_INFINITY);
    EXPECT_EQ(log.Contents(), "");
  }
}

TEST(EnableCoreDump, UnopenableFileIsLogged) {
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the core-size limit cannot be raised here";
  LogCapture log(kLogErr);
  EnableCoreDump("/nonexistent-dir/core_pattern");
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("Failed to open f=/nonexistent-dir/core_pattern err=2"));
}

}  // namespace
