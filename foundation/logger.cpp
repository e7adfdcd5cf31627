#include "foundation/logger.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/named_exception.h"
#include "foundation/pthread.h"
#include "foundation/string_tk.h"

const char* const LogLevelStr[6] = {"FATAL", "ERR", "WARN", "INFO", "DBG", "CTX"};

const std::array<std::pair<const char*, LogTopic>, 20> Logger::LogTopics = {{
    {"general", LogTopic::general},
    {"states", LogTopic::states},
    {"mirroring", LogTopic::mirroring},
    {"workqueues", LogTopic::workqueues},
    {"pool", LogTopic::pool},
    {"capacity", LogTopic::capacity},
    {"communication", LogTopic::communication},
    {"sessions", LogTopic::sessions},
    {"event-logger", LogTopic::event_logger},
    {"kv", LogTopic::kv},
    {"standby", LogTopic::standby},
    {"s3", LogTopic::s3},
    {"quota", LogTopic::quota},
    {"database", LogTopic::database},
    {"qos", LogTopic::qos},
    {"etcd", LogTopic::etcd},
    {"migrate", LogTopic::migrate},
    {"disk", LogTopic::disk},
    {"recycle", LogTopic::recycle},
    {"unknown", LogTopic::unknown},
}};

std::unique_ptr<Logger> Logger::logger_;

namespace {

void FormatLocalTime(unsigned long seconds, const char* format, char* buf, unsigned long size) {
  if (size == 0) return;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm_local {};
  if (localtime_r(&t, &tm_local) == nullptr) {
    buf[0] = '\0';
    return;
  }
  const size_t n = strftime(buf, size, format, &tm_local);
  buf[n] = '\0';  // strftime gives 0 when the text does not fit
}

// The "%b%d %X" local-time text of the last second a line was written in,
// per thread: lines of the same second reuse it.
struct LineTimeText {
  long seconds = -1;
  char text[32] = "";
};

const char* LineTime(long seconds) {
  thread_local LineTimeText cached;
  if (cached.seconds != seconds) {
    FormatLocalTime(static_cast<unsigned long>(seconds), "%b%d %X", cached.text,
                    sizeof(cached.text));
    cached.seconds = seconds;
  }
  return cached.text;
}

void Append(fmt::memory_buffer& out, const char* text) {
  out.append(text, text + std::strlen(text));
}

// Writes the control characters of the message that ends `text` (from
// `start` on) in their visible form, so that every line stays one line and
// a text from outside cannot steer the terminal the log is read on.
void EscapeMessage(fmt::memory_buffer& text, size_t start) {
  const std::string_view message(text.data() + start, text.size() - start);
  const size_t first = StringTk::FindControlChar(message);
  if (first == std::string_view::npos) return;
  // The walk of the text from a character on does not look back, so only
  // what follows the first control character is escaped and copied back.
  const std::string escaped = StringTk::EscapeControlChars(message.substr(first));
  text.resize(start + first);
  text.append(escaped.data(), escaped.data() + escaped.size());
}

const char* LevelName(int level) {
  return (level >= 0 && level <= kLogCtx) ? LogLevelStr[level] : "";
}

}  // namespace

Logger::Logger(int level, const std::string& path) {
  for (auto& threshold : thresholds_) threshold.store(level, std::memory_order_relaxed);

  out_ = stdout;

  if (!path.empty()) {
    out_ = fopen(path.c_str(), "a+");
    if (out_ == nullptr) {
      out_ = stdout;
      throw InvalidConfigException("Failed to open " + path);
    }
  }
  setvbuf(out_, nullptr, _IOLBF, BUFSIZ);
}

Logger::~Logger() {
  if (out_ != stdout) {
    fclose(out_);
  } else {
    fflush(out_);
  }
}

void Logger::SetLogLevelAll(int level) {
  for (auto& threshold : thresholds_) threshold.store(level, std::memory_order_relaxed);
}

const char* Logger::CurrentThreadName() { return PThread::GetCurrentThreadName(); }

void Logger::WriteLine(int level, const char* thread_name, const char* function, int line,
                       const char* message) {
  ReaderLock hold(line_lock_);
  WriteLineUnlocked(level, thread_name, function, line, message);
}

void Logger::WriteFormattedLine(int level, const char* thread_name, const char* function, int line,
                                fmt::string_view format, fmt::format_args args) {
  ReaderLock hold(line_lock_);
  fmt::memory_buffer text;
  AppendLinePrefix(text, level, thread_name, function, line);
  const size_t start = text.size();
  fmt::vformat_to(fmt::appender(text), format, args);
  // The message ends at its first NUL, as the C-string form does.
  const char* nul =
      static_cast<const char*>(std::memchr(text.data() + start, '\0', text.size() - start));
  if (nul != nullptr) text.resize(static_cast<size_t>(nul - text.data()));
  EscapeMessage(text, start);
  PutLine(text);
}

