// The application's process-level guards, in process: the open-file limit;
// the module life cycle, without and with a datagram server on loopback.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/pthread.h"
#include "net/standard_socket.h"
#include "net/udp_server.h"
#include "testing/fn_thread.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "tool/app.h"
#include "tool/app_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Waits (bounded, as a safety net) until `pred` holds.
bool WaitFor(std::function<bool()> const& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class AppGuards : public ::testing::Test {
 protected:
  AppGuards() { app_.MakeCurrent(); }
  TestApp app_;
};

TEST_F(AppGuards, OpenFileLimitIsRaisedOrTheFailureLogged) {
  std::string arg = "rlimit_nofile=4096";
  char prog[] = "test";
  char* argv[] = {prog, arg.data(), nullptr};
  Config config(2, argv);
  ASSERT_EQ(config.rlimit_nofile.Val(), 4096u);

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  LogCapture log(kLogDbg);
  App::IncreaseRlimitNrFd(&config);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The target is at least 10000000, whatever the setting says.
  if (after.rlim_cur >= 10000000) {
    EXPECT_THAT(log.Messages(), IsEmpty());
  } else {
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_THAT(log.Messages()[0],
                HasSubstr("Failed to increase rlimit_nofile old=" +
                          std::to_string(before.rlim_cur) + " new=10000000 err="));
    EXPECT_THAT(log.LinesWith("[ERR]"), ::testing::SizeIs(1));
  }
}

// The tool's own application object, built as Program::main builds it (no
// run: the tests call its module operations directly).
class ToolApp : public ::testing::Test {
 protected:
  static App* NewApp() {
    AbstractApp::did_runtime_check_ = true;
    return new App(0, nullptr);
  }
  ToolApp() : app_(NewApp()) {}
  ~ToolApp() override { std::set_new_handler(nullptr); }
  std::unique_ptr<App> app_;
};

TEST_F(ToolApp, ModulesWithoutADatagramServer) {
  LogCapture log(kLogDbg);
  app_->InitModules(false);
  app_->StartModules();
  // The stop signals are unblocked again on the calling thread.
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(app_->GetSelfTerminate());
  app_->StopModules();
  EXPECT_TRUE(app_->GetSelfTerminate());
  app_->JoinModules();
  EXPECT_EQ(app_->udp_server(), nullptr);
  EXPECT_THAT(log.Messages(), ElementsAre("Initializing modules...", "Modules initialized",
                                          "Starting up modules...", "Modules running",
                                          "Joining module threads..."));
}

TEST_F(ToolApp, ModuleExceptionIsLoggedAndStopsTheModules) {
  LogCapture log(kLogDbg);
  App* app = app_.get();
  FnThread module("DGramLis", [app] {
    std::runtime_error failure("socket gone");
    errno = EBADF;
    app->HandleModuleException(failure);
  });
  module.Start();
  module.Join();
  EXPECT_TRUE(app_->GetSelfTerminate());
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("The module [DGramLis] encountered an unrecoverable error. sys_err=Bad file "
                  "descriptor, exception_msg=socket gone",
                  "Shutting down..."));
  EXPECT_THAT(log.LinesWith("[ERR]"), ::testing::SizeIs(1));
  EXPECT_THAT(log.LinesWith("[WARN]"), ::testing::SizeIs(1));
}

