// The audit half of the process logger: one line per file-system event of a
// configured set, with the id of the metadata node that handled it, a dated
// time stamp and the caller's text, appended to its own file. It has its own
// state (LogAuditInfo) and its own reader-writer lock, separate from the
// diagnostic log's line lock, and can be configured and reopened while the
// process runs. While the audit file is open the process holds a whole-file
// read lock (fcntl F_SETLK) on it.
//
// Logger derives from AuditLog, so the operations are the logger's. The file
// is held through a shared handle: a writer copies the handle under the lock
// and writes outside it, so a reopen never closes a file under a writer; the
// handle's deleter flushes, unlocks and closes the file when its last holder
// lets go. Standard output is never closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

// The audit state.
class LogAuditInfo {
 public:
  // Empty event list and path, node id 0, the file is standard output.
  LogAuditInfo();

  // Opens `path` (when not empty) and stores both texts. Throws
  // InvalidConfigException "Failed to open <path>" when the file cannot be
  // opened; the event list and the path then stay as they were and the file
  // is standard output.
  void Init(const std::string& events, const std::string& path);

  // Opens `path` for reading and appending (created when missing), takes the
  // whole-file read lock and makes it line-buffered. Null for an empty path
  // or when the open fails (logged).
  static FILE* DoOpen(const std::string& path);
  // Sets a whole-file record lock of `type` (F_RDLCK or F_UNLCK) without
  // waiting; a failure is logged and otherwise ignored.
  static void AddFileReadLock(FILE* file, int type);
  // Deleter of the shared handle: flushes, unlocks and closes a file other
  // than standard output.
  static void FileCloser(FILE* file);

  // Names the events to record; an event is selected when its name is a
  // substring of this text.
  std::string events;
  std::string path;
  uint16_t node_id = 0;  // printed as "mds_id"
  std::shared_ptr<FILE> file;
};

class AuditLog {
 public:
  AuditLog() = default;
  ~AuditLog() = default;

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Sets the event list. While the audit file is still standard output this
  // is the first configuration: the file at `path` is opened as well (see
  // LogAuditInfo::Init, which may throw). Later calls change only the list.
  void UpdateLogAuditVec(std::string events, const std::string& path);
  // Opens the stored path anew and switches to the new file; the old one is
  // closed once no writer holds it. Without a path, or when the open fails,
  // the current file stays in use.
  void ReOpenAuditLog();
  // Appends the audit line of event `type` with `text` when the event is
  // selected.
  void WriteAuditLine(int type, const char* text);
  // Copies the event list, the path and the file handle into `out`; its node
  // id is not touched.
  void GetLogAuditInfo(LogAuditInfo* out);
  // The node id printed in every line; set before lines are written, so it
  // is stored without the lock.
  void SetLogAuditNodeID(unsigned short id) NIMB_NO_THREAD_SAFETY_ANALYSIS {
    audit_info_.node_id = id;
  }

  // The event name of `type`, "UNKNOWN TYPE" outside 0 to 15.
  static const char* AuditEventName(int type);

 private:
  SharedMutex audit_lock_;
  LogAuditInfo audit_info_ NIMB_GUARDED_BY(audit_lock_);
};
