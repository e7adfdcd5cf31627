// LogCapture: installs a process logger that writes to a fresh temporary
// file for the length of a test, and reads the written lines back. Only one
// may exist at a time (there is one process logger); the destructor removes
// the logger and the file.
#pragma once

#include <string>
#include <vector>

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

 private:
  std::string path_;
};
