// GrpcLogFile: the file that receives the gRPC library's own log records,
// one line per record ("<file>:<line> <severity>: <kernel tid>: <message>").
// The file is opened for appending on the first record and stays open for
// the life of the object; when it cannot be opened every record becomes a
// WARN line in the process log instead. Lines of concurrent records never
// interleave.
//
// SetGrpcLog() routes every gRPC record (all severities) to the process-wide
// instance through CustomLogFunction; that instance writes
// "/var/log/grpc_default.log" unless SetGrpcLogPath named another file before
// the first record.
#pragma once

#include <grpc/support/log.h>

#include <cstdio>
#include <string>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

namespace etcd {

inline constexpr const char* kGrpcLogPath = "/var/log/grpc_default.log";

class GrpcLogFile {
 public:
  explicit GrpcLogFile(std::string path) : path_(std::move(path)) {}
  ~GrpcLogFile();
  GrpcLogFile(const GrpcLogFile&) = delete;
  GrpcLogFile& operator=(const GrpcLogFile&) = delete;

  // Appends the record's line and flushes, logged by the calling thread.
  void Write(const gpr_log_func_args& record);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  Mutex mutex_;
  bool opened_ NIMB_GUARDED_BY(mutex_) = false;  // the one open attempt was made
  FILE* file_ NIMB_GUARDED_BY(mutex_) = nullptr;
};

// Sets gRPC's log verbosity to DEBUG and installs CustomLogFunction.
void SetGrpcLog();
// gRPC's log function: writes the record to the process-wide GrpcLogFile.
void CustomLogFunction(gpr_log_func_args* args);
// Names the file of the process-wide instance; effective only before the
// first record reaches it.
void SetGrpcLogPath(const std::string& path);

}  // namespace etcd
