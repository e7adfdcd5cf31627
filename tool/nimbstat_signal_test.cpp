// SIGINT and SIGTERM sent to a running nimbstat: the first is reported in
// the log and does not end the command (its result is the exit code); a
// second one of the same kind ends the process by the default action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgs/get_node_info_msg.h"
#include "testing/wire_peer.h"
#include "tool/run_nimbstat_test_util.h"

namespace {

using ::testing::HasSubstr;
using Action = WirePeer::Action;

int CountLines(std::string const& text, std::string const& part) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> Args(WirePeer& peer, std::string const& timeout_ms) {
  return {"--checkalive",
          "--ip=127.0.0.1",
          "--type=mgr",
          "--port=" + std::to_string(peer.port()),
          "--timeout_recv_polling_ms=" + timeout_ms,
          "--enable_log=true",
          "--log_level=3"};
}

TEST(NimbstatSignals, FirstSignalIsLoggedAndTheCommandGoesOn) {
  struct Case {
    int sig;
    std::string line;
  };
  const Case cases[] = {{SIGINT, "Received a SIGINT. Shutting down..."},
                        {SIGTERM, "Received a SIGTERM. Shutting down..."}};
  for (auto const& c : cases) {
    WirePeer peer;
    // The first control request waits in silence until its time-out; the
    // retry is answered.
    peer.Script(GetNodeInfoMsg::kType, {Action::Silence()});
    NimbstatChild child = StartNimbstat(Args(peer, "4000"));
    ASSERT_GT(child.pid, 0);
    // The request is out, so the handler is installed.
    ASSERT_TRUE(peer.WaitForMessages(2, 60000));
    ASSERT_EQ(kill(child.pid, c.sig), 0);
    const NimbstatRun run = FinishNimbstat(child);
    EXPECT_EQ(run.term_signal, 0) << c.line;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(CountLines(run.out, c.line), 1) << run.out;
    EXPECT_EQ(CountLines(run.out, "Shutting down"), 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(" SignalHandler:"));
    EXPECT_THAT(run.out, HasSubstr(") osd_id=0 is OK\n"));
    EXPECT_THAT(run.out, HasSubstr("] All modules stopped. Exiting now\n"));
    EXPECT_EQ(run.err, "");
  }
}

TEST(NimbstatSignals, SecondSignalEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    WirePeer peer;
    peer.SetDefault(GetNodeInfoMsg::kType, Action::Silence());
    // A time-out far beyond the test: only the signal can end the run early.
    NimbstatChild child = StartNimbstat(Args(peer, "600000"));
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(peer.WaitForMessages(2, 60000));
    // The first signal is taken by the handler, which restores the default
    // action; one of the next ends the process.
    ASSERT_EQ(kill(child.pid, sig), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(child.pid, sig);
    }
    ASSERT_EQ(done, child.pid) << "still running after repeated signals";
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    close(child.out_fd);
    close(child.err_fd);
  }
}

}  // namespace
