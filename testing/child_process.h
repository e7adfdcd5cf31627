// ChildProcess: a program that a test or fixture runs, either a server kept
// running until Stop (or the destructor) or a command run to its end with
// its output captured. The object owns the process: its destructor stops it
// (SIGTERM, then SIGKILL after the grace time) and reaps it.
//
// Children get a parent-death signal tied to the thread that started them,
// so none outlives a crashed test program; start and stop a server from one
// thread that lives as long as it (the test main thread).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class ChildProcess {
 public:
  struct Spec {
    // argv[0] is looked up in PATH.
    std::vector<std::string> argv;
    // "NAME=value" entries set in the child's environment (replacing the
    // caller's value of NAME).
    std::vector<std::string> env;
    // Variables of the caller whose names start with one of these are not
    // passed on.
    std::vector<std::string> env_drop_prefixes;
    // Working directory; empty: the caller's.
    std::string dir;
    // Standard output and error are appended to this file; empty: /dev/null.
    std::string log_file;
  };

  // Starts the program; null with the reason in *error when it cannot be
  // started (a program missing from PATH is reported by name).
  static std::unique_ptr<ChildProcess> Start(const Spec& spec, std::string* error);

  // Runs the program to its end. The exit code (-1 when it could not run or
  // died of a signal); its standard output, and its standard error too when
  // `with_stderr`, in *out.
  static int Run(const Spec& spec, std::string* out, bool with_stderr = false);

  // Whether `program` is found in PATH (or is an executable path).
  static bool InPath(const std::string& program);

  // `n` distinct free loopback ports: all are bound at once, so no two are the
  // same, then released for a server to take (it may lose one to another
  // process in between; fixtures retry their start on fresh ports).
  static std::vector<int> FreeLoopbackPorts(int n);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has ended (it is then reaped; *status gets the wait
  // status).
  bool Exited(int* status = nullptr);
  // Sends `signal` and waits up to `grace_ms` for the end, then SIGKILL.
  void Stop(int signal, int grace_ms = 1000);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  static pid_t Spawn(const Spec& spec, int out_fd, int err_fd, std::string* error);

  pid_t pid_;
  bool reaped_ = false;
};
