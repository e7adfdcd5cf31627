// HttpRequestReader: reads HTTP/1.1 requests off one accepted connection for
// the test servers of this folder (the S3 stub, the raw answerer): a head up
// to its empty line, then a body of its Content-Length or in chunked coding,
// answering "Expect: 100-continue" before the body is read. Bytes read past
// one request stay for the next one on the connection. The reader borrows the
// socket; its owner closes it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// Writes all `n` bytes (no SIGPIPE); false when the connection fails.
bool SendAllBytes(int fd, const char* data, size_t n);

// ASCII lower case.
std::string LowerAscii(std::string s);

class HttpRequestReader {
 public:
  struct Head {
    std::string text;  // request line and header lines, each with its CRLF; no empty line
    std::string line;  // the request line
    std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  };

  explicit HttpRequestReader(int fd) : fd_(fd) {}

  // Reads up to the empty line after the headers; false at the end of the
  // connection or when the head passes 64 KiB.
  bool ReadHead(Head* head);
  // Reads the body that `head` announces (nothing when it announces none);
  // false when the connection ends first or the framing is bad.
  bool ReadBody(const Head& head, std::string* body);

 private:
  bool ReadExact(size_t n, std::string* out);
  bool ReadLine(std::string* line);
  bool Fill();

  int fd_;
  std::string pending_;
};
