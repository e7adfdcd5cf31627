/*
 * Collapses runs of slashes in place and records where each kept slash lands, so back() and
 * dirname() can cut without searching.
 */
#include "foundation/path.h"

Path::Path(std::string text) : path_(std::move(text)) {
  size_t out = 0;
  size_t in = 0;
  while (in < path_.size()) {
    char c = path_[in++];
    path_[out] = c;
    if (c == '/') {
      seps_.push_back(out);
      while (in < path_.size() && path_[in] == '/') ++in;
    }
    ++out;
  }
  path_.resize(out);
  // Only one trailing slash can remain; its index goes too, so "/" ends empty with no separators.
  if (!path_.empty() && path_.back() == '/') {
    path_.pop_back();
    seps_.pop_back();
  }
}

std::string Path::back() const {
  if (seps_.empty()) return path_;
  return path_.substr(seps_.back() + 1);
}

Path Path::dirname() const {
  if (seps_.empty()) return Path();
  return Path(path_.substr(0, seps_.back()));
}
