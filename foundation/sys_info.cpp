/*
 * Reads the host's online CPU count through sysconf afresh on each call, uncached.
 */
#include "foundation/sys_info.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/logger.h"

int SysInfo::NrOnlineCPU() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  NIMB_LOG(LogTopic::general, kLogErr, "sysconf err={}", errno);
  return 4;
}
