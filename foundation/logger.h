// Logger: the single process logger, owned by Logger::logger_ (null until the
// application creates it, reset by the application's destructor). Every
// component writes one text line per event through it: level, local time with
// nanoseconds, the calling thread's name, function, source line and message,
// to standard output or appended to a log file. Each topic has its own level
// threshold. Control characters in a message (newline and tab too) are
// written in their visible form (StringTk::EscapeControlChars), so that a
// line is always one line whatever text it carries; only the frame lines of
// a backtrace block come after its header line.
//
// Call sites use NIMB_LOG, which tests the logger and the topic's threshold
// before anything is formatted:
//   NIMB_LOG(LogTopic::general, kLogErr, "Send failed. err={}", err);
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "foundation/audit_log.h"
#include "foundation/rw_lock.h"
#include "foundation/thread_annotations.h"

// Log topics; the value indexes the threshold table. The numbers 19 to 22
// have slots but no name; unknown (23) has no slot and is never written.
enum class LogTopic : int {
  general = 0,
  states = 1,
  mirroring = 2,
  workqueues = 3,
  pool = 4,
  capacity = 5,
  communication = 6,
  sessions = 7,
  event_logger = 8,
  kv = 9,
  standby = 10,
  s3 = 11,
  quota = 12,
  database = 13,
  qos = 14,
  etcd = 15,
  migrate = 16,
  disk = 17,
  recycle = 18,
  unknown = 23,
};

// Line levels; a smaller level is more severe. A line is written when the
// threshold of its topic is at least its level.
enum LogLevel : int {
  kLogFatal = 0,
  kLogErr = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDbg = 4,
  kLogCtx = 5,
};

// Printed names of the levels 0 to 5.
extern const char* const LogLevelStr[6];

// The audit operations (UpdateLogAuditVec, ReOpenAuditLog, WriteAuditLine,
// GetLogAuditInfo, SetLogAuditNodeID) come from the AuditLog base.
class Logger : public AuditLog {
 public:
  static constexpr size_t kNumTopicSlots = 23;

  // (topic name, topic) pairs of the named topics, for mapping a name to its
  // number.
  static const std::array<std::pair<const char*, LogTopic>, 20> LogTopics;

  // The process logger; null while there is none.
  static std::unique_ptr<Logger> logger_;

  // Every topic's threshold is `level`; `path` empty writes to standard
  // output, else the file is opened for appending (created when missing).
  // Throws InvalidConfigException "Failed to open <path>".
  Logger(int level, const std::string& path);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The topic's threshold; -1 for a topic without a slot.
  int GetLogLevel(LogTopic topic) const {
    const auto t = static_cast<unsigned>(topic);
    if (t >= kNumTopicSlots) return -1;
    return thresholds_[t].load(std::memory_order_relaxed);
  }

  // Sets every topic's threshold (a run-time configuration change).
  void SetLogLevelAll(int level);

  // Writes the line when the topic's threshold is at least the level, named
  // after the calling thread.
  void Log(LogTopic topic, int level, const char* function, int line, const char* message) {
    if (GetLogLevel(topic) < level) return;
    WriteLine(level, CurrentThreadName(), function, line, message);
  }

  // Log() of the formatted message (up to its first NUL, as a C string
  // would end); the message is formatted straight into the line, which is
  // built on the stack (a long one on the heap) rather than in a std::string.
  template <typename... Args>
  void LogFormatted(LogTopic topic, int level, const char* function, int line,
                    fmt::format_string<Args...> format, Args&&... args) {
    if (GetLogLevel(topic) < level) return;
    WriteFormattedLine(level, CurrentThreadName(), function, line, format,
                       fmt::make_format_args(args...));
  }

  // One line under the line lock, without a level test.
  void WriteLine(int level, const char* thread_name, const char* function, int line,
                 const char* message);
  // WriteLine() of a message still to be formatted from `format` and `args`.
  void WriteFormattedLine(int level, const char* thread_name, const char* function, int line,
                          fmt::string_view format, fmt::format_args args);
  // The same line; the caller holds the line lock (shared).
  void WriteLineUnlocked(int level, const char* thread_name, const char* function, int line,
                         const char* message) NIMB_REQUIRES_SHARED(line_lock_);

  // Writes the frames of the standard backtrace functions as a block, or,
  // without frame texts, an ERR note that no symbols are available.
  void LogBacktrace(int count, char** frames);
  // Writes a "Backtrace:" header line and one line per frame, demangled.
  // The frame texts are changed in place.
  void WriteBacktrace(int count, char** frames);

  // Local time of `seconds` as "%b%d %X" / "%F %X" into `buf`, NUL
  // terminated; a text that does not fit leaves an empty string.
  static void TimeToBuf(unsigned long seconds, char* buf, unsigned long size);
  static void TimeToBufWithYear(unsigned long seconds, char* buf, unsigned long size);

  // The name shown for the calling thread ("<Nameless>" when it has none).
  static const char* CurrentThreadName();

 private:
  // Starts `text` with the line's "[LEVEL] [<time> <thread> <function>:<line>] ".
  static void AppendLinePrefix(fmt::memory_buffer& text, int level, const char* thread_name,
                               const char* function, int line);
  // Ends the line and hands it to the stream.
  void PutLine(fmt::memory_buffer& text) NIMB_REQUIRES_SHARED(line_lock_);

  std::array<std::atomic<int>, kNumTopicSlots> thresholds_;
  FILE* out_ = stdout;
  // Reader-preferring; held shared while a line or a backtrace block is
  // written, never exclusively.
  RwLock line_lock_{RwLock::Kind::kPreferReaders};
};

// Writes a line on `topic` at `level` under the given function name; the
// message is formatted only when the line will be written.
#define NIMB_LOG_AS(topic, level, function, ...)                                       \
  do {                                                                                 \
    if (Logger* nimb_logger_ = Logger::logger_.get();                                  \
        nimb_logger_ != nullptr && nimb_logger_->GetLogLevel(topic) >= (level)) {      \
      nimb_logger_->LogFormatted((topic), (level), (function), __LINE__, __VA_ARGS__); \
    }                                                                                  \
  } while (0)

// Writes a line under the calling function's bare name.
#define NIMB_LOG(topic, level, ...) NIMB_LOG_AS(topic, level, __func__, __VA_ARGS__)
