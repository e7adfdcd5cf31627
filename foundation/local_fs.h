// LocalFS: static helpers for local files: change times and truncate
// relative to a directory descriptor, list a directory, and write a whole
// buffer at an offset. Failures come back only as results (and log lines);
// nothing throws. Descriptors and lists belong to the caller.
#pragma once

#include <sys/stat.h>

#include <list>
#include <string>

class LocalFS {
 public:
  LocalFS() = delete;

  // utimensat(2) unchanged: 0, or -1 with errno set.
  static int UtimensAt(int dirfd, char const* rpath, timespec const times[2], int flags);
  // Truncates rpath (relative to dirfd) to `length`: 0, or the error number
  // of the failed open or truncation.
  static int TruncateAt(int dirfd, std::string const& rpath, long length);
  // Appends the names of the directory's entries except "." and ".." in the
  // order the system returns them; true when listed without error.
  static bool ReadDir(std::string path, std::list<std::string>* names);
  // Writes all `len` bytes at `offset`, continuing after partial writes:
  // `len` when all was written, else minus the error number of the failed
  // call (bytes already written stay written). A write that takes no bytes
  // while some are left ends with -EIO instead of being retried.
  static long Write(int fd, char const* buf, unsigned long len, long offset);
};
