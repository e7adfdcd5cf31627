// Path: a slash-separated path text, normalised once on construction (no
// two "/" in a row, no "/" at the end, a leading "/" kept), that answers its
// last component and its directory part. "." and ".." are ordinary
// components. A plain value owned by its user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Path {
 public:
  Path() = default;
  explicit Path(std::string text);

  // The normalised text.
  std::string const& str() const { return path_; }
  // The last component; the whole text when there is no separator.
  std::string back() const;
  // Everything before the last separator; the empty path when there is none
  // ("/a" gives the empty path, not "/").
  Path dirname() const;

 private:
  std::string path_;
  std::vector<uint64_t> seps_;  // index of each "/" in path_, ascending
};
