/*
 * Runs an object's Run() on its own POSIX thread. The start methods hand the object's raw pointer
 * to pthread_create, and RunStatic publishes the object, its name and its application in
 * thread-local slots before calling Run(), so static lookups work from anywhere in that thread.
 * The object must therefore outlive the thread. Stopping is cooperative: a request sets flags that
 * the body polls or waits on. Fatal signals go through one handler that logs a backtrace and asks
 * the application to stop its modules.
 */
#include "foundation/pthread.h"

#include <dirent.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"

pthread_key_t PThread::nameKey;
pthread_once_t PThread::nameOnceVar = PTHREAD_ONCE_INIT;
pthread_key_t PThread::appKey;
pthread_once_t PThread::appOnceVar = PTHREAD_ONCE_INIT;
thread_local PThread* PThread::currentThread = nullptr;

namespace {

constexpr size_t kMaxSystemNameLen = 15;
constexpr int kBacktraceDepth = 32;
constexpr int kAbortGraceMs = 6000;

std::string& NumaNodeDirPrefix() {
  static std::string prefix = "/sys/devices/system/node/node";
  return prefix;
}

std::atomic<bool> numa_fallback_warned{false};

}  // namespace

void PThread::NameKeyCreateOnce() { pthread_key_create(&nameKey, NameKeyDestructor); }

void PThread::NameKeyDestructor(void* value) { delete static_cast<std::string*>(value); }

void PThread::AppKeyCreateOnce() { pthread_key_create(&appKey, AppKeyDestructor); }

// Nothing is deleted here: the slot only borrows the application pointer, unlike the name slot,
// whose string belongs to the thread.
void PThread::AppKeyDestructor(void*) {}

PThread::PThread(std::string name) : name_(std::move(name)) {
  // The lookup also creates the application key if needed; the result is null when the creating
  // thread has no application.
  app_ = GetCurrentApp();
  pthread_attr_init(&attr_);
}

PThread::PThread(std::string name, AbstractApp* app, bool process_name_prefix)
    : name_(std::move(name)), app_(app), process_name_prefix_(process_name_prefix) {
  pthread_once(&appOnceVar, AppKeyCreateOnce);
  pthread_attr_init(&attr_);
}

PThread::~PThread() { pthread_attr_destroy(&attr_); }

const char* PThread::GetCurrentThreadName() {
  pthread_once(&nameOnceVar, NameKeyCreateOnce);
  const auto* name = static_cast<const std::string*>(pthread_getspecific(nameKey));
  return name != nullptr ? name->c_str() : "<Nameless>";
}

AbstractApp* PThread::GetCurrentApp() {
  pthread_once(&appOnceVar, AppKeyCreateOnce);
  return static_cast<AbstractApp*>(pthread_getspecific(appKey));
}

void PThread::SetSystemThreadName() {
  if (!process_name_prefix_) {
    prctl(PR_SET_NAME, name_.substr(0, kMaxSystemNameLen).c_str(), 0, 0, 0);
    return;
  }
  if (process_name_.empty()) {
    char current[kMaxSystemNameLen + 1] = {};
    if (prctl(PR_GET_NAME, current, 0, 0, 0) != 0) return;
    process_name_ = current;
    // Keeps only the part before a slash, so a name already set as "proc/Main" does not grow to
    // "proc/Main/Main" on a second run. Without a slash, find() returns npos and the whole name
    // stays.
    process_name_ = process_name_.substr(0, process_name_.find('/'));
  }
  // The system name holds 15 characters, so a process name of 15 leaves no room for the slash and
  // the name is left as it was.
  if (process_name_.size() > kMaxSystemNameLen - 1) return;
  const std::string full = process_name_ + "/" + name_;
  prctl(PR_SET_NAME, full.substr(0, kMaxSystemNameLen).c_str(), 0, 0, 0);
}

