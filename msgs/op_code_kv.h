// OpCodeKV: the catalogue of message type numbers and their names, used only
// to name types in log lines. The one instance is built on the first lookup
// (thread-safe local static) and read without locks afterwards.
#pragma once

#include <map>
#include <string>

class OpCodeKV {
 public:
  OpCodeKV();
  ~OpCodeKV();

  // The catalogue name of a type number, or its signed decimal text when the
  // catalogue does not name it; never empty.
  static std::string toStr(int type);

 private:
  std::map<int, std::string> names_;
};
