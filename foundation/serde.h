// serde: the key=value text form of a string map, shared by the
// configuration file, the command-line arguments and the values that the
// cluster-state stores keep in etcd. One entry per line: the key runs up to
// the first "=", the value is everything after it. Lines starting with "#"
// and empty lines are skipped; a line without "=" is a key with an empty
// value. Whitespace is exactly space, tab, carriage return and line feed.
// The readers add to the caller's map and never clear it; nothing here keeps
// state.
#pragma once

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace serde {

inline constexpr char kWhitespace[] = " \t\r\n";

namespace detail {

// The view without the whitespace set at either end.
inline std::string_view TrimView(std::string_view v) {
  size_t last = v.find_last_not_of(kWhitespace);
  if (last == std::string_view::npos) return {};
  v = v.substr(0, last + 1);
  return v.substr(v.find_first_not_of(kWhitespace));
}

// Splits one line at its first "=" and stores the pair, replacing an
// earlier value of the key.
inline void Put(std::string_view text, std::map<std::string, std::string>& kv, bool untrimmed) {
  std::string_view key = text, value;
  size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  if (!untrimmed) {
    key = TrimView(key);
    value = TrimView(value);
  }
  kv.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace detail

// Trims the whitespace set off both ends of the text in place and returns a
// copy of the result.
inline std::string Trim(std::string& s) {
  s = std::string(detail::TrimView(s));
  return s;
}

// Splits one text at its first "=" into the map; the last text given for a
// key wins. With `untrimmed` true (command-line arguments) key and value are
// kept exactly as written.
inline void FromStr(std::string s, std::map<std::string, std::string>& kv, bool untrimmed) {
  detail::Put(s, kv, untrimmed);
}

// Reads a key=value file; each line is trimmed first, so blank lines,
// indented comments and carriage returns before the line feed are skipped.
// Returns false only when the file cannot be opened.
inline bool FromFile(char const* path, std::map<std::string, std::string>& kv) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view const trimmed = detail::TrimView(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    detail::Put(trimmed, kv, false);
  }
  return true;
}

// Reads exactly `len` bytes of a buffer. Unlike FromFile, the comment and
// empty-line test is made on the line as read, before trimming.
inline void FromBuf(char const* buf, int len, std::map<std::string, std::string>& kv) {
  if (len < 0) throw std::length_error("serde::FromBuf: negative length");
  if (buf == nullptr && len > 0) {
    throw std::logic_error("serde::FromBuf: null buffer");
  }
  std::string_view const text(buf, static_cast<size_t>(len));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos && text[pos] != '#') {
      detail::Put(text.substr(pos, end - pos), kv, false);
    }
    pos = end + 1;
  }
}

// Writes the map in key order, one line per entry, each ending in a line
// feed. An entry whose key is empty or begins with "#" is written as the key
// alone.
inline std::string ToStr(std::map<std::string, std::string>& kv) {
  std::string out;
  for (auto const& [key, value] : kv) {
    out += key;
    if (!key.empty() && key[0] != '#') {
      out.push_back('=');
      out += value;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace serde
