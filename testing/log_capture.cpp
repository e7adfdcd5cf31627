#include "testing/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/logger.h"

LogCapture::LogCapture(int level) {
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/nimb-log-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
  close(fd);
  path_ = pattern;
  Logger::logger_ = std::make_unique<Logger>(level, path_);
}

LogCapture::~LogCapture() {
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
