/*
 * Checks PThread from the outside: names, the application a thread serves, stop requests, signal
 * masks, priority, CPU binding and the turning of fatal signals into exceptions. In many tests a
 * lambda runs on an FnThread and copies what the thread sees into locals of the test, which are
 * read only after Join; that order is what keeps the two threads apart. Several tests change state
 * of the calling thread, such as its name, signal mask or nice value, on a throwaway std::thread
 * so that it ends with that thread. Log text is checked through a LogCapture made before the lines
 * are written.
 */
#include "foundation/pthread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"

namespace {

// A thread whose body is a function, run in the pattern of every Run().
class FnThread : public PThread {
 public:
  FnThread(std::string name, std::function<void()> body)
      : PThread(std::move(name)), body_(std::move(body)) {}
  FnThread(std::string name, AbstractApp* app, bool prefix, std::function<void()> body)
      : PThread(std::move(name), app, prefix), body_(std::move(body)) {}
  void Run() override { GuardedRun(body_); }

 private:
  // Bodies capture locals of the test by reference, so a started thread must be joined before
  // those locals go out of scope.
  std::function<void()> body_;
};

// Gives the name the kernel holds for the calling thread, so it must be called from the thread
// under test. The path needs gettid(), because /proc/self/comm would give the name of the main
// thread.
std::string ReadComm() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; the result is copied
    // into path_ before that buffer goes away.
    std::string pattern = (std::filesystem::temp_directory_path() / "nimb-pthread-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The CPUs come out in ascending order, so expected lists must be written that way too.
std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Reads the mask of whichever thread calls it: inside a thread body it shows that thread's
// binding, in the test itself the mask that new threads start from.
std::vector<int> CallingThreadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  return CpusOf(set);
}

// Linux keeps 16 bytes for a thread name, one of them for the closing null. So "sixteen-chars-xy"
// loses its "y", "fifteen-chars-x" stays whole, and the full name has to come from PThread's own
// record.
TEST(PThreadTest, SystemNameIsCutToFifteenAndLogLinesShowTheFullName) {
  struct Case {
    const char* name;
    const char* system_name;
  };
  const Case cases[] = {
      {"DGramLis-0123456789", "DGramLis-012345"},
      {"regudp", "regudp"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
  };
  LogCapture capture(kLogInfo);
  for (const auto& c : cases) {
    std::string comm;
    std::string key_name;
    FnThread thread(c.name, [&] {
      comm = ReadComm();
      key_name = PThread::GetCurrentThreadName();
      NIMB_LOG(LogTopic::general, kLogInfo, "named {}", c.name);
    });
    thread.Start();
    thread.Join();
    EXPECT_TRUE(thread.IsJoined());
    EXPECT_EQ(comm, c.system_name);
    EXPECT_EQ(key_name, c.name);
    // One capture spans all cases, so the lines are picked by this case's text.
    const auto lines = capture.LinesWith(std::string("named ") + c.name);
    // An assertion that ends the test, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogLine::Parse(lines[0])->thread, c.name);
  }
}

// The system name is the process name up to its first "/", then "/" and the thread name, cut to 15
// characters: "tool/x" gives "tool/main" and "/lead" gives "/main". The name PThread itself
// reports stays "main", without the prefix.
TEST(PThreadTest, ProcessNamePrefixOfTheApplicationThread) {
  struct Case {
    const char* process_name;
    const char* system_name;
  };
  const Case cases[] = {
      {"nimbstat", "nimbstat/main"},
      {"tool/x", "tool/main"},
      {"abcdefghijklmn", "abcdefghijklmn/"},   // 14 characters: cut by the system
      {"abcdefghijklmno", "abcdefghijklmno"},  // 15 characters: left unchanged
      {"/lead", "/main"},
  };
  for (const auto& c : cases) {
    std::string comm;
    std::string key_name;
    // A thread of its own stands in for the process's main thread.
    std::thread([&] {
      prctl(PR_SET_NAME, c.process_name, 0, 0, 0);
      FnThread app_thread("main", nullptr, true, [&] {
        comm = ReadComm();
        key_name = PThread::GetCurrentThreadName();
      });
      PThread::RunStatic(&app_thread);
    }).join();
    EXPECT_EQ(comm, c.system_name) << c.process_name;
    EXPECT_EQ(key_name, "main");
  }
}

TEST(PThreadTest, ThreadsServeTheApplicationOfTheirCreator) {
  TestApp app;
  app.MakeCurrent();
  AbstractApp* seen = nullptr;
  PThread* current = nullptr;
  FnThread thread("served", [&] {
    seen = PThread::GetCurrentApp();
    current = PThread::currentThread;
  });
  // Holds before Start, so the application comes from the thread that constructs the object, not
  // from the one that runs it.
  EXPECT_EQ(thread.GetApp(), &app);
  thread.Start();
  thread.Join();
  EXPECT_EQ(seen, &app);
  EXPECT_EQ(current, &thread);

  // A creator without an application gives threads without one.
  AbstractApp* other_app = &app;
  // The new std::thread has no current application although the test's thread still has one.
  // other_app starts as &app, so a null afterwards can only have come from orphan.GetApp().
  std::thread([&] {
    FnThread orphan("orphan", [] {});
    other_app = orphan.GetApp();
  }).join();
  EXPECT_EQ(other_app, nullptr);
}

// No thread runs here: the stop request belongs to the object and can be raised, read, waited for
// and cleared without Start. Reading does not use it up, since the wait after GetSelfTerminate
// still returns true.
TEST(PThreadTest, StopRequestAndWait) {
  FnThread idle("idle", [] {});
  EXPECT_FALSE(idle.GetSelfTerminate());
  idle.SelfTerminate();
  EXPECT_TRUE(idle.GetSelfTerminate());
  EXPECT_TRUE(idle.WaitForSelfTerminateOrder(5000));  // returns at once
  idle.ResetSelfTerminate();
  EXPECT_FALSE(idle.GetSelfTerminate());
  EXPECT_FALSE(idle.WaitForSelfTerminateOrder(20));  // waits out the time-out
}

TEST(PThreadTest, StopRequestWakesWaitingAndPollingThreads) {
  // A missed wake-up leaves the waiter asleep for ten minutes and the test
  // runner's time limit fails the test.
  FnThread* waiter_self = nullptr;
  int wake_ups = 0;
  // The time-out is in milliseconds: 600000 are ten minutes. A wait that returns false has timed
  // out and is begun again.
  FnThread waiter("waiter", [&] {
    while (!waiter_self->WaitForSelfTerminateOrder(600000)) ++wake_ups;
  });
  // The lambda is built before the thread object that it needs, so it reaches the object through a
  // pointer, which must be set before Start.
  waiter_self = &waiter;
  FnThread* poller_self = nullptr;
  FnThread poller("poller", [&] {
    while (!poller_self->GetSelfTerminate()) sched_yield();
  });
  poller_self = &poller;
  waiter.Start();
  poller.Start();
  // The waiter may or may not be asleep by now. A request that comes first must be kept for the
  // wait to find, and one that comes later must wake it.
  waiter.SelfTerminate();
  poller.SelfTerminate();
  waiter.Join();
  poller.Join();
  EXPECT_TRUE(waiter.GetSelfTerminate());
}

// An ID of 0 stands for "no thread". Detach still reports success with 0, and Join returns and
// leaves the object marked as joined.
TEST(PThreadTest, DetachOfAThreadNeverStarted) {
  FnThread thread("unstarted", [] {});
  EXPECT_EQ(thread.GetID(), 0u);
  EXPECT_EQ(thread.Detach(), 0);
  thread.Join();  // nothing to wait for
  EXPECT_TRUE(thread.IsJoined());
}

// A new thread inherits its creator's signal mask. The module starts between the block and the
// unblock, so it must keep both signals blocked whatever the creator does later. Both flags start
// with the value that fails the test, so a body that never ran cannot pass.
TEST(PThreadTest, InterruptSignalsBlockedForThreadsStartedMeanwhile) {
  bool blocked_in_module = false;
  bool blocked_after_unblock = true;
  std::thread([&] {
    ASSERT_TRUE(PThread::BlockInterruptSignals());
    FnThread module("module", [&] {
      sigset_t mask;
      // With a null new set the call changes nothing and only reads the current mask.
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked_in_module = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    });
    module.Start();
    ASSERT_TRUE(PThread::UnblockInterruptSignals());
    module.Join();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked_after_unblock = sigismember(&mask, SIGINT) == 1 || sigismember(&mask, SIGTERM) == 1;
  }).join();
  EXPECT_TRUE(blocked_in_module);
  EXPECT_FALSE(blocked_after_unblock);
}

TEST(PThreadTest, PriorityShift) {
  // Linux keeps a nice value per thread, and lowering it again generally needs a privilege, so the
  // shifts are made on a thread that ends here.
  std::thread([] {
    const id_t tid = static_cast<id_t>(gettid());
    const int before = getpriority(PRIO_PROCESS, tid);
    EXPECT_TRUE(PThread::ApplyPriorityShift(0));
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid), before);
    // 19 is the highest nice value; from there a shift by 1 could not give before + 1.
    if (before < 19) {
      EXPECT_TRUE(PThread::ApplyPriorityShift(1));
      EXPECT_EQ(getpriority(PRIO_PROCESS, tid), before + 1);
    }
  }).join();

