// SilentListener: a loopback TCP port that accepts every connection and
// never sends a byte, standing in for a server that hangs. What a client
// sends is read and dropped, so its writes do not stall on a full socket
// buffer. The listener owns its sockets and its thread; Close() (or the
// destructor) closes every accepted connection and the port.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SilentListener {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Throws std::runtime_error
  // when the port cannot be had.
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Closes the accepted connections and the port; the peers see their
  // connections end. Idempotent.
  void Close();

 private:
  void Serve();

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Serve()
  std::atomic<int> accepted_{0};
  std::mutex mutex_;  // orders Close() with itself
  bool closed_ = false;
  std::thread thread_;
};
