// Shared pieces of the etcd client tests: an application object with a
// configuration, a local node and local NICs, a loaded configuration built
// from "--key=value" texts, a control queue with running workers, and a
// capture of the process's standard output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd/client.h"
#include "config/abstract_config.h"
#include "foundation/work.h"
#include "net/local_node.h"
#include "net/nic_address.h"
#include "testing/etcd_fixture.h"
#include "testing/test_app.h"
#include "workqueue/multi_work_queue.h"
#include "workqueue/worker.h"

namespace etcd {

// The deadline of the tests' etcd calls, in seconds. The ThreadSanitizer
// build runs this code several times slower, beside other test programs, and
// there a channel can take more than two seconds to become ready.
#if defined(__SANITIZE_THREAD__)
constexpr int32_t kCallTimeoutSec = 10;
#else
constexpr int32_t kCallTimeoutSec = 2;
#endif

// Base of a test suite that shares one real etcd cluster, started before the
// suite's first test and stopped after its last. A suite picks the cluster's
// form by declaring its own `static EtcdFixture::Options EtcdOptions()`.
template <typename Suite>
class EtcdSuiteTest : public ::testing::Test {
 public:
  static EtcdFixture::Options EtcdOptions() { return {}; }
  static void SetUpTestSuite() {
    std::string error;
    etcd_ = EtcdFixture::Start(Suite::EtcdOptions(), &error);
    ASSERT_NE(etcd_, nullptr) << error;
  }
  static void TearDownTestSuite() { etcd_.reset(); }

 protected:
  void SetUp() override { ASSERT_NE(etcd_, nullptr); }

  inline static std::unique_ptr<EtcdFixture> etcd_;
};

// A configuration loaded from command-line texts such as
// "--etcd_user_name=root".
class LoadedConfig {
 public:
  explicit LoadedConfig(std::vector<std::string> args) : texts_{"etcd_tests"} {
    for (auto& a : args) texts_.push_back(std::move(a));
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
    config_ = std::make_unique<AbstractConfig>(argc(), ptrs_.data());
    config_->Init(argc(), ptrs_.data(), true, true);
  }
  AbstractConfig* get() { return config_.get(); }

 private:
  int argc() const { return static_cast<int>(texts_.size()); }
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
  std::unique_ptr<AbstractConfig> config_;
};

// The application object of the etcd tests. It is the current application
// of the constructing thread.
class EtcdTestApp : public TestApp {
 public:
  explicit EtcdTestApp(bool master, std::vector<std::string> config_args = {})
      : loaded_(std::move(config_args)), node_("mgmt-1", 1, 0, 0) {
    node_.is_master.store(master);
    config = loaded_.get();
    local = &node_;
    local_nics = std::make_shared<std::list<NicAddress>>();
    MakeCurrent();
  }

  MultiWorkQueue* GetControlQueue() const override { return control_queue; }
  bool app_start() override { return started; }

  void SetMaster(bool master) { node_.is_master.store(master); }

  MultiWorkQueue* control_queue = nullptr;
  bool started = false;

 private:
  LoadedConfig loaded_;
  LocalNode node_;
};

// A local NIC record: IPv4 (or IPv6) address text, prefix length, state.
inline NicAddress MakeNic(const std::string& name, const std::string& ip, int prefix_len,
                          bool up = true) {
  NicAddress nic;
  nic.SetName(name);
  if (ip.find(':') != std::string::npos) {
    nic.ip.type = IPV6;
    inet_pton(AF_INET6, ip.c_str(), nic.ip.addr);
  } else {
    nic.ip.type = IPV4;
    inet_pton(AF_INET, ip.c_str(), nic.ip.addr);
  }
  nic.prefix_len = static_cast<uint8_t>(prefix_len);
  nic.state.store(up ? NIC_STATE_UP : NIC_STATE_DOWN);
  return nic;
}

// A control queue served by `workers` direct-work threads for the length of
// a test; the workers serve the application current at construction. The
// destructor stops and joins them.
class ControlQueue {
 public:
  explicit ControlQueue(int workers) : queue_(1, 60000) {
    for (int i = 0; i < workers; ++i) {
      workers_.push_back(
          std::make_unique<Worker>("ctrl" + std::to_string(i), &queue_, QueueWorkType::Direct));
      workers_.back()->Start();
    }
  }
  ~ControlQueue() {
    for (auto& w : workers_) w->SelfTerminate();
    for (size_t i = 0; i < workers_.size(); ++i) queue_.AddDirectWork(new DummyWork(), ~0U);
    for (auto& w : workers_) w->Join();
  }
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  MultiWorkQueue* get() { return &queue_; }

 private:
  MultiWorkQueue queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Sends the process's standard output (descriptor 1) to a temporary file
// while it lives, so that a test can read what was printed, also while other
// threads still print.
class StdoutCapture {
 public:
  StdoutCapture() {
    const char* tmpdir = getenv("TMPDIR");
    path_ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/nimb-stdout-XXXXXX";
    const int fd = mkstemp(path_.data());
    fflush(stdout);
    saved_ = dup(1);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
  }
  ~StdoutCapture() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
    unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The lines printed so far, without their line feeds.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Contents());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Polls `done` every 20 ms for up to `wait_ms`; true once it holds.
inline bool WaitFor(const std::function<bool()>& done, int wait_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `call` on a thread of its own and waits up to `wait_ms` for its
// result; std::nullopt when it has not returned by then. A call that has not
// returned is made to return by `release` (giving up master, stopping etcd)
// and is waited for again as long; one that still does not return ends the
// test program, as nothing else can end it.
template <typename T>
std::optional<T> CallWithin(int wait_ms, std::function<T()> call,
                            const std::function<void()>& release) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread caller([shared, call = std::move(call)] {
    T result = call();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->result = std::move(result);
    shared->cond.notify_all();
  });
  auto returned = [&] {
    std::unique_lock<std::mutex> lock(shared->mutex);
    return shared->cond.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [&] { return shared->result.has_value(); });
  };
  if (returned()) {
    caller.join();
    return shared->result;
  }
  release();
  if (!returned()) {
    ADD_FAILURE() << "a call did not return even when released";
    fprintf(stderr, "a call did not return even when released\n");
    std::_Exit(1);
  }
  caller.join();
  return std::nullopt;
}

// Puts values of 40 KiB under `prefix` until etcd refuses one for its space
// quota (or 200 were put); the last status.
inline Status FillUntilOverQuota(Client& client, const std::string& prefix) {
  const std::string value(40 * 1024, 'q');
  Status status;
  for (int i = 0; i < 200; ++i) {
    status = client.SimpleSet(prefix + std::to_string(i), value, 0, true);
    if (status.code == 8) break;
  }
  return status;
}

}  // namespace etcd