// The handler itself, called directly: it only restores the default action
// and records the signal; the report comes from ProcessPendingSignals.
TEST(AppSignals, HandlerRecordsAndTheMainThreadReports) {
  SavedStopSignals saved_signals;
  {
    LogCapture log(kLogErr);
    App::RegSignalHandler();
    App::SignalHandler(SIGTERM);
    App::SignalHandler(SIGINT);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_THAT(log.Messages(), IsEmpty());

    EXPECT_TRUE(App::ProcessPendingSignals());
    EXPECT_THAT(log.Messages(), ElementsAre("Received a SIGINT. Shutting down...",
                                            "Received a SIGTERM. Shutting down..."));
    EXPECT_THAT(log.LinesWith(" SignalHandler:"), ::testing::SizeIs(2));
    EXPECT_FALSE(App::ProcessPendingSignals());

    App::SignalHandler(SIGUSR1);
    EXPECT_TRUE(App::ProcessPendingSignals());
    EXPECT_EQ(log.Messages().back(), "Received an unknown signal. Shutting down...");
  }
  // Without a logger: one line on standard error, the disposition stays.
  App::RegSignalHandler();
  ::testing::internal::CaptureStderr();
  App::SignalHandler(SIGTERM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Received a sig(15) after logger destroyed, exit imediately.\n");
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &App::SignalHandler);
  EXPECT_FALSE(App::ProcessPendingSignals());
}

// A dual-stack UDP socket on the wildcard address holding one free port
// (without address reuse, so no other socket can bind it meanwhile).
class HeldUdpPort {
 public:
  HeldUdpPort() : fd_(socket(AF_INET6, SOCK_DGRAM, 0)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "no UDP port to hold";
      return;
    }
    port_ = ntohs(sa.sin6_port);
  }
  ~HeldUdpPort() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The "SigBlk" mask of the process's thread whose name contains `name`;
// nullopt while there is none.
std::optional<uint64_t> BlockedSignalsOfThread(std::string const& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::optional<uint64_t> mask;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm.find(name) == std::string::npos) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  closedir(dir);
  return mask;
}

uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

// The tool's application run with "--version" and the given settings, so
// that its data objects exist; the module operations are then called
// directly, with a capturing logger in place of the run's own.
class DatagramModule : public ::testing::Test {
 protected:
  void TearDown() override { Finish(); }

  // With `capture_log` the run's logger is swapped for a capturing one;
  // without, the run's logger stays, so that no logger changes while a
  // module thread may log.
  App* RunApp(std::vector<std::string> settings, bool capture_log = true) {
    Finish();
    args_ = {"nimbstat", "--version"};
    args_.insert(args_.end(), settings.begin(), settings.end());
    argv_.clear();
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    AbstractApp::did_runtime_check_ = true;
    app_ = std::make_unique<App>(static_cast<int>(args_.size()), argv_.data());
    Program::app = app_.get();
    ::testing::internal::CaptureStdout();
    PThread::RunStatic(app_.get());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(app_->result_code(), 0);
    if (capture_log) {
      run_logger_ = std::move(Logger::logger_);
      log_ = std::make_unique<LogCapture>(kLogDbg);
    }
    return app_.get();
  }

  // Deletes the application (with its modules) under its own logger.
  void Finish() {
    if (!app_) return;
    if (log_) {
      log_.reset();
      Logger::logger_ = std::move(run_logger_);
    }
    pthread_setspecific(PThread::appKey, nullptr);
    PThread::currentThread = nullptr;
    app_.reset();
    Program::app = nullptr;
    std::set_new_handler(nullptr);
  }

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  SavedStopSignals saved_signals_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Logger> run_logger_;
  std::unique_ptr<LogCapture> log_;
};

