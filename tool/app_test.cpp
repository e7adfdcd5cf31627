// The tool's application object run in process with "--version": the data
// objects it serves afterwards through the application interface, and the
// local node's identity.
#include "tool/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "msgs/get_node_info_msg.h"
#include "net/local_node.h"
#include "net/local_node_conn_pool.h"
#include "net/net_filter.h"
#include "testing/log_capture.h"
#include "testing/wire_peer.h"
#include "tool/app_test_util.h"
#include "tool/cmd.h"
#include "tool/program.h"
#include "tool/run_cmds.h"
#include "tool/version.h"

namespace {

using ::testing::StartsWith;

bool IsUpperHex(std::string const& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

class AppRun : public ::testing::Test {
 protected:
  void SetUp() override {
    AbstractApp::did_runtime_check_ = true;
    app_ = std::make_unique<App>(2, argv_);
    Program::app = app_.get();
    ::testing::internal::CaptureStdout();
    PThread::RunStatic(app_.get());
    out_ = ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    // The thread entry made the application this thread's own; undo that
    // before it goes.
    pthread_setspecific(PThread::appKey, nullptr);
    PThread::currentThread = nullptr;
    app_.reset();
    Program::app = nullptr;
    std::set_new_handler(nullptr);
  }

  SavedStopSignals saved_signals_;
  char prog_[9] = "nimbstat";
  char version_[10] = "--version";
  char* argv_[3] = {prog_, version_, nullptr};
  std::unique_ptr<App> app_;
  std::string out_;
};

TEST_F(AppRun, DataObjectsAndLocalNode) {
  ASSERT_EQ(app_->result_code(), 0);
  EXPECT_EQ(out_, std::string("Version: ") + kToolVersionStr + "\n");

  // Filters exist and are empty without files; the other objects exist.
  ASSERT_NE(app_->net_filter(), nullptr);
  ASSERT_NE(app_->tcp_filter(), nullptr);
  EXPECT_EQ(app_->net_filter()->count(), 0u);
  EXPECT_EQ(app_->tcp_filter()->count(), 0u);
  EXPECT_NE(app_->ack_store(), nullptr);
  EXPECT_NE(app_->net_msg_factory(), nullptr);
  EXPECT_NE(app_->common_config(), nullptr);
  EXPECT_NE(Logger::logger_.get(), nullptr);
  // Facilities the tool does not have.
  EXPECT_EQ(app_->mgr_nodes(), nullptr);
  EXPECT_EQ(app_->udp_server(), nullptr);
  EXPECT_EQ(app_->GetNicDetector(), nullptr);
  EXPECT_TRUE(app_->sync_nic_list().empty());
  EXPECT_EQ(app_->GetNodeType(), NodeType::client);

  // The sorted local list, the same through both accessors.
  ASSERT_NE(app_->local_nic_list_ptr(), nullptr);
  EXPECT_FALSE(app_->local_nic_list_ptr()->empty());
  EXPECT_EQ(app_->local_nic_list().size(), app_->local_nic_list_ptr()->size());

  LocalNode* node = app_->local_node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, NodeType::client);
  EXPECT_EQ(node->num_id, 0u);
  EXPECT_EQ(node->port_udp, 0);
  EXPECT_EQ(node->port_tcp(), 0);
  {
    const Node::Attributes attributes = node->GetAttributes();
    EXPECT_EQ(attributes.version, kToolVersionNum);
    EXPECT_EQ(attributes.version_str, kToolVersionStr);
  }
  // Two pools of its own, each over the sorted local list.
  auto* normal = dynamic_cast<LocalNodeConnPool*>(node->conn_pool.get());
  auto* sync = dynamic_cast<LocalNodeConnPool*>(node->sync_pool.get());
  ASSERT_NE(normal, nullptr);
  ASSERT_NE(sync, nullptr);
  EXPECT_NE(normal, sync);
  std::vector<std::string> expected;
  for (auto const& nic : *app_->local_nic_list_ptr()) expected.push_back(nic.ip.ToStr());
  for (auto* pool : {normal, sync}) {
    std::vector<std::string> ips;
    for (auto const& nic : pool->nic_list()) ips.push_back(nic.ip.ToStr());
    EXPECT_EQ(ips, expected);
  }

  // "<node name>-<pid>-<ms>-ctl", numbers in upper-case hexadecimal.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string prefix = std::string(host) + "-";
  ASSERT_THAT(node->id, StartsWith(prefix));
  std::string rest = node->id.substr(prefix.size());
  const size_t dash1 = rest.find('-');
  ASSERT_NE(dash1, std::string::npos);
  const std::string pid = rest.substr(0, dash1);
  EXPECT_TRUE(IsUpperHex(pid));
  EXPECT_EQ(std::stoul(pid, nullptr, 16), static_cast<unsigned long>(getpid()));
  rest = rest.substr(dash1 + 1);
  const size_t dash2 = rest.find('-');
  ASSERT_NE(dash2, std::string::npos);
  const std::string ms = rest.substr(0, dash2);
  EXPECT_TRUE(IsUpperHex(ms));
  EXPECT_LE(ms.size(), 8u);
  EXPECT_NE(ms[0], '0');
  EXPECT_EQ(rest.substr(dash2), "-ctl");
}

// A command that throws what the test gives it.
template <typename E>
class ThrowingCmd : public Cmd {
 public:
  ThrowingCmd() : Cmd(false) {}
  int Execute() override { throw E("command failed here"); }
};

class ReturningCmd : public Cmd {
 public:
  ReturningCmd() : Cmd(false) {}
  int Execute() override { return 42; }
};

TEST_F(AppRun, CommandResultsAndFailures) {
  // The run's own logger (level 0) steps aside for a capturing one.
  std::unique_ptr<Logger> run_logger = std::move(Logger::logger_);
  auto log_holder = std::make_unique<LogCapture>(kLogErr);
  LogCapture& log = *log_holder;
  struct Case {
    RunCmdsElem row;
    int result;
    std::string err;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{"--x", Instantiate<ReturningCmd>, nullptr, false, false}, 42, "", {}},
      {{"--x", Instantiate<ThrowingCmd<CmdInterruptedException>>, nullptr, false, false},
       3,
       "",
       {"Execution interrupted by signal"}},
      {{"--x", Instantiate<ThrowingCmd<ModuleInitException>>, nullptr, false, false},
       3,
       "command failed here\n",
       {"err=command failed here"}},
      {{"--x", Instantiate<ThrowingCmd<InvalidArgsException>>, nullptr, false, false},
       3,
       "command failed here\n",
       {}},
  };
  for (auto const& c : cases) {
    const size_t before = log.Messages().size();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app_->ExecuteCmd(&c.row), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    const auto messages = log.Messages();
    EXPECT_EQ(
        std::vector<std::string>(messages.begin() + static_cast<long>(before), messages.end()),
        c.logged);
  }
  // Any other exception, and a row without a factory, leave ExecuteCmd.
  const RunCmdsElem other{"--x", Instantiate<ThrowingCmd<std::runtime_error>>, nullptr, false,
                          false};
  EXPECT_THROW(app_->ExecuteCmd(&other), std::runtime_error);
  const RunCmdsElem empty{"--x", nullptr, nullptr, false, false};
  EXPECT_THROW(app_->ExecuteCmd(&empty), std::bad_function_call);
  log_holder.reset();
  Logger::logger_ = std::move(run_logger);
}

