// The application's process-level guards, in process: the bounded then
// unbounded wait for a module thread, the open-file limit and the
// new-handler.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <new>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "tool/app.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FnThread : public PThread {
 public:
  FnThread(std::string name, std::function<void()> body) : PThread(std::move(name)), body_(std::move(body)) {}
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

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

TEST_F(AppGuards, ModuleThatEndsInTimeIsJoinedSilently) {
  LogCapture log(kLogDbg);
  FnThread module("quick", [] {});
  module.Start();
  app_.WaitForModuleTermination(&module);
  EXPECT_TRUE(module.IsJoined());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(AppGuards, SlowModuleIsWaitedForWithoutLimit) {
  LogCapture log(kLogDbg);
  // The module ends only once the waiter has announced the long wait, which
  // it does after its bounded 2 s join ran out.
  FnThread module("slowmod", [&log] {
    WaitFor([&log] { return log.Contents().find("Waiting for module=slowmod") != std::string::npos; });
  });
  module.Start();
  app_.WaitForModuleTermination(&module);
  EXPECT_TRUE(module.IsJoined());
  EXPECT_THAT(log.Messages(), ElementsAre("Waiting for module=slowmod to stop", "module=slowmod stopped"));
  EXPECT_THAT(log.LinesWith("WaitForModuleTermination:"), ::testing::SizeIs(2));
  EXPECT_THAT(log.LinesWith("[WARN]"), ::testing::SizeIs(2));
}

TEST_F(AppGuards, ModuleWithoutThreadOrNone) {
  LogCapture log(kLogDbg);
  app_.WaitForModuleTermination(nullptr);
  FnThread never("never", [] {});
  app_.WaitForModuleTermination(&never);
  EXPECT_TRUE(never.IsJoined());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(AppGuards, OpenFileLimitIsRaisedOrTheFailureLogged) {
  std::string arg = "rlimit_nofile=4096";
  char prog[] = "test";
  char* argv[] = {prog, arg.data(), nullptr};
  Config config(2, argv);
  ASSERT_EQ(config.rlimit_nofile.Val(), 4096u);

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  LogCapture log(kLogDbg);
  AbstractApp::IncreaseRlimitNrFd(&config);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The target is at least 10000000, whatever the setting says.
  if (after.rlim_cur >= 10000000) {
    EXPECT_THAT(log.Messages(), IsEmpty());
  } else {
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_THAT(log.Messages()[0],
                HasSubstr("Failed to increase rlimit_nofile old=" + std::to_string(before.rlim_cur) +
                          " new=10000000 err="));
    EXPECT_THAT(log.LinesWith("[ERR]"), ::testing::SizeIs(1));
  }
}

TEST_F(AppGuards, NewHandlerReportsAndThrows) {
  LogCapture log(kLogErr);
  ::testing::internal::CaptureStderr();
  errno = ENOMEM;
  EXPECT_THROW(AbstractApp::HandleOutOfMemFromNew(), std::bad_alloc);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
            "throw a bad_alloc exception...\nLast errno value: " +
                std::to_string(ENOMEM) + "\n");
  const auto messages = log.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_THAT(messages[0], HasSubstr("Failed to allocate memory via \"new\" operator."));
  EXPECT_EQ(messages[1], "Last errno value Cannot allocate memory");
  // The backtrace follows.
  EXPECT_THAT(log.Contents(), HasSubstr("Backtrace"));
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
  EXPECT_THAT(log.Messages(),
              ElementsAre("The module [DGramLis] encountered an unrecoverable error. sys_err=Bad file "
                          "descriptor, exception_msg=socket gone",
                          "Shutting down..."));
  EXPECT_THAT(log.LinesWith("[ERR]"), ::testing::SizeIs(1));
  EXPECT_THAT(log.LinesWith("[WARN]"), ::testing::SizeIs(1));
}

// The handler itself, called directly: it only restores the default action
// and records the signal; the report comes from ProcessPendingSignals.
TEST(AppSignals, HandlerRecordsAndTheMainThreadReports) {
  struct sigaction old_int {};
  struct sigaction old_term {};
  sigaction(SIGINT, nullptr, &old_int);
  sigaction(SIGTERM, nullptr, &old_term);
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
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

}  // namespace