  const int creator_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  // Outside the nice range of -20 to 19, so it cannot be taken for a value the thread has read.
  int module_nice = -100;
  FnThread module("niced",
                  [&] { module_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
  module.SetPriorityShift(2);
  module.Start();
  module.Join();
  // The system caps nice at 19: a creator at 0 gives 2, a creator at 18 gives 19 and not 20.
  EXPECT_EQ(module_nice, std::min(creator_nice + 2, 19));
}

TEST(PThreadTest, StartLogsAtContextLevel) {
  LogCapture capture(kLogCtx);
  FnThread thread("ctx-start", [] {});
  thread.Start();
  thread.Join();
  const auto lines = capture.LinesWith("Start normal thread ctx-start");
  ASSERT_EQ(lines.size(), 1u);
  const auto line = LogLine::Parse(lines[0]);
  EXPECT_EQ(line->level, "CTX");
  EXPECT_EQ(line->function, "Start");
}

// Builds a fake NUMA node directory with the given entries; names starting
// with "cpu" followed by a digit become directories, like the system's.
void MakeNodeDir(const std::string& dir, const std::vector<std::string>& entries) {
  std::filesystem::create_directories(dir);
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry;
    // "cpulist" has an "l" at index 3 and becomes a file, "cpu12" has a "1" and becomes a
    // directory. The size test comes first so that index 3 exists.
    if (entry.size() > 3 && entry.compare(0, 3, "cpu") == 0 && isdigit(entry[3])) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "x\n";
    }
  }
}

