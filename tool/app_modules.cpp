// The application's modules, its SIGINT/SIGTERM handler and the process's
// new-handler. No command row of this program asks for modules, so the run
// has no module thread; the datagram server is created by InitModules only
// for a row that sets need_modules.
#include <execinfo.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "tool/app.h"

void App::InitModules(bool need_modules) {
  NIMB_LOG(LogTopic::general, kLogDbg, "Initializing modules...");
  if (need_modules) {
    // The datagram server is not part of this program yet; a row that needs
    // it cannot run.
    throw ModuleInitException("The datagram module is not available in this program");
  }
  NIMB_LOG(LogTopic::general, kLogDbg, "Modules initialized");
}

void App::StartModules() {
  NIMB_LOG(LogTopic::general, kLogDbg, "Starting up modules...");
  PThread::BlockInterruptSignals();
  // Module threads are started here, with the stop signals blocked so that
  // only the main thread receives them.
  PThread::UnblockInterruptSignals();
  NIMB_LOG(LogTopic::general, kLogDbg, "Modules running");
}

void App::StopModules() { SelfTerminate(); }

void App::JoinModules() { NIMB_LOG(LogTopic::general, kLogDbg, "Joining module threads..."); }

void App::HandleModuleException(std::exception& e) {
  const int err = errno;
  NIMB_LOG(LogTopic::general, kLogErr,
           "The module [{}] encountered an unrecoverable error. sys_err={}, exception_msg={}",
           PThread::GetCurrentThreadName(), std::strerror(err), e.what());
  NIMB_LOG(LogTopic::general, kLogWarn, "Shutting down...");
  StopModules();
}

void App::RegSignalHandler() {
  signal(SIGINT, App::SignalHandler);
  signal(SIGTERM, App::SignalHandler);
}

void App::SignalHandler(int sig) {
  Logger* logger = Logger::logger_.get();
  App* app = App::Get();
  if (logger == nullptr) {
    std::cerr << "Received a sig(" << sig << ") after logger destroyed, exit imediately."
              << std::endl;
    return;
  }
  signal(sig, SIG_DFL);
  if (sig == SIGINT) {
    NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGINT. Shutting down...");
  } else if (sig == SIGTERM) {
    NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGTERM. Shutting down...");
  } else {
    NIMB_LOG(LogTopic::general, kLogErr, "Received an unknown signal. Shutting down...");
  }
  if (app == nullptr) return;
  try {
    app->StopModules();
  } catch (std::exception& e) {
    std::cerr << "catch an exception in signal handler: " << e.what() << std::endl;
  }
}

void AbstractApp::HandleOutOfMemFromNew() {
  const int err = errno;
  static constexpr char kText[] =
      "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
      "throw a bad_alloc exception...";
  std::cerr << kText << std::endl;
  std::cerr << "Last errno value: " << err << std::endl;
  NIMB_LOG(LogTopic::general, kLogErr, "{}", kText);
  NIMB_LOG(LogTopic::general, kLogErr, "Last errno value {}", std::strerror(err));
  void* frames[32];
  const int count = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, count);
  if (Logger* logger = Logger::logger_.get(); logger != nullptr) {
    logger->LogBacktrace(count, symbols);
  }
  std::free(symbols);
  throw std::bad_alloc();
}
