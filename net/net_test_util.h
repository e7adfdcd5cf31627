// Helpers of the transport tests: a test application with a configuration
// built from command-line style arguments, made the calling thread's
// application for the length of a scope, a TCP listener and a connected
// stream on loopback, address parsing and a condition wait.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/pthread.h"
#include "msgs/decode_test_util.h"
#include "net/socket_tk.h"
#include "net/standard_socket.h"
#include "testing/test_app.h"

namespace net_test {

// A test application with settings from command-line style arguments, the
// calling thread's application for its scope.
using ScopedApp = decode_test::ScopedSettings;

// A TCP socket listening on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener() : sock(AF_INET, SOCK_STREAM, 0, {}) {
    IpAddr lo;
    lo.addr[0] = 127;
    lo.addr[3] = 1;
    sock.Bind(lo, 0);
    sock.Listen();
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(sock.GetFD(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  std::unique_ptr<StandardSocket> Accept() {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    return std::unique_ptr<StandardSocket>(
        static_cast<StandardSocket*>(sock.Accept(reinterpret_cast<sockaddr*>(&sa), &len)));
  }

  StandardSocket sock;
  unsigned short port = 0;
};

inline IpAddr Loopback4() {
  IpAddr lo;
  lo.addr[0] = 127;
  lo.addr[3] = 1;
  return lo;
}

// A connected TCP stream over loopback: the client end and the accepted end.
struct ConnectedPair {
  Listener listener;
  std::unique_ptr<StandardSocket> client =
      std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  std::unique_ptr<StandardSocket> server;
  ConnectedPair() {
    client->Connect(Loopback4(), listener.port);
    server = listener.Accept();
  }
};

// The address of a text that must parse.
inline IpAddr Ip(const char* text) {
  IpAddr ip;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &ip)) << text;
  return ip;
}

// Polls `pred` every 5 ms until it holds; false once `timeout_ms` has
// passed without it. The bound only keeps a broken test from hanging.
template <typename Pred>
bool WaitFor(Pred&& pred, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace net_test
