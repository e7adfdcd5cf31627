// LogCapture: installs a process logger that writes to a fresh temporary
// file for the length of a test, and reads the written lines back. Only one
// may exist at a time (there is one process logger); the destructor removes
// the logger and the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The parts of one log line
// '[LEVEL] [MonDD HH:MM:SS.NNNNNNNNN thread function:line] message'.
struct LogLine {
  std::string level;
  std::string time;         // 'MonDD HH:MM:SS'
  std::string nanoseconds;  // nine digits
  std::string thread;
  std::string function;
  std::string line;
  std::string message;

  // Empty when the text does not have the shape of a log line.
  static std::optional<LogLine> Parse(const std::string& text);
};

class LogCapture {
 public:
  explicit LogCapture(int level);
  ~LogCapture();

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& path() const { return path_; }
  // Everything written so far.
  std::string Contents() const;
  std::vector<std::string> Lines() const;
  // The lines that contain `text`.
  std::vector<std::string> LinesWith(const std::string& text) const;
  // The messages of the log lines (other lines are skipped).
  std::vector<std::string> Messages() const;

 private:
  std::string path_;
};