TEST_F(DatagramModule, ServerIsCreatedStartedStoppedAndJoined) {
  // The base port is taken, so the server shifts to one of the next ports.
  HeldUdpPort held;
  ASSERT_NE(held.port(), 0);
  App* app = RunApp({"--conn_user_port_udp_base=" + std::to_string(held.port()),
                     "--conn_user_port_udp_shift=60"});

  app->InitModules(true);
  UDPServer* server = app->udp_server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetName(), "DGramLis");
  EXPECT_EQ(server->recv_timeout(), 20u);
  EXPECT_GT(server->port_host_order(), held.port());
  EXPECT_LE(server->port_host_order(), held.port() + 60);
  EXPECT_EQ(server->GetID(), pthread_t{});
  EXPECT_TRUE(log_->LinesWith("Starting up modules...").empty());

  app->StartModules();
  // The server's thread runs with the stop signals blocked; the calling
  // thread has them unblocked again.
  std::optional<uint64_t> blocked;
  ASSERT_TRUE(WaitFor([&] { return (blocked = BlockedSignalsOfThread("DGramLis")).has_value(); }));
  EXPECT_EQ(*blocked & SignalBit(SIGINT), SignalBit(SIGINT));
  EXPECT_EQ(*blocked & SignalBit(SIGTERM), SignalBit(SIGTERM));
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));

  app->StopModules();
  EXPECT_TRUE(server->GetSelfTerminate());
  EXPECT_TRUE(app->GetSelfTerminate());
  EXPECT_THAT(log_->LinesWith("Success to send dummy to self"), ::testing::SizeIs(1));
  app->JoinModules();
  EXPECT_TRUE(server->IsJoined());
  EXPECT_EQ(BlockedSignalsOfThread("DGramLis"), std::nullopt);
  const auto stopped = log_->LinesWith("Module stopped");
  ASSERT_THAT(stopped, ::testing::SizeIs(1));
  EXPECT_THAT(stopped[0], HasSubstr("DGramLis"));

  // The application's module steps in order, among the server's own lines.
  std::vector<std::string> steps;
  for (std::string const& m : log_->Messages()) {
    if (m.find("odule") != std::string::npos && m != "Module stopped") steps.push_back(m);
  }
  EXPECT_THAT(
      steps, ElementsAre("Initializing modules...", "Modules initialized", "Starting up modules...",
                         "Modules running", "Joining module threads..."));
}

TEST_F(DatagramModule, StopSendsTheWakeUpToTheServersOwnSocket) {
  HeldUdpPort held;
  App* app = RunApp({"--conn_user_port_udp_base=" + std::to_string(held.port())});
  app->InitModules(true);
  UDPServer* server = app->udp_server();
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(server->sockets().empty());
  // Not started: the wake-up datagram waits in the server's socket.
  app->StopModules();
  int queued = 0;
  EXPECT_TRUE(WaitFor([&] {
    queued = 0;
    for (UdpSocket* us : server->sockets()) {
      int n = 0;
      if (us != nullptr && ioctl(us->sock->GetFD(), FIONREAD, &n) == 0) queued += n;
    }
    return queued > 0;
  }));
  // A server that never ran is only marked joined.
  app->JoinModules();
  EXPECT_TRUE(server->IsJoined());
}

TEST_F(DatagramModule, CreationFailuresLeaveNoModule) {
  HeldUdpPort held;
  struct Case {
    std::vector<std::string> settings;
    std::string error;
  };
  const Case cases[] = {
      {{"--conn_user_port_udp_base=" + std::to_string(held.port()), "--conn_user_port_udp_shift=0"},
       "Unable to initialize the socket"},
      {{"--local_ip=192.0.2.77"}, "Failed to get scope id, local_ip=192.0.2.77"},
  };
  for (Case const& c : cases) {
    App* app = RunApp(c.settings);
    try {
      app->InitModules(true);
      ADD_FAILURE() << "no ModuleInitException for " << c.error;
    } catch (ModuleInitException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(app->udp_server(), nullptr);
    const auto messages = log_->Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Initializing modules...");
    EXPECT_TRUE(log_->LinesWith("Modules initialized").empty());
  }
}

// A run that left without stopping its modules: the application's
// destructor stops and joins the running server before deleting it.
TEST_F(DatagramModule, DestructorStopsARunningServer) {
  HeldUdpPort held;
  App* app = RunApp({"--conn_user_port_udp_base=" + std::to_string(held.port())}, false);
  app->InitModules(true);
  app->StartModules();
  ASSERT_TRUE(WaitFor([] { return BlockedSignalsOfThread("DGramLis").has_value(); }));
  Finish();
  EXPECT_EQ(BlockedSignalsOfThread("DGramLis"), std::nullopt);
}

}  // namespace
