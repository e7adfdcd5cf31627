// The application's modules, its SIGINT/SIGTERM handler and the open-file
// limit.
// The only module is the datagram server ("DGramLis"), created by
// InitModules for a command row that sets need_modules; no row of this
// program does, so a run normally has no module thread.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "config/common_config.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"
#include "net/udp_server.h"
#include "tool/app.h"

void App::InitModules(bool need_modules) {
  NIMB_LOG(LogTopic::general, kLogDbg, "Initializing modules...");
  if (need_modules) {
    // The server's constructor throws ModuleInitException and leaves
    // nothing behind when it cannot bind its sockets.
    auto server = std::make_unique<UDPServer>(
        net_filter_.get(), *local_nic_list_, ack_store_.get(),
        static_cast<uint16_t>(config_->conn_user_port_udp_base.Val()), true,
        static_cast<uint16_t>(config_->conn_user_port_udp_shift.Val()), config_->local_ip.Val());
    server->set_recv_timeout(kModuleRecvTimeoutMs);
    udp_server_ = std::move(server);
  }
  NIMB_LOG(LogTopic::general, kLogDbg, "Modules initialized");
}

void App::StartModules() {
  NIMB_LOG(LogTopic::general, kLogDbg, "Starting up modules...");
  // Module threads inherit the blocked stop signals, so only the main
  // thread receives them.
  PThread::BlockInterruptSignals();
  try {
    if (udp_server_ != nullptr) udp_server_->Start();
  } catch (...) {
    PThread::UnblockInterruptSignals();
    throw;
  }
  PThread::UnblockInterruptSignals();
  NIMB_LOG(LogTopic::general, kLogDbg, "Modules running");
}

void App::StopModules() {
  if (udp_server_ != nullptr) {
    udp_server_->SelfTerminate();
    // Wakes a receive in progress so that the loop sees the request.
    udp_server_->SendDummyToSelf();
  }
  SelfTerminate();
}

void App::JoinModules() {
  NIMB_LOG(LogTopic::general, kLogDbg, "Joining module threads...");
  if (udp_server_ != nullptr) udp_server_->Join();
}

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

namespace {

// Signals received but not yet reported, one bit per kind. Written by the
// handler with a lock-free atomic operation, read by the main thread.
std::atomic<unsigned> pending_signals{0};
constexpr unsigned kPendingSigInt = 1;
constexpr unsigned kPendingSigTerm = 2;
constexpr unsigned kPendingOther = 4;
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Appends the decimal text of `value` to `out` at `pos`; async-signal-safe.
size_t AppendNumber(char* out, size_t pos, int value) {
  char digits[16];
  size_t n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out[pos++] = '-';
  while (n > 0) out[pos++] = digits[--n];
  return pos;
}

size_t AppendText(char* out, size_t pos, char const* text) {
  while (*text != '\0') out[pos++] = *text++;
  return pos;
}

}  // namespace

// Runs in signal context, so it only does async-signal-safe work: it
// restores the default action (a second signal of the kind ends the
// process) and records the signal; the main thread reports it and stops
// the modules in ProcessPendingSignals.
void App::SignalHandler(int sig) {
  const int saved_errno = errno;
  if (Logger::logger_.get() == nullptr) {
    char text[128];
    size_t len = AppendText(text, 0, "Received a sig(");
    len = AppendNumber(text, len, sig);
    len = AppendText(text, len, ") after logger destroyed, exit imediately.\n");
    ssize_t rc = write(STDERR_FILENO, text, len);
    (void)rc;
    errno = saved_errno;
    return;
  }
  signal(sig, SIG_DFL);
  const unsigned bit = sig == SIGINT    ? kPendingSigInt
                       : sig == SIGTERM ? kPendingSigTerm
                                        : kPendingOther;
  pending_signals.fetch_or(bit);
  errno = saved_errno;
}

bool App::ProcessPendingSignals() {
  const unsigned bits = pending_signals.exchange(0);
  if (bits == 0) return false;
  if (bits & kPendingSigInt) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, "SignalHandler", "Received a SIGINT. Shutting down...");
  }
  if (bits & kPendingSigTerm) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, "SignalHandler",
                "Received a SIGTERM. Shutting down...");
  }
  if (bits & kPendingOther) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, "SignalHandler",
                "Received an unknown signal. Shutting down...");
  }
  if (App* app = App::Get(); app != nullptr) {
    try {
      app->StopModules();
    } catch (std::exception& e) {
      std::cerr << "catch an exception in signal handler: " << e.what() << std::endl;
    }
  }
  return true;
}

void App::IncreaseRlimitNrFd(ICommonConfig* config) {
  constexpr rlim_t kFloor = 10000000;
  const rlim_t target = std::max<rlim_t>(config->rlimit_nofile.Val(), kFloor);
  rlimit current{};
  rlim_t old = 0;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "SetFDLimit", "Failed to getrlimit(NOFILE) err={}",
                errno);
  } else {
    old = current.rlim_cur;
    if (current.rlim_cur >= target) return;
    const rlimit raised{target, std::max(current.rlim_max, target)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  NIMB_LOG(LogTopic::general, kLogErr, "Failed to increase rlimit_nofile old={} new={} err={}", old,
           target, std::strerror(errno));
}
