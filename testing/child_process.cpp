/*
 * Forks and executes programs with a chosen environment, directory and output. Start and Run share
 * Spawn: Start sends the output to a log file and returns an object that owns the process, while
 * Run reads a pipe to its end and returns the exit code. In an owned process reaped_ records that
 * the pid was waited for; from then on the number may belong to another process, so Exited and
 * Stop no longer touch it.
 */
#include "testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null is the end mark that exec expects.
std::vector<char*> PointersOf(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  for (auto& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

std::vector<std::string> EnvironmentOf(const ChildProcess::Spec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& prefix : spec.env_drop_prefixes) {
      drop = drop || name.compare(0, prefix.size(), prefix) == 0;
    }
    for (const std::string& set : spec.env) {
      // Comparing with the "=" included keeps longer names apart: an entry PATHX=1 does not
      // replace PATH, as "PATHX" differs from "PATH=".
      drop = drop || set.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  return env;
}

void WaitFor(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool ChildProcess::InPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry count: for "/bin:" the second round starts at 5, the length, and
  // yields "". An empty entry means the current directory, as it does for a shell.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string file = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<int> ChildProcess::FreeLoopbackPorts(int n) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one and getsockname tells which. A failure ends
    // the loop early, so callers must compare the size of the result with `n`.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// Returns the pid, or -1 with the reason in *error. What fails after the fork shows only as an
// exit code: 126 for chdir, 127 for exec.
pid_t ChildProcess::Spawn(const Spec& spec, int out_fd, int err_fd, std::string* error) {
  if (spec.argv.empty()) {
    *error = "no program to run";
    return -1;
  }
  if (!InPath(spec.argv[0])) {
    *error = spec.argv[0] + " is not installed (not found in PATH)";
    return -1;
  }
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = EnvironmentOf(spec);
  std::vector<char*> argv = PointersOf(args);
  std::vector<char*> envp = PointersOf(env);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would send no death signal; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // Blocked and ignored signals stay so across exec. With SIGTERM blocked, the program would sit
    // out the whole grace time in Stop.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    // Copies made by dup2 lose the close-on-exec flag, so the program keeps 0, 1 and 2, while
    // inherited descriptors from 3 up are closed below.
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    close_range(3, ~0U, 0);
    if (dir && chdir(dir) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) *error = std::string("fork: ") + strerror(errno);
  return pid;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const Spec& spec, std::string* error) {
  int log_fd = -1;
  if (!spec.log_file.empty()) {
    log_fd = open(spec.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      *error = "cannot open " + spec.log_file + ": " + strerror(errno);
      return nullptr;
    }
  }
  pid_t pid = Spawn(spec, log_fd, log_fd, error);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

int ChildProcess::Run(const Spec& spec, std::string* out, bool with_stderr) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::string error;
  pid_t pid = Spawn(spec, pipe_fds[1], with_stderr ? pipe_fds[1] : -1, &error);
  // Without this close the read loop would wait for ever, since the pipe reports its end only when
  // no writer is left. After a failed Spawn it makes the first read return 0.
  close(pipe_fds[1]);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (pid < 0) {
    if (out) *out = error;
    return -1;
  }
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would block, and
  // waiting first would block both.
  WaitFor(pid, &status);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::~ChildProcess() { Stop(SIGTERM); }

bool ChildProcess::Exited(int* status) {
  if (reaped_) return true;
  int st = 0;
  // WNOHANG gives 0 while the child still runs, so this call does not block.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  if (status) *status = st;
  return true;
}

void ChildProcess::Stop(int signal, int grace_ms) {
  if (reaped_) return;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  // The exit is polled every 5 ms and checked before the deadline, so a process that has just
  // ended is not sent SIGKILL.
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      WaitFor(pid_, &status);
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
