// PThread: base of every long-running activity of the process. It owns one
// POSIX thread and gives it a name (shown in every log line and set as the
// system's thread name), the application object it serves (reachable in the
// thread through PThread::appKey), a stop request that loops and waits see,
// start variants bound to a CPU set or a NUMA node, and the fatal-signal
// handler that turns SIGSEGV, SIGFPE, SIGBUS, SIGILL and SIGABRT into a
// SignalException.
//
// Every subclass's Run() follows one pattern: install the fatal-signal
// handler, loop until GetSelfTerminate(), and hand an escaped exception to the
// application's HandleModuleException(); GuardedRun() does all but the loop.
// The owner stops a thread with SelfTerminate() and joins it before deleting
// the object; the destructor neither stops nor joins.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

class AbstractApp;

class PThread {
 public:
  // Thread-specific key: the calling thread's full name (a heap std::string).
  static pthread_key_t nameKey;
  static pthread_once_t nameOnceVar;
  // Thread-specific key: the application object of the calling thread.
  static pthread_key_t appKey;
  static pthread_once_t appOnceVar;
  // The PThread object running on this thread, null in other threads.
  static thread_local PThread* currentThread;

  // A thread object, not yet started; it serves the creating thread's
  // application object.
  explicit PThread(std::string name);
  // The application's own thread object: serves `app` and shows the process
  // name, "/" and `name` to the system.
  PThread(std::string name, AbstractApp* app, bool process_name_prefix);
  virtual ~PThread();

  PThread(const PThread&) = delete;
  PThread& operator=(const PThread&) = delete;

  // Requests the thread to stop and wakes WaitForSelfTerminateOrder().
  virtual void SelfTerminate();
  // The thread's body.
  virtual void Run() = 0;

  // Throw PThreadCreateException.
  void Start();
  void StartOnCpuSet(const cpu_set_t& cpu_set);
  // Binds to the CPUs of the NUMA node; starts unbound (with a warning once
  // per process) when no CPU of the node is found.
  void StartOnNumaNode(unsigned int node);

  // Detaches a started thread: 0 or the error number.
  int Detach();
  // Withdraws the stop request; nobody is woken.
  void ResetSelfTerminate();

  bool GetSelfTerminate() const { return self_terminate_.load(std::memory_order_relaxed) != 0; }

  // Waits up to `timeout_ms` for a stop request; true when one was made.
  bool WaitForSelfTerminateOrder(int timeout_ms) {
    MutexLock lock(mutex_);
    if (self_terminate_order_) return true;
    cond_.WaitFor(lock, std::chrono::milliseconds(timeout_ms));
    return self_terminate_order_;
  }

  // Waits for a started thread to end, then marks it joined.
  void Join() {
    if (thread_id_ != 0 && !joined_) pthread_join(thread_id_, nullptr);
    joined_ = true;
  }

  void SetPriorityShift(int shift) { priority_shift_ = shift; }

  const std::string& GetName() const { return name_; }
  pthread_t GetID() const { return thread_id_; }
  // For an object run on a thread that it did not start itself (the
  // application on the main thread): records that thread's id.
  void SetID(pthread_t id) { thread_id_ = id; }
  AbstractApp* GetApp() const { return app_; }
  bool IsJoined() const { return joined_; }
  void SetJoined(bool joined) { joined_ = joined; }

  // Adds `shift` to the calling thread's nice value; true on success.
  static bool ApplyPriorityShift(int shift);
  // Entry function of every thread; `object` is the PThread to run.
  static void* RunStatic(void* object);
  // Installs SignalHandler for the fatal signals.
  static void RegSignalHandler();
  static void SignalHandler(int sig);
  // Block or unblock SIGINT and SIGTERM in the calling thread.
  static bool BlockInterruptSignals();
  static bool UnblockInterruptSignals();

  // The calling thread's full name, "<Nameless>" when it has none.
  static const char* GetCurrentThreadName();
  // The calling thread's application object, null when it has none.
  static AbstractApp* GetCurrentApp();

  // Counts the CPUs listed in a NUMA node directory ("cpu<N>" entries) and
  // adds them to `cpu_set`, which is cleared first; 0 when the directory does
  // not exist or lists no CPU.
  static int NrCoresOnNode(const std::string& node_dir, cpu_set_t& cpu_set);
  // Directory prefix of the NUMA nodes, followed by the node number.
  static void SetNumaNodeDirPrefix(std::string prefix);

  static void NameKeyCreateOnce();
  static void NameKeyDestructor(void* value);
  static void AppKeyCreateOnce();
  static void AppKeyDestructor(void* value);

 protected:
  // Runs `body` in the pattern of every Run(): fatal-signal handler first,
  // an escaped std::exception handed to the application's
  // HandleModuleException().
  void GuardedRun(const std::function<void()>& body);

 private:
  void SetSystemThreadName();

  std::string name_;
  AbstractApp* app_ = nullptr;
  bool process_name_prefix_ = false;
  std::string process_name_;
  pthread_t thread_id_ = 0;
  pthread_attr_t attr_;
  int priority_shift_ = 0;
  std::atomic<int> self_terminate_{0};
  Mutex mutex_;  // a Boost mutex
  bool self_terminate_order_ NIMB_GUARDED_BY(mutex_) = false;
  CondVar cond_;  // woken when a stop is requested
  bool joined_ = false;
};