void Logger::WriteLineUnlocked(int level, const char* thread_name, const char* function, int line,
                               const char* message) {
  fmt::memory_buffer text;
  AppendLinePrefix(text, level, thread_name, function, line);
  const size_t start = text.size();
  Append(text, message);
  EscapeMessage(text, start);
  PutLine(text);
}

void Logger::AppendLinePrefix(fmt::memory_buffer& text, int level, const char* thread_name,
                              const char* function, int line) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // The whole line ("[LEVEL] [<time>.<ns, 9 digits> <thread> <function>:<line>]
  // <message>") is built first and handed to the stream in one call, which
  // writes it out at its newline (the stream is line-buffered). The prefix
  // is measured first and copied into place piece by piece.
  const char* level_name = LevelName(level);
  const char* time_text = LineTime(now.tv_sec);
  const fmt::format_int line_text(line < 0 ? 0 : line);
  const size_t level_len = std::strlen(level_name);
  const size_t time_len = std::strlen(time_text);
  const size_t thread_len = std::strlen(thread_name);
  const size_t function_len = std::strlen(function);
  const size_t total = 1 + level_len + 3 + time_len + 10 + 1 + thread_len + 1 + function_len + 1 +
                       line_text.size() + 2;
  const size_t start = text.size();
  text.resize(start + total);
  char* at = text.data() + start;
  auto put = [&at](const char* piece, size_t len) {
    std::memcpy(at, piece, len);
    at += len;
  };
  put("[", 1);
  put(level_name, level_len);
  put("] [", 3);
  put(time_text, time_len);
  *at++ = '.';
  long rest = now.tv_nsec;
  for (int i = 9; i > 0; --i, rest /= 10) at[i - 1] = static_cast<char>('0' + rest % 10);
  at += 9;
  put(" ", 1);
  put(thread_name, thread_len);
  put(" ", 1);
  put(function, function_len);
  put(":", 1);
  put(line_text.data(), line_text.size());
  put("] ", 2);
}

void Logger::PutLine(fmt::memory_buffer& text) {
  text.push_back('\n');
  fwrite(text.data(), 1, text.size(), out_);
}

void Logger::LogBacktrace(int count, char** frames) {
  if (frames != nullptr) {
    WriteBacktrace(count, frames);
  } else if (GetLogLevel(LogTopic::general) >= kLogErr) {
    WriteLine(kLogErr, CurrentThreadName(), "", -1, "Note: No symbols for backtrace available");
  }
}

void Logger::WriteBacktrace(int count, char** frames) {
  const char* thread_name = CurrentThreadName();
  ReaderLock hold(line_lock_);
  WriteLineUnlocked(kLogErr, thread_name, "", 0, "Backtrace:");

  size_t demangle_len = 512;
  char* demangle_buf = static_cast<char*>(malloc(demangle_len));

  for (int i = 0; i < count; ++i) {
    char* frame = frames[i];
    if (frame == nullptr) continue;
    // 'module(symbol+offset) [address]': find the "(", the "+" after it and
    // the ")" after that.
    char* open = nullptr;
    char* plus = nullptr;
    char* close = nullptr;
    for (char* p = frame; *p != '\0'; ++p) {
      if (*p == '(') {
        open = p;
        plus = nullptr;
      } else if (*p == '+' && open != nullptr) {
        plus = p;
      } else if (*p == ')' && plus != nullptr) {
        close = p;
        break;
      }
    }
    if (close == nullptr) {
      fprintf(out_, "%s\n", frame);
      continue;
    }
    *open = '\0';
    *plus = '\0';
    *close = '\0';
    const char* symbol = open + 1;
    const char* offset = plus + 1;
    int status = -1;
    char* demangled = nullptr;
    if (demangle_buf != nullptr) {
      demangled = abi::__cxa_demangle(symbol, demangle_buf, &demangle_len, &status);
      if (demangled != nullptr) demangle_buf = demangled;  // it may have grown
    }
    if (status == 0 && demangled != nullptr) {
      fprintf(out_, "%s:%s+%s\n", frame, demangled, offset);
    } else {
      fprintf(out_, "%s:%s()+%s\n", frame, symbol, offset);
    }
  }
  free(demangle_buf);
}

void Logger::TimeToBuf(unsigned long seconds, char* buf, unsigned long size) {
  FormatLocalTime(seconds, "%b%d %X", buf, size);
}

void Logger::TimeToBufWithYear(unsigned long seconds, char* buf, unsigned long size) {
  FormatLocalTime(seconds, "%F %X", buf, size);
}
