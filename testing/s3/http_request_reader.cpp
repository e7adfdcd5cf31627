/*
 * Parses requests from a socket through one buffer, pending_, which holds bytes received but not
 * yet consumed. For each request ReadHead must come first and ReadBody next with the same head;
 * leaving out the body would make the next ReadHead parse body bytes as a request. After a false
 * return the position in the stream is unknown, so the connection cannot serve further requests.
 */
#include "testing/s3/http_request_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// 2^34 bytes, which is 16 GiB.
constexpr unsigned long long kMaxBodyBytes = 1ULL << 34;

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

bool SendAllBytes(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take just part of the data, so the loop moves on by what was taken.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool HttpRequestReader::ReadHead(Head* head) {
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the CRLF of the last line and drops the empty one. For "GET / HTTP/1.1\r\nHost:
      // a\r\n\r\n", end is 23: the text gets 25 bytes and 27 leave the buffer. As each line kept
      // ends in CRLF, the searches below find one.
      head->text = pending_.substr(0, end + 2);
      pending_.erase(0, end + 4);
      break;
    }
    if (pending_.size() > kMaxHeaderBytes || !Fill()) return false;
  }
  size_t line_end = head->text.find("\r\n");
  head->line = head->text.substr(0, line_end);
  head->headers.clear();
  size_t pos = line_end + 2;
  while (pos < head->text.size()) {
    size_t end = head->text.find("\r\n", pos);
    std::string h = head->text.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    head->headers[LowerAscii(h.substr(0, colon))] = TrimSpace(h.substr(colon + 1));
  }
  return true;
}

bool HttpRequestReader::ReadBody(const Head& head, std::string* body) {
  auto header = [&](const char* name) {
    auto it = head.headers.find(name);
    return it == head.headers.end() ? std::string() : it->second;
  };
  if (LowerAscii(header("expect")) == "100-continue") {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // The client may hold its body back until it sees this, so reading first could leave both
    // sides waiting.
    if (!SendAllBytes(fd_, kContinue, sizeof(kContinue) - 1)) return false;
  }
  // Tested before Content-Length, so chunked coding wins when a request has both.
  if (LowerAscii(header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::string size_line;
      if (!ReadLine(&size_line)) return false;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      size_t n = strtoull(size_line.c_str(), nullptr, 16);
      if (n == 0) {
        std::string trailer;
        // Trailer lines are consumed up to the empty line, so that the next request starts at the
        // front of the buffer.
        do {
          if (!ReadLine(&trailer)) return false;
        } while (!trailer.empty());
        return true;
      }
      std::string crlf;
      if (body->size() + n > kMaxBodyBytes || !ReadExact(n, body) || !ReadExact(2, &crlf)) {
        return false;
      }
    }
  }
  if (head.headers.count("content-length") == 0) return true;
  const std::string text = header("content-length");
  char* end = nullptr;
  unsigned long long n = strtoull(text.c_str(), &end, 10);
  // strtoull alone is too lenient: it accepts "-1" and wraps it, and stops quietly at the x of
  // "12x". A number too large for the type comes back as its maximum and fails the limit.
  if (text.empty() || *end != '\0' || text[0] == '-' || n > kMaxBodyBytes) return false;
  body->reserve(body->size() + n);
  return ReadExact(n, body);
}

bool HttpRequestReader::ReadExact(size_t n, std::string* out) {
  // Buffered bytes go first. The rest is received straight into *out and never beyond n, so
  // nothing of a following request is swallowed.
  size_t take = std::min(n, pending_.size());
  out->append(pending_, 0, take);
  pending_.erase(0, take);
  n -= take;
  if (n == 0) return true;
  size_t at = out->size();
  // Grown before the data arrives: if the connection fails, *out ends in zero bytes and must be
  // discarded.
  out->resize(at + n);
  while (n > 0) {
    ssize_t r = recv(fd_, out->data() + at, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool HttpRequestReader::ReadLine(std::string* line) {
  for (;;) {
    size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return true;
    }
    if (pending_.size() > kMaxHeaderBytes || !Fill()) return false;
  }
}

// Waits for one successful receive and appends it, whatever its size. A line end split between two
// receives is found because callers search the buffer again from its start.
bool HttpRequestReader::Fill() {
  char buf[65536];
  for (;;) {
    ssize_t r = recv(fd_, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    pending_.append(buf, static_cast<size_t>(r));
    return true;
  }
}