TEST(PThreadTest, NumaNodeCpuCount) {
  struct Case {
    std::vector<std::string> entries;
    int count;
    std::vector<int> cpus;
  };
  // In the last case cpu1024 is left out of both the count and the set, because cpu_set_t holds
  // the numbers 0 to 1023: four directories, count 3.
  const Case cases[] = {
      {{"cpu0", "cpu1", "cpulist", "cpumap", "meminfo"}, 2, {0, 1}},
      {{"cpu0"}, 1, {0}},
      {{"cpulist", "cpumap", "meminfo", "distance"}, 0, {}},  // a memory-only node
      {{}, 0, {}},
      {{"cpu3", "cpu12", "cpu1023", "cpu1024"}, 3, {3, 12, 1023}},
  };
  TempDir root;
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = root.path() + "/node" + std::to_string(n++);
    MakeNodeDir(dir, c.entries);
    cpu_set_t set;
    EXPECT_EQ(PThread::NrCoresOnNode(dir, set), c.count) << dir;
    EXPECT_EQ(CpusOf(set), c.cpus) << dir;
  }

  // Made after the table has run, so that only the missing directory's warning counts towards the
  // single line expected below.
  LogCapture capture(kLogWarn);
  cpu_set_t set;
  CPU_SET(5, &set);
  const std::string missing = root.path() + "/node99";
  EXPECT_EQ(PThread::NrCoresOnNode(missing, set), 0);
  // CPU 5 was put in before the call, so an empty set shows that it is cleared even when the
  // directory is missing.
  EXPECT_TRUE(CpusOf(set).empty());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = LogLine::Parse(lines[0]);
  EXPECT_EQ(line->level, "WARN");
  EXPECT_EQ(line->function, "NrCoresOnNode");
  EXPECT_EQ(line->message, missing + " dont exist");

  // A CPU number beyond a signed 32-bit value is refused by the conversion.
  const std::string huge = root.path() + "/huge";
  MakeNodeDir(huge, {"cpu99999999999"});
  EXPECT_THROW(PThread::NrCoresOnNode(huge, set), std::out_of_range);
}

// Points the node directory prefix at a scratch directory; the node number is appended straight to
// the prefix, so node 7 is read from ".../node7". The prefix is static state that outlasts the
// test, so TearDown must put the system's path back.
class NumaStartTest : public ::testing::Test {
 protected:
  void SetUp() override { PThread::SetNumaNodeDirPrefix(root_.path() + "/node"); }
  void TearDown() override { PThread::SetNumaNodeDirPrefix("/sys/devices/system/node/node"); }
  TempDir root_;
};