void* PThread::RunStatic(void* object) {
  auto* thread = static_cast<PThread*>(object);
  currentThread = thread;

  pthread_once(&nameOnceVar, NameKeyCreateOnce);
  // A thread that already has a name string gets it overwritten, since replacing the pointer would
  // leak the old one.
  if (auto* name = static_cast<std::string*>(pthread_getspecific(nameKey)); name != nullptr) {
    *name = thread->name_;
  } else {
    pthread_setspecific(nameKey, new std::string(thread->name_));
  }
  thread->SetSystemThreadName();

  pthread_once(&appOnceVar, AppKeyCreateOnce);
  // Must precede Run(), because GuardedRun and objects created in the thread look the application
  // up here.
  pthread_setspecific(appKey, thread->app_);

  ApplyPriorityShift(thread->priority_shift_);
  thread->Run();
  return nullptr;
}

void PThread::GuardedRun(const std::function<void()>& body) {
  RegSignalHandler();
  try {
    body();
  } catch (std::exception& e) {
    // Without an application the exception ends here silently. Types not derived from
    // std::exception are not caught.
    if (AbstractApp* app = GetCurrentApp(); app != nullptr) app->HandleModuleException(e);
  }
}

void PThread::Start() {
  NIMB_LOG(LogTopic::general, kLogCtx, "Start normal thread {}", name_);
  // Cleared before creation so that a restarted object can be joined again.
  joined_ = false;
  const int err = pthread_create(&thread_id_, &attr_, RunStatic, this);
  if (err != 0) {
    // An id of 0 means not started, which makes Join() and Detach() skip the pthread call.
    thread_id_ = 0;
    throw PThreadCreateException("pthread_create failed err=" + std::to_string(err));
  }
}

void PThread::StartOnCpuSet(const cpu_set_t& cpu_set) {
  std::string cpu_list;
  // Builds text for the log line only; CPUs 1 and 3 give "1,3,". The affinity below uses the set
  // itself.
  for (int cpu = 0; cpu < 128; ++cpu) {
    if (CPU_ISSET(cpu, &cpu_set)) cpu_list += std::to_string(cpu) + ",";
  }
  NIMB_LOG(LogTopic::general, kLogInfo, "Start thread: {} on cpu set: {}", name_, cpu_list);

  // A local attribute object keeps the CPU binding out of attr_, which a later Start() would
  // otherwise inherit. It can be destroyed right after pthread_create, which no longer needs it.
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) throw PThreadCreateException("pthread_attr_init failed: " + std::to_string(err));
  err = pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &cpu_set);
  if (err != 0) {
    pthread_attr_destroy(&attr);
    throw PThreadCreateException("pthread_attr_setaffinity_np failed: " + std::to_string(err));
  }
  joined_ = false;
  err = pthread_create(&thread_id_, &attr, RunStatic, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    thread_id_ = 0;
    throw PThreadCreateException("pthread_create (numa bind mode) failed: " + std::to_string(err));
  }
}

void PThread::SetNumaNodeDirPrefix(std::string prefix) { NumaNodeDirPrefix() = std::move(prefix); }

int PThread::NrCoresOnNode(const std::string& node_dir, cpu_set_t& cpu_set) {
  CPU_ZERO(&cpu_set);
  if (access(node_dir.c_str(), F_OK) != 0) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "NrCoresOnNode", "{} dont exist", node_dir);
    return 0;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(node_dir.c_str()), closedir);
  if (dir == nullptr) return 0;
  // Only "cpu<N>" entries name CPUs; "cpulist", "cpumap" and the like are
  // attributes of the node.
  int count = 0;
  while (const struct dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (strncmp(name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(name[3]))) continue;
    const int cpu = std::stoi(name + 3);
    // CPU numbers that do not fit the fixed-size set are neither set nor counted.
    if (cpu < 0 || cpu >= CPU_SETSIZE) continue;
    CPU_SET(cpu, &cpu_set);
    ++count;
  }
  return count;
}

