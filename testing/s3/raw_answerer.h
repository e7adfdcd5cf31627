// RawAnswerer: a loopback HTTP server that answers each request with bytes
// the test gives, verbatim, for tests of what a client makes of answers that
// well-formed servers never send: a head cut short, a NUL in a header, a
// status or range that is not what was asked, a body of the wrong length.
//
// Requests are read as HTTP/1.1 (HttpRequestReader: a head up to the empty
// line, then a body of its Content-Length or in chunked coding, with
// "Expect: 100-continue" answered before the body); each one that has been
// read whole takes the next queued answer. A request that finds no answer
// queued has its connection closed without a byte. The connection is closed
// after an answer unless the answer asks to keep it, and is then read for
// the next request.
//
// The answerer owns its listening socket, its connections and its threads
// (one accepting, one per connection); the state they share is held jointly
// by them. The destructor closes every connection and joins every thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/s3/s3_test_endpoint.h"

class RawAnswerer {
 public:
  struct Answer {
    std::string bytes;  // written to the connection as they stand
    bool close = true;  // close the connection after writing; false keeps it for the next request
  };

  // Listens on 127.0.0.1, a free port; throws std::runtime_error if it cannot.
  RawAnswerer();
  ~RawAnswerer();
  RawAnswerer(const RawAnswerer&) = delete;
  RawAnswerer& operator=(const RawAnswerer&) = delete;

  // Queued answers go, first in first out, to requests in the order they
  // arrive (on any connection).
  void Push(Answer answer);

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string endpoint() const;
  // The endpoint with made-up credentials (never checked), for S3 clients.
  S3TestEndpoint s3_endpoint() const;
  // Connections accepted so far.
  int connections() const;
  // Each request's head (request line and header lines, each with its CRLF,
  // without the empty line) in the order the heads arrived.
  std::vector<std::string> requests() const;
  // Answers queued and not yet taken.
  size_t pending() const;

 private:
  struct State;
  static void Accept(const std::shared_ptr<State>& state);
  static void Serve(const std::shared_ptr<State>& state, int fd);

  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread acceptor_;
};
