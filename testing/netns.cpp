/*
 * Runs a test body on a worker thread that first leaves the host's network namespace. unshare()
 * moves just the calling thread, and a child process starts in the namespace of the thread that
 * spawned it, so commands must be issued from that worker.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

int NetNs::RunCommand(std::string const& args, std::string* output) {
  std::vector<std::string> words{"ip"};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  // Taken once `words` is complete: growing the vector could move the strings and leave these
  // pointers dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec keeps the raw pipe ends out of the child, which holds just the two copies made
  // by dup2.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop, which would otherwise never see end of
  // file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    if (output) *output = std::string("cannot run ip: ") + std::strerror(rc);
    return -1;
  }
  char buf[512];
  ssize_t n;
  // Drained before waitpid, and even without `output`: a child facing a full pipe would block and
  // never exit.
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
    if (output) output->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetNs::Ip(std::string const& args) {
  std::string output;
  int rc = RunCommand(args, &output);
  EXPECT_EQ(rc, 0) << "ip " << args << ": " << output;
  return rc == 0;
}

bool NetNs::AddVethPair(std::string const& name, std::string const& peer) {
  return Ip("link add " + name + " type veth peer name " + peer) &&
         Ip("link set " + name + " up") && Ip("link set " + peer + " up");
}

std::string NetNs::Run(std::function<void(NetNs&)> body) {
  std::string skip;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("network namespaces are not available here (unshare: ") +
             std::strerror(errno) + ")";
      return;
    }
    std::string output;
    if (RunCommand("link set lo up", &output) != 0) {
      skip = "cannot configure the test network namespace with the ip tool: " + output;
      return;
    }
    NetNs ns;
    body(ns);
  });
  worker.join();
  return skip;
}
