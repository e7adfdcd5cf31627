/*
 * Writes the selected events as dated lines to a shared stdio stream that can be replaced while
 * writers run. A first configuration or a reopen changes the handle under the writer lock; a write
 * copies it under the reader lock and prints after letting the lock go. Standard output stands for
 * "no file configured yet", so comparing the handle with stdout decides whether a path is still to
 * be opened.
 */
#include "foundation/audit_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/named_exception.h"

namespace {

// The index is the event type, so the order is tied to the numbers callers pass, and the text is
// what the event list is searched for.
const char* const kAuditEventNames[] = {
    "FLUSH", "TRUNCATE", "SETATTR",  "CLOSE_WRITE", "CREATE",   "MKDIR",   "MKNOD",    "SYMLINK",
    "RMDIR", "UNLINK",   "HARDLINK", "RENAME",      "SETXATTR", "RMXATTR", "MODINODE", "MODS3",
};

std::shared_ptr<FILE> StdoutHandle() {
  return std::shared_ptr<FILE>(stdout, LogAuditInfo::FileCloser);
}

}  // namespace

LogAuditInfo::LogAuditInfo() : file(StdoutHandle()) {}

void LogAuditInfo::Init(const std::string& new_events, const std::string& new_path) {
  file = StdoutHandle();
  if (!new_path.empty()) {
    FILE* f = DoOpen(new_path);
    if (f == nullptr) throw InvalidConfigException("Failed to open " + new_path);
    file = std::shared_ptr<FILE>(f, FileCloser);
  }
  // DoOpen has already done this for an opened file; here it matters for standard output.
  setvbuf(file.get(), nullptr, _IOLBF, 0);
  path = new_path;
  events = new_events;
}

FILE* LogAuditInfo::DoOpen(const std::string& path) {
  if (path.empty()) return nullptr;
  // A read lock needs a descriptor open for reading, so plain "a" would not do.
  FILE* f = fopen(path.c_str(), "a+");
  if (f == nullptr) {
    const int err = errno;
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to open {} err={}", path, strerror(err));
    return nullptr;
  }
  AddFileReadLock(f, F_RDLCK);
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

void LogAuditInfo::AddFileReadLock(FILE* file, int type) {
  struct flock lock {};
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, also as it grows
  if (fcntl(fileno(file), F_SETLK, &lock) != 0) {
    const int err = errno;
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to set read lock err={}", strerror(err));
  }
}

void LogAuditInfo::FileCloser(FILE* file) {
  if (file == nullptr || file == stdout) return;
  // Buffered text has to reach the file before the lock is given up.
  fflush(file);
  AddFileReadLock(file, F_UNLCK);
  fclose(file);
}

const char* AuditLog::AuditEventName(int type) {
  if (type < 0 || type >= static_cast<int>(std::size(kAuditEventNames))) return "UNKNOWN TYPE";
  return kAuditEventNames[type];
}

void AuditLog::UpdateLogAuditVec(std::string events, const std::string& path) {
  WriterLock lock(audit_lock_);
  if (audit_info_.file.get() == stdout) {
    audit_info_.Init(events, path);
  } else {
    audit_info_.events = std::move(events);
  }
}

void AuditLog::ReOpenAuditLog() {
  ReaderLock shared(audit_lock_);
  const std::string path = audit_info_.path;
  FILE* f = LogAuditInfo::DoOpen(path);
  // The shared lock must go before the writer lock is taken below, or this thread would wait for
  // itself.
  shared.Unlock();
  if (f == nullptr) return;
  std::shared_ptr<FILE> fresh(f, LogAuditInfo::FileCloser);
  WriterLock lock(audit_lock_);
  // The old handle goes to `fresh` and is closed when it leaves this scope,
  // or later by the last writer still holding it.
  audit_info_.file.swap(fresh);
  NIMB_LOG(LogTopic::general, kLogInfo, "Reopen audit log file {}", path);
}

void AuditLog::WriteAuditLine(int type, const char* text) {
  std::shared_ptr<FILE> file;
  unsigned node_id = 0;
  const char* name = AuditEventName(type);
  {
    ReaderLock lock(audit_lock_);
    if (audit_info_.events.find(name) == std::string::npos) return;
    file = audit_info_.file;
    node_id = audit_info_.node_id;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char when[32];
  Logger::TimeToBufWithYear(static_cast<unsigned long>(now.tv_sec), when, sizeof(when));
  // The copied handle keeps the stream open even if a reopen swaps it meanwhile, and a single
  // fprintf keeps the line whole among threads, since stdio locks the stream for the call.
  fprintf(file.get(), "[mds_id:%u] [%s.%09ld] event=%s,     %s\n", node_id, when,
          static_cast<long>(now.tv_nsec), name, text);
}

void AuditLog::GetLogAuditInfo(LogAuditInfo* out) {
  ReaderLock lock(audit_lock_);
  out->events = audit_info_.events;
  out->path = audit_info_.path;
  out->file = audit_info_.file;
}