// An exception other than a configuration error ends the run with the
// "Unrecoverable error" block and result 3: here a second process logger.
TEST(AppRunFailure, SecondLoggerIsAnUnrecoverableError) {
  SavedStopSignals saved_signals;
  {
    LogCapture log(kLogErr);
    AbstractApp::did_runtime_check_ = true;
    char prog[] = "nimbstat";
    char version[] = "--version";
    char* argv[] = {prog, version, nullptr};
    auto app = std::make_unique<App>(2, argv);
    Program::app = app.get();
    ::testing::internal::CaptureStderr();
    app->Run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\nUnrecoverable error: attempted to create a second system-wide logger\n\n");
    EXPECT_EQ(app->result_code(), 3);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"err=attempted to create a second system-wide logger"});
    // The process logger is the capture's, not the application's: hand it
    // back before the application would delete it.
    std::unique_ptr<Logger> keep = std::move(Logger::logger_);
    app.reset();
    Logger::logger_ = std::move(keep);
    Program::app = nullptr;
    std::set_new_handler(nullptr);
  }
}

// Program::main records the calling thread's id in the application before
// it runs the application on that thread: a request the command sends sees
// the id in the running application.
TEST(ProgramMain, RecordsTheMainThreadInTheApplication) {
  SavedStopSignals saved_signals;
  WirePeer peer;
  std::mutex mutex;
  pthread_t seen = 0;
  bool asked = false;
  peer.set_on_message([&](WirePeer::Received const& m) {
    if (m.type != GetNodeInfoMsg::kType || Program::app == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    seen = Program::app->GetID();
    asked = true;
  });
  std::vector<std::string> words{"nimbstat", "--checkalive", "--type=mds", "--ip=127.0.0.1",
                                 "--port=" + std::to_string(peer.port())};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  const int result = Program::main(static_cast<int>(words.size()), argv.data());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The thread entry made the (now deleted) application this thread's own.
  pthread_setspecific(PThread::appKey, nullptr);
  PThread::currentThread = nullptr;
  std::set_new_handler(nullptr);
  EXPECT_EQ(result, 0) << out;
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(pthread_equal(seen, pthread_self()));
}

}  // namespace