// Needs CPU 0 to be open to this process, since the thread is bound to that CPU alone. The comma
// after the last CPU is part of the expected message.
TEST_F(NumaStartTest, BindsToTheNodesCpus) {
  MakeNodeDir(root_.path() + "/node0", {"cpu0", "cpulist", "cpumap"});
  LogCapture capture(kLogInfo);
  std::vector<int> cpus;
  FnThread thread("numa-bound", [&] { cpus = CallingThreadCpus(); });
  thread.StartOnNumaNode(0);
  thread.Join();
  EXPECT_EQ(cpus, std::vector<int>{0});
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"Start thread: numa-bound on cpu set: 0,"});
}

TEST_F(NumaStartTest, FallsBackToAllCpusWithOneWarningPerProcess) {
  // The only test that takes the fallback: the warning is once per process.
  MakeNodeDir(root_.path() + "/node1", {"cpulist", "cpumap"});
  LogCapture capture(kLogWarn);
  // The baseline is the test thread's own mask, not every CPU of the machine, so the test also
  // holds in a restricted process.
  const std::vector<int> all_cpus = CallingThreadCpus();

  std::vector<int> cpus_missing;
  FnThread missing("numa-missing", [&] { cpus_missing = CallingThreadCpus(); });
  missing.StartOnNumaNode(7);
  missing.Join();
  EXPECT_EQ(cpus_missing, all_cpus);

  std::vector<int> cpus_empty;
  FnThread empty("numa-empty", [&] { cpus_empty = CallingThreadCpus(); });
  empty.StartOnNumaNode(1);
  empty.Join();
  EXPECT_EQ(cpus_empty, all_cpus);

  const auto lines = capture.Lines();
  // Two starts give two lines. Node 7 has no directory, which logs that fact and then the
  // fallback; node 1 exists without CPUs and falls back too, but the fallback warning has already
  // been given.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LogLine::Parse(lines[0])->message, root_.path() + "/node7 dont exist");
  const auto warning = LogLine::Parse(lines[1]);
  EXPECT_EQ(warning->function, "StartOnNumaNode");
  EXPECT_EQ(warning->message,
            "Failed to detect CPU cores for numa zone. Fall back to allowing all cores. "
            "failed_zone=7");
}

// The 22 in the message is EINVAL on Linux. The failed start leaves the ID at 0, as if the thread
// had never been started.
TEST(PThreadTest, EmptyCpuSetIsRefusedByTheSystem) {
  cpu_set_t set;
  CPU_ZERO(&set);
  FnThread thread("no-cpus", [] {});
  try {
    thread.StartOnCpuSet(set);
    thread.Join();
    FAIL() << "started on an empty CPU set";
  } catch (const PThreadCreateException& e) {
    EXPECT_STREQ(e.what(), "pthread_create (numa bind mode) failed: 22");
  }
  EXPECT_EQ(thread.GetID(), 0u);
}

// Faults raised for real. The sanitizers would report these operations
// before they fault, so they are left out of their checks here.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteThroughNull() {
  // The pointer itself is volatile, so the compiler must load it at run time and cannot act on
  // knowing that it is null.
  int* volatile target = nullptr;
  *target = 42;
}

// A volatile target for the results, so that the faulting division and read are not dropped as
// unused.
volatile int fault_sink = 0;

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
  // Volatile hides the zero from the compiler; on x86 the integer division then raises SIGFPE at
  // run time.
  volatile int zero = 0;
  fault_sink = 1 / zero;
}

__attribute__((noinline)) void ExecuteIllegalInstruction() { __builtin_trap(); }

__attribute__((noinline, no_sanitize("address", "undefined"))) void ReadPastEndOfMappedFile() {
  std::string path = (std::filesystem::temp_directory_path() / "nimb-sigbus-XXXXXX").string();
  const int fd = mkstemp(path.data());
  // Nothing after the fault runs, so the name is removed at once; the open descriptor, and later
  // the mapping, keep the file alive.
  unlink(path.c_str());
  // The file is empty, so its first page has no backing: reading it faults.
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  close(fd);
  // The address is mapped but lies past the end of the file, which gives SIGBUS and not SIGSEGV.
  fault_sink = page[0];
}

// ThreadSanitizer runs the handlers of real faults inside its own signal
// handling, which an exception thrown from the handler cannot leave.
#if defined(__SANITIZE_THREAD__)
#define SKIP_REAL_FAULTS_UNDER_TSAN() \
  GTEST_SKIP() << "real faults are not raised under ThreadSanitizer"
#else
// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body.
#define SKIP_REAL_FAULTS_UNDER_TSAN() (void)0
#endif

// Signal handlers belong to the whole process, so the defaults are put back after each test;
// otherwise a real crash in a later test would run a leftover handler.
class FatalSignalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
  }
};

