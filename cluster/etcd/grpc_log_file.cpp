/*
 * Routes gRPC's log records into one appended file: SetGrpcLog installs CustomLogFunction, which
 * hands each record to a process-wide GrpcLogFile that opens its file at the first write.
 */
#include "cluster/etcd/grpc_log_file.h"

#include <unistd.h>

#include <memory>

#include "foundation/logger.h"
#include "foundation/thread_annotations.h"

namespace etcd {

namespace {

Mutex g_default_mutex;
std::string g_default_path NIMB_GUARDED_BY(g_default_mutex) = kGrpcLogPath;

GrpcLogFile& DefaultFile() {
  // Built on the first record and never destroyed: gRPC may log from its
  // own threads until the very end of the process.
  static GrpcLogFile* file = [] {
    MutexLock lock(g_default_mutex);
    // The default path is read only here, so SetGrpcLogPath has an effect only before the first
    // record.
    return new GrpcLogFile(g_default_path);
  }();
  return *file;
}

}  // namespace

GrpcLogFile::~GrpcLogFile() {
  if (file_ != nullptr) fclose(file_);
}

void GrpcLogFile::Write(const gpr_log_func_args& record) {
  MutexLock lock(mutex_);
  if (!opened_) {
    // Set before fopen, so a failed open is not tried again; each later record then ends in the
    // warning below.
    opened_ = true;
    file_ = fopen(path_.c_str(), "ae");
  }
  if (file_ == nullptr) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "CustomLogFunction", "Unable to open log file: {}",
                path_);
    return;
  }
  fmt::print(file_, "{}:{} {}: {}: {}\n", record.file ? record.file : "", record.line,
             static_cast<int>(record.severity), static_cast<long>(gettid()),
             record.message ? record.message : "");
  // Flushed per record, so that lines do not sit in the buffer if the process dies.
  fflush(file_);
}

void SetGrpcLog() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(CustomLogFunction);
}

void CustomLogFunction(gpr_log_func_args* args) {
  if (args != nullptr) DefaultFile().Write(*args);
}

void SetGrpcLogPath(const std::string& path) {
  MutexLock lock(g_default_mutex);
  g_default_path = path;
}

}  // namespace etcd
