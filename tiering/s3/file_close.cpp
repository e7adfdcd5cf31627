/*
 * Sends each close through one atomic function pointer, which SetCloseFileForTest swaps and which
 * falls back to ::close while null.
 */
#include "tiering/s3/file_close.h"

#include <unistd.h>

#include <atomic>

namespace s3 {

namespace {

std::atomic<int (*)(int)> g_close{nullptr};

}  // namespace

int CloseFile(int fd) {
  int (*fn)(int) = g_close.load(std::memory_order_acquire);
  return fn != nullptr ? fn(fd) : ::close(fd);
}

void SetCloseFileForTest(int (*close_fn)(int)) {
  g_close.store(close_fn, std::memory_order_release);
}

}  // namespace s3
