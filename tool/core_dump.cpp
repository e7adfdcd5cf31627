/*
 * Sets up core dumps in two steps, the size limit and then the name pattern; a failure in the
 * first leaves the pattern file untouched.
 */
#include "tool/core_dump.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/logger.h"

void EnableCoreDump(char const* pattern_path) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to setrlimit(CORE) err={}", errno);
    return;
  }
  // Without O_CREAT a missing file is an error and the mode has no effect; without O_TRUNC, older
  // content beyond the pattern's length remains.
  const int fd = open(pattern_path, O_WRONLY, 0644);
  if (fd < 0) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to open f={} err={}", pattern_path, errno);
    return;
  }
  const size_t length = std::strlen(kCorePattern);
  const ssize_t written = write(fd, kCorePattern, length);
  if (written < 0 || static_cast<size_t>(written) < length) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to write pattern f={} err={}", pattern_path,
             errno);
  }
  if (close(fd) != 0) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to close f={} err={}", pattern_path, errno);
  }
}