void PThread::StartOnNumaNode(unsigned int node) {
  const std::string node_dir = NumaNodeDirPrefix() + std::to_string(node);
  cpu_set_t cpu_set;
  if (NrCoresOnNode(node_dir, cpu_set) != 0) {
    StartOnCpuSet(cpu_set);
    return;
  }
  // exchange() returns the previous value, so even with several threads falling back at once just
  // one logs the warning.
  if (!numa_fallback_warned.exchange(true)) {
    NIMB_LOG(LogTopic::general, kLogWarn,
             "Failed to detect CPU cores for numa zone. Fall back to allowing all cores. "
             "failed_zone={}",
             node);
  }
  Start();
}

int PThread::Detach() {
  if (thread_id_ == 0) return 0;
  const int err = pthread_detach(thread_id_);
  if (err == 0) return 0;
  NIMB_LOG(LogTopic::general, kLogInfo, "Detach pthread failed. ret={}, errno={}, thread name={}",
           err, errno, name_);
  return err;
}

// The request is stored twice: the atomic serves cheap polling, the guarded flag serves waiters.
// Setting the flag under the mutex means a waiter either sees it before sleeping or is already
// waiting when NotifyAll() runs, so the wake-up is not lost.
void PThread::SelfTerminate() {
  self_terminate_.store(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  self_terminate_order_ = true;
  cond_.NotifyAll();
}

void PThread::ResetSelfTerminate() {
  self_terminate_.store(0, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  self_terminate_order_ = false;
}

bool PThread::ApplyPriorityShift(int shift) {
  const id_t tid = static_cast<id_t>(gettid());
  // -1 is a legal nice value as well as the error result, so errno is cleared first and decides
  // between them. With a nice value of 0, a shift of 5 sets 5.
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, tid);
  if (nice_value == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, tid, nice_value + shift) == 0;
}

// Signal dispositions belong to the whole process, so a call from one thread takes effect for all
// of them.
void PThread::RegSignalHandler() {
  for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT}) signal(sig, SignalHandler);
}

void PThread::SignalHandler(int sig) {
  AbstractApp* app = GetCurrentApp();

  void* addresses[kBacktraceDepth];
  const int depth = backtrace(addresses, kBacktraceDepth);
  char** frames = backtrace_symbols(addresses, depth);

  // Restores the default action early, so a repeat of this signal does not enter the handler
  // again.
  signal(sig, SIG_DFL);

  const char* exception_message = "Unknown signal";
  switch (sig) {
    case SIGSEGV:
      NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGSEGV. Trying to shut down...");
      exception_message = "Segmentation fault";
      break;
    case SIGFPE:
      NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGFPE. Trying to shut down...");
      exception_message = "Floating point exception";
      break;
    case SIGBUS:
      NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGBUS. Trying to shut down...");
      exception_message = "Bus error (bad memory access)";
      break;
    case SIGILL:
      NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGILL. Trying to shut down...");
      exception_message = "Illegal instruction";
      break;
    case SIGABRT:
      NIMB_LOG(LogTopic::general, kLogErr, "Received a SIGABRT. Trying to shut down...");
      exception_message = "Abnormal termination";
      break;
    default:
      NIMB_LOG(LogTopic::general, kLogErr,
               "Received an unknown signal. Trying to shut down... signal={}", sig);
      break;
  }

  if (Logger* logger = Logger::logger_.get(); logger != nullptr) {
    logger->LogBacktrace(depth, frames);
  }
  // backtrace_symbols returns one allocated block, so a single free releases the array and its
  // strings.
  free(frames);

  if (app != nullptr) app->StopModules();

  // With no descriptors poll is a plain sleep, here up to 6 seconds and for SIGABRT only.
  if (sig == SIGABRT) poll(nullptr, 0, kAbortGraceMs);

  throw SignalException(exception_message);
}

// New threads inherit the signal mask of their creator, so threads started after this call also
// have both signals blocked until they unblock them.
bool PThread::BlockInterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool PThread::UnblockInterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}