// The handler runs on the faulting thread, logs, stops the modules and throws. The exception
// unwinds the body, so went_on stays false, and ends as one recorded failure of the application.
TEST_F(FatalSignalTest, FaultInAModuleThreadEndsInTheModuleExceptionPath) {
  SKIP_REAL_FAULTS_UNDER_TSAN();
  struct Case {
    const char* name;
    void (*fault)();
    const char* log_message;
    const char* exception_message;
  };
  const Case cases[] = {
      {"segv", WriteThroughNull, "Received a SIGSEGV. Trying to shut down...",
       "Segmentation fault"},
      {"fpe", DivideByZero, "Received a SIGFPE. Trying to shut down...",
       "Floating point exception"},
      {"ill", ExecuteIllegalInstruction, "Received a SIGILL. Trying to shut down...",
       "Illegal instruction"},
      {"bus", ReadPastEndOfMappedFile, "Received a SIGBUS. Trying to shut down...",
       "Bus error (bad memory access)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(kLogErr);
    TestApp app;
    // Must come before the module is constructed, because a PThread takes the application of its
    // creator and the failure is recorded there.
    app.MakeCurrent();
    bool went_on = false;
    const std::string module_name = std::string("module-") + c.name;
    FnThread module(module_name, [&] {
      c.fault();
      went_on = true;
    });
    module.Start();
    module.Join();

    EXPECT_FALSE(went_on);
    const auto failures = app.module_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].is_signal);
    EXPECT_EQ(failures[0].message, c.exception_message);
    EXPECT_EQ(failures[0].thread_name, module_name);
    // Once from the signal handler, once from the module-exception handler.
    EXPECT_EQ(app.stop_modules_calls(), 2);
    EXPECT_TRUE(app.GetSelfTerminate());

    const auto lines = capture.Lines();
    // Only a lower bound, because the lines that follow "Backtrace:" are left open.
    ASSERT_GE(lines.size(), 2u);
    const auto signal_line = LogLine::Parse(lines[0]);
    ASSERT_TRUE(signal_line);
    EXPECT_EQ(signal_line->level, "ERR");
    EXPECT_EQ(signal_line->function, "SignalHandler");
    EXPECT_EQ(signal_line->thread, module_name);
    EXPECT_EQ(signal_line->message, c.log_message);
    EXPECT_EQ(LogLine::Parse(lines[1])->message, "Backtrace:");
  }
}

TEST_F(FatalSignalTest, FaultWithoutLoggerStillStopsModulesAndThrows) {
  SKIP_REAL_FAULTS_UNDER_TSAN();
  // No capture is made here, and this makes sure that no logger is left from elsewhere, so the
  // handler really runs without one.
  ASSERT_EQ(Logger::logger_, nullptr);
  TestApp app;
  app.MakeCurrent();
  FnThread module("module-quiet", [] { WriteThroughNull(); });
  module.Start();
  module.Join();
  const auto failures = app.module_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Segmentation fault");
  EXPECT_EQ(app.stop_modules_calls(), 2);
}

// SignalHandler is called as a plain function and no signal is raised. The 10 and 12 in the
// messages are the Linux numbers of SIGUSR1 and SIGUSR2 on common platforms.
TEST_F(FatalSignalTest, HandlerMessagesForAbortAndOtherSignals) {
  struct Case {
    int sig;
    bool with_app;
    const char* log_message;
    const char* exception_message;
  };
  const Case cases[] = {
      {SIGUSR1, true, "Received an unknown signal. Trying to shut down... signal=10",
       "Unknown signal"},
      {SIGUSR2, false, "Received an unknown signal. Trying to shut down... signal=12",
       "Unknown signal"},
      {SIGABRT, true, "Received a SIGABRT. Trying to shut down...", "Abnormal termination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    LogCapture capture(kLogErr);
    TestApp app;
    std::string caught;
    std::thread([&] {
      // A fresh std::thread has no current application, so skipping this call tests the handler
      // without one.
      if (c.with_app) app.MakeCurrent();
      try {
        PThread::SignalHandler(c.sig);
      } catch (const SignalException& e) {
        caught = e.what();
      }
    }).join();
    EXPECT_EQ(caught, c.exception_message);
    // One call, not the two of the module tests: the exception is caught above and never reaches
    // the module-exception handler. Without a current application the count stays 0.
    EXPECT_EQ(app.stop_modules_calls(), c.with_app ? 1 : 0);
    const auto messages = capture.Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], c.log_message);
    EXPECT_EQ(messages[1], "Backtrace:");
  }
}

}  // namespace
