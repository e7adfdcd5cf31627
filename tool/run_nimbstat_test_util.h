// RunNimbstat: runs the built nimbstat program as a child process for the
// tests and collects its exit code, standard output and standard error;
// StartNimbstat and FinishNimbstat split that for tests that signal the
// running process.
// The child inherits the calling thread's network namespace, so a test
// body running inside NetNs sees the namespace's interfaces.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

struct NimbstatRun {
  int exit_code = -1;   // -1: did not exit normally
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// A started nimbstat: its process id and the read ends of its output.
struct NimbstatChild {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

inline NimbstatChild StartNimbstat(std::vector<std::string> const& args) {
  NimbstatChild child;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) return child;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> all{NIMBSTAT_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, NIMBSTAT_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return child;
  }
  child.pid = pid;
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// Reads the child's output until it closes both streams, then reaps it. A
// child still running after `limit` is killed (term_signal SIGKILL), so that
// a nimbstat that hangs fails its test instead of holding it.
inline NimbstatRun FinishNimbstat(NimbstatChild& child,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  NimbstatRun run;
  if (child.pid < 0) return run;
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (open_count > 0) {
    int wait_ms = -1;
    if (!killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(child.pid, SIGKILL);
        killed = true;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  child = NimbstatChild{};
  return run;
}

inline NimbstatRun RunNimbstat(std::vector<std::string> const& args) {
  NimbstatChild child = StartNimbstat(args);
  return FinishNimbstat(child);
}
