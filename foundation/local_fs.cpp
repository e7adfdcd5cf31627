/*
 * Wraps POSIX file calls and hands their errors back as results. TruncateAt and ReadDir close what
 * they open themselves, while Write works on the caller's descriptor and, using pwrite, does not
 * move its file position.
 */
#include "foundation/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/logger.h"

int LocalFS::UtimensAt(int dirfd, char const* rpath, timespec const times[2], int flags) {
  return utimensat(dirfd, rpath, times, flags);
}

int LocalFS::TruncateAt(int dirfd, std::string const& rpath, long length) {
  int fd = openat(dirfd, rpath.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  // The error is taken before close can change errno; a failed close is only logged and leaves the
  // result as it is.
  int result = ftruncate(fd, length) == 0 ? 0 : errno;
  if (close(fd) != 0) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, "operator()",
                "Failed to close dirfd={} rpath={} err={}", dirfd, rpath, errno);
  }
  return result;
}

bool LocalFS::ReadDir(std::string path, std::list<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to opendir {} err={}", path, errno);
    return false;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it
    // must be cleared before each call.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    names->push_back(entry->d_name);
  }
  if (err != 0) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to readdir {} err={}", path, err);
  }
  closedir(dir);
  return err == 0;
}

long LocalFS::Write(int fd, char const* buf, unsigned long len, long offset) {
  unsigned long done = 0;
  // A len of 0 still makes one pwrite call; its result of 0 is no error, since done already equals
  // len.
  do {
    ssize_t n = pwrite(fd, buf + done, len - done, offset + static_cast<long>(done));
    int err = errno;
    if (n == 0 && done < len) {
      // Nothing was taken although bytes are left: another call would not
      // make progress either.
      n = -1;
      err = EIO;
    }
    if (n < 0) {
      if (err == EINVAL) {
        NIMB_LOG(LogTopic::general, kLogDbg, "direct write with unaligned io done={} left={}", done,
                 len - done);
      } else {
        NIMB_LOG(LogTopic::general, kLogWarn, "Failed to write done={} left={} err={}", done,
                 len - done, err);
      }
      return -err;
    }
    done += static_cast<unsigned long>(n);
  } while (done < len);
  return static_cast<long>(len);
}
