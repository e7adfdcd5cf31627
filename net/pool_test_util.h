// Test environment of the pool and executor tests: a process logger writing
// to a temporary file, a test application with a configuration from
// command-line style arguments, the tool's message factory, one local TCP NIC
// (127.0.0.1) and a local client node, plus helpers to build NIC lists of
// loopback addresses and to run code on a thread that serves the same
// application.
#pragma once

#include <pthread.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pthread.h"
#include "msgs/net_message_factory.h"
#include "net/local_node.h"
#include "net/net_test_util.h"
#include "net/nic_address.h"
#include "net/socket_tk.h"
#include "testing/log_capture.h"

namespace pool_test {

inline NicAddress Nic(std::string const& ip, NicAddrType type = NICADDRTYPE_TCP,
                      NicState state = NIC_STATE_UP) {
  NicAddress nic;
  SocketTk::IpstrToAddr(ip.c_str(), &nic.ip);
  nic.type = type;
  nic.state.store(state);
  return nic;
}

inline std::list<NicAddress> Nics(std::vector<std::string> const& ips) {
  std::list<NicAddress> out;
  for (auto const& ip : ips) out.push_back(Nic(ip));
  return out;
}

// A NIC whose state changed `ms_ago` milliseconds ago.
inline NicAddress NicChangedAgo(std::string const& ip, int64_t ms_ago) {
  NicAddress nic = Nic(ip);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec - ms_ago * 1000000;
  nic.state_time = TimeAbs(timespec{static_cast<time_t>(ns / 1000000000), ns % 1000000000});
  return nic;
}

class Env {
 public:
  explicit Env(std::vector<std::string> args = {}, int log_level = 5)
      : log(log_level), scoped(std::move(args)), local("local-ctl", 0, 0, 0) {
    local.type = NodeType::client;
    local_nics = std::make_shared<std::list<NicAddress>>();
    local_nics->push_back(NicChangedAgo("127.0.0.1", 60000));
    app().msg_factory = &factory;
    app().local_nics = local_nics;
    app().local = &local;
  }

  TestApp& app() { return scoped.app(); }

  // Runs `fn` on a new thread that serves this application.
  std::thread Thread(std::function<void()> fn) {
    AbstractApp* a = &app();
    return std::thread([a, fn = std::move(fn)] {
      pthread_setspecific(PThread::appKey, a);
      fn();
    });
  }

  LogCapture log;
  net_test::ScopedApp scoped;
  NetMessageFactory factory;
  std::shared_ptr<std::list<NicAddress>> local_nics;
  LocalNode local;
};

}  // namespace pool_test
