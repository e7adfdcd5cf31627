/*
 * Puts a file-backed logger into the process-wide Logger::logger_ for the lifetime of one object
 * and turns what was logged back into text, lines and fields. The constructor refuses to run while
 * a logger is installed. The readers all go through Contents(), which opens the file anew, so a
 * call sees what has reached the file by then; Lines() splits that text, and LinesWith() and
 * Messages() filter the lines. LogLine::Parse() needs no capture and works on one line of text.
 */
#include "testing/log_capture.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/logger.h"

LogCapture::LogCapture(int level) {
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nimb-log-XXXXXX";
  // mkstemp writes the chosen name over the six X in place, so `pattern` is the real path
  // afterwards. The logger is given that path, not the descriptor.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
  close(fd);
  path_ = pattern;
  Logger::logger_ = std::make_unique<Logger>(level, path_);
}

LogCapture::~LogCapture() {
  // The logger goes before its file, and the emptied slot lets a later LogCapture be constructed.
  Logger::logger_.reset();
  unlink(path_.c_str());
}

std::string LogCapture::Contents() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Contents());
  // A newline at the end of the file yields no extra empty line, but blank lines in between are
  // kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::LinesWith(const std::string& text) const {
  std::vector<std::string> lines;
  for (auto& line : Lines()) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (auto& line : Lines()) {
    if (auto parsed = LogLine::Parse(line)) messages.push_back(parsed->message);
  }
  return messages;
}

std::optional<LogLine> LogLine::Parse(const std::string& text) {
  auto all_of = [&](size_t pos, size_t len, int (*pred)(int)) {
    // Text that ends too early fails here instead of being read past its end.
    if (pos + len > text.size()) return false;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!pred(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  LogLine parsed;
  if (text.empty() || text[0] != '[') return std::nullopt;
  const size_t level_end = text.find("] [");
  if (level_end == std::string::npos) return std::nullopt;
  parsed.level = text.substr(1, level_end - 1);
  // 'MonDD HH:MM:SS'
  const size_t t = level_end + 3;
  // The order of these tests matters: compare() throws when its position lies beyond the end, and
  // the test before each one proves that the text reaches that far.
  if (!all_of(t, 1, isupper) || !all_of(t + 1, 2, islower) || !all_of(t + 3, 2, isdigit) ||
      text.compare(t + 5, 1, " ") != 0 || !all_of(t + 6, 2, isdigit) ||
      text.compare(t + 8, 1, ":") != 0 || !all_of(t + 9, 2, isdigit) ||
      text.compare(t + 11, 1, ":") != 0 || !all_of(t + 12, 2, isdigit) ||
      text.compare(t + 14, 1, ".") != 0 || !all_of(t + 15, 9, isdigit) ||
      text.compare(t + 24, 1, " ") != 0) {
    return std::nullopt;
  }
  parsed.time = text.substr(t, 14);
  parsed.nanoseconds = text.substr(t + 15, 9);
  const size_t head = t + 25;
  const size_t head_end = text.find("] ", head);
  if (head_end == std::string::npos) return std::nullopt;
  const std::string rest = text.substr(head, head_end - head);
  // Searching from the right lets thread names hold blanks and function names hold colons: "worker
  // 1 Foo::Bar:12" gives thread "worker 1", function "Foo::Bar" and line "12".
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const size_t blank = rest.rfind(' ', colon);
  if (blank == std::string::npos) return std::nullopt;
  parsed.thread = rest.substr(0, blank);
  parsed.function = rest.substr(blank + 1, colon - blank - 1);
  parsed.line = rest.substr(colon + 1);
  // all_of() indexes `text`, not `rest`, hence the added `head`. It accepts a length of zero, so
  // an empty number needs its own test.
  if (parsed.line.empty() || !all_of(head + colon + 1, parsed.line.size(), isdigit)) {
    return std::nullopt;
  }
  parsed.message = text.substr(head_end + 2);
  return parsed;
}
