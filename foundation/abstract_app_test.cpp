/*
 * Tests the application base class through the TestApp subclass: the order of its virtual
 * operations, its default answers, the list of worker records, the joining of module threads and
 * the handler for failed allocations. LogCapture objects make the log output checkable, so silence
 * can be tested as well as messages. The AppGuards tests first make their application the current
 * one. The last test runs an application in a thread of its own and hands control back and forth
 * with a promise, a stop request and a join.
 */
#include "foundation/abstract_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/work.h"
#include "testing/fn_thread.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "testing/vtable_slot.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Components built apart from a program call the application through these
// slots, so their order is fixed.
TEST(AbstractAppTest, VirtualOperationsKeepTheirSlots) {
  // Each row pairs the slot found in the class with the fixed one. SelfTerminate and Run come from
  // the thread base, so a virtual operation added there shifts the rows below as well. One
  // inserted before ack_store would move it from 16 to 17, and callers built earlier would reach
  // the wrong function.
  const long cases[][2] = {
      {VtableSlot(&AbstractApp::SelfTerminate), 2},
      {VtableSlot(&AbstractApp::Run), 3},
      {VtableSlot(&AbstractApp::RefMasterMgmt), 4},
      {VtableSlot(&AbstractApp::StopModules), 5},
      {VtableSlot(&AbstractApp::HandleModuleException), 6},
      {VtableSlot(&AbstractApp::common_config), 7},
      {VtableSlot(&AbstractApp::net_filter), 8},
      {VtableSlot(&AbstractApp::tcp_filter), 9},
      {VtableSlot(&AbstractApp::net_msg_factory), 10},
      {VtableSlot(&AbstractApp::getUDPServer), 11},
      {VtableSlot(&AbstractApp::work_queue), 12},
      {VtableSlot(&AbstractApp::GetControlQueue), 13},
      {VtableSlot(&AbstractApp::app_start), 14},
      {VtableSlot(&AbstractApp::cidr_states_map), 15},
      {VtableSlot(&AbstractApp::ack_store), 16},
      {VtableSlot(&AbstractApp::mgr_nodes), 17},
      {VtableSlot(&AbstractApp::local_node), 18},
      {VtableSlot(&AbstractApp::local_nic_list), 19},
      {VtableSlot(&AbstractApp::local_nic_list_ptr), 20},
      {VtableSlot(&AbstractApp::sync_nic_list_ptr), 21},
      {VtableSlot(&AbstractApp::sync_nic_list), 22},
      {VtableSlot(&AbstractApp::GetNicDetector), 23},
      {VtableSlot(&AbstractApp::getSocketConndetector), 24},
      {VtableSlot(&AbstractApp::getAbstractNodeMapFromType), 25},
      {VtableSlot(&AbstractApp::GetNodeType), 26},
      {VtableSlot(&AbstractApp::GetConfigQueue), 27},
      {VtableSlot(&AbstractApp::AppStoreInit), 28},
      {VtableSlot(&AbstractApp::AppStoreUnsetReloaded), 29},
      {VtableSlot(&AbstractApp::GetStatefulMsgSvrByFD), 30},
      {VtableSlot(&AbstractApp::IsExceededInodeProjQuota), 31},
      {VtableSlot(&AbstractApp::QueryCidrByIp), 32},
      {VtableSlot(&AbstractApp::CheckCidr), 33},
      {VtableSlot(&AbstractApp::ready_for_io), 34},
      {VtableSlot(&AbstractApp::StartWorker), 35},
      {VtableSlot(&AbstractApp::StartListener), 36},
      {VtableSlot(&AbstractApp::DownloadAndApplyDynamicConfig), 37},
      {VtableSlot(&AbstractApp::GetWorkInfo), 38},
  };
  // EXPECT goes on after a mismatch, so one run lists all the slots that moved.
  for (auto const& c : cases) EXPECT_EQ(c[0], c[1]) << "slot " << c[1];
}

TEST(AbstractAppTest, FacilitiesAProgramLacksAreAbsent) {
  TestApp app;
  EXPECT_EQ(app.getUDPServer(), nullptr);
  EXPECT_EQ(app.work_queue(), nullptr);
  EXPECT_EQ(app.GetControlQueue(), nullptr);
  EXPECT_FALSE(app.app_start());
  EXPECT_TRUE(app.cidr_states_map().empty());
  EXPECT_TRUE(app.sync_nic_list_ptr() == nullptr);
  // No local NIC list: the reference accessor refuses instead of reading
  // through the empty pointer.
  ASSERT_TRUE(app.local_nic_list_ptr() == nullptr);
  EXPECT_THROW(app.local_nic_list(), std::logic_error);
  EXPECT_EQ(app.GetNicDetector(), nullptr);
  EXPECT_EQ(app.getSocketConndetector(), nullptr);
  EXPECT_EQ(app.getAbstractNodeMapFromType(NodeType::mds), nullptr);
  // The qualified name calls the base version directly, whatever TestApp overrides.
  EXPECT_EQ(app.AbstractApp::GetNodeType(), NodeType{0});
  EXPECT_TRUE(app.AppStoreInit(true, false, true));
  app.AppStoreUnsetReloaded();
  EXPECT_EQ(app.GetStatefulMsgSvrByFD(3), nullptr);
  EXPECT_FALSE(app.IsExceededInodeProjQuota(12));
  EXPECT_FALSE(app.CheckCidr("10.0.0.0/8"));
  EXPECT_FALSE(app.ready_for_io());
  EXPECT_FALSE(app.limited_mgr_search);
  EXPECT_FALSE(app.unbound_tcp_routing);
  EXPECT_EQ(app.AbstractApp::RefMasterMgmt(0), nullptr);
}

TEST(AbstractAppTest, DefaultsThatShouldNeverRunLogABug) {
  struct Case {
    const char* function;
    std::function<void(AbstractApp&)> call;
  };
  const Case cases[] = {
      {"GetConfigQueue", [](AbstractApp& a) { EXPECT_EQ(a.GetConfigQueue(), nullptr); }},
      {"StartWorker", [](AbstractApp& a) { a.StartWorker(nullptr); }},
      {"StartListener", [](AbstractApp& a) { a.StartListener(nullptr, 3); }},
      {"DownloadAndApplyDynamicConfig", [](AbstractApp& a) { a.DownloadAndApplyDynamicConfig(); }},
  };
  TestApp app;
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one line limited to this call.
    LogCapture capture(kLogErr);
    c.call(app);
    const auto lines = capture.Lines();
    // Stops the test here if nothing was logged, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.function;
    const auto line = LogLine::Parse(lines[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, "ERR");
    // The line must carry the name of the operation, not that of the helper that writes the log
    // entry.
    EXPECT_EQ(line->function, c.function);
    EXPECT_EQ(line->message, "BUG!!! Run here unexpected");
  }
  // With the threshold at fatal, the error that StartWorker logged above must not appear.
  LogCapture quiet(kLogFatal);
  app.StartWorker(nullptr);
  EXPECT_EQ(quiet.Contents(), "");
}

// Slots 4 and 38 need layers above this folder; a program that has them
// overrides the slots.
TEST(AbstractAppTest, SlotsOfHigherLayersAnswerNothingHere) {
  TestApp app;
  // The stale entry shows that the header is replaced and not appended to; the row below shows
  // that existing rows are left alone.
  AbstractApp::WorkInfoHeader header = {"stale"};
  AbstractApp::WorkInfoRows rows = {{"kept"}};
  app.GetWorkInfo(0, header, rows);
  EXPECT_EQ(header,
            (AbstractApp::WorkInfoHeader{"start_time", "name", "op_type", "used_ms", "details"}));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(app.AbstractApp::RefMasterMgmt(7000), nullptr);
}

TEST(AbstractAppTest, WorkInfoListHoldsWeakReferences) {
  TestApp app;
  auto first = std::make_shared<WorkInfo>();
  auto second = std::make_shared<WorkInfo>();
  // Added from another thread, which is joined at once, so this record is certain to come before
  // the second.
  std::thread([&] { app.AddWorkInfo(first); }).join();
  app.AddWorkInfo(second);
  // Drops the last strong reference. The list must not keep the record alive, yet its entry stays,
  // since two entries are far below the pruning floor of 64.
  first.reset();
  const auto list = app.work_info_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.front().expired());
  EXPECT_EQ(list.back().lock(), second);
}

// Workers come and go with no work-time query between: the entries of the
// ended ones are dropped as records are added, so the list stays within
// twice the live workers (or the floor), and the query still visits exactly
// the live records in the order they were added.
TEST(AbstractAppTest, WorkInfoListStaysNearTheLiveWorkers) {
  // With 5 live records the floor decides the bound, max(64, 10) = 64; with 200 the doubling does,
  // max(64, 400) = 400.
  for (const size_t live : {size_t{5}, size_t{200}}) {
    TestApp app;
    std::vector<std::shared_ptr<WorkInfo>> kept;
    std::vector<std::string> kept_names;
    size_t longest = 0;
    for (size_t i = 0; i < 10000; ++i) {
      auto info = std::make_shared<WorkInfo>(1, "w" + std::to_string(i));
      app.AddWorkInfo(info);
      // Every tenth record of the first stretch stays live to the end.
      if (i % 10 == 0 && kept.size() < live) {
        // With 5 to keep, the last one is w40; with 200 it is w1990. The records after that expire
        // at the end of their round.
        kept.push_back(info);
        kept_names.push_back(info->worker_name);
      }
      // Measured after each addition. Pruning comes before the new record is appended, so the list
      // can reach the mark but not pass it.
      longest = std::max(longest, app.work_info_list().size());
    }
    const size_t bound = std::max(AbstractApp::kWorkInfoPruneFloor, 2 * live);
    EXPECT_LE(longest, bound) << "live=" << live;
    // Pruning may remove expired entries only, so the length can never fall below the number of
    // kept records.
    EXPECT_GE(app.work_info_list().size(), live);

    std::vector<std::string> visited;
    app.VisitWorkInfos([&](WorkInfo& w) { visited.push_back(w.worker_name); });
    EXPECT_EQ(visited, kept_names) << "live=" << live;
    // The visit above also removed the expired entries, so exactly the live ones remain.
    EXPECT_EQ(app.work_info_list().size(), live);
  }
}

class AppGuards : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this runs before the test body creates or starts
  // a module.
  AppGuards() { app_.MakeCurrent(); }
  TestApp app_;
};

TEST_F(AppGuards, ModuleThatEndsInTimeIsJoinedSilently) {
  // Captures from debug level up, so even a minor message would break the expected silence.
  LogCapture log(kLogDbg);
  FnThread module("quick", [] {});
  module.Start();
  app_.WaitForModuleTermination(&module);
  // This path joins through the pthread call and not through PThread::Join, so the mark has to be
  // set separately.
  EXPECT_TRUE(module.IsJoined());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(AppGuards, SlowModuleIsWaitedForWithoutLimit) {
  LogCapture log(kLogDbg);
  // The module ends only once the waiter has announced the long wait, which
  // it does after its bounded 2 s join ran out.
  FnThread module("slowmod", [&log] {
    // The limit of 60 s lets the test fail on a missing message; without it the module would never
    // end and the join would hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.Contents().find("Waiting for module=slowmod") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  module.Start();
  app_.WaitForModuleTermination(&module);
  EXPECT_TRUE(module.IsJoined());
  // The order matters: the first message comes before the unlimited join, the second only after
  // the module has ended.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Waiting for module=slowmod to stop", "module=slowmod stopped"));
  EXPECT_THAT(log.LinesWith("WaitForModuleTermination:"), ::testing::SizeIs(2));
  EXPECT_THAT(log.LinesWith("[WARN]"), ::testing::SizeIs(2));
}

TEST_F(AppGuards, ModuleWithoutThreadOrNone) {
  LogCapture log(kLogDbg);
  app_.WaitForModuleTermination(nullptr);
  FnThread never("never", [] {});
  // The module was never started and has no thread ID, so the call takes the path without the
  // timed join. It must return at once and still leave the module marked as joined.
  app_.WaitForModuleTermination(&never);
  EXPECT_TRUE(never.IsJoined());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(AppGuards, NewHandlerReportsAndThrows) {
  LogCapture log(kLogErr);
  ::testing::internal::CaptureStderr();
  // Set right before the call, because the handler reports the errno it finds on entry.
  errno = ENOMEM;
  EXPECT_THROW(AbstractApp::HandleOutOfMemFromNew(), std::bad_alloc);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The whole output is compared, so any additional line on standard error fails the test.
  EXPECT_EQ(err,
            "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
            "throw a bad_alloc exception...\nLast errno value: " +
                std::to_string(ENOMEM) + "\n");
  const auto messages = log.Messages();
  // The two messages read below must exist; the backtrace may add more after them.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_THAT(messages[0], HasSubstr("Failed to allocate memory via \"new\" operator."));
  EXPECT_EQ(messages[1], "Last errno value Cannot allocate memory");
  // The backtrace follows.
  EXPECT_THAT(log.Contents(), HasSubstr("Backtrace"));
}

// The test application run as the application thread of a process named
// "nimbstat", as the process entry does in the main thread.
class RecordingApp : public TestApp {
 public:
  // Runs in the application thread and looks up that thread's name by its own thread ID, since
  // other threads of the process have different names.
  void Run() override {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::getline(in, comm);
    key_app = PThread::GetCurrentApp();
    // Signalled after both fields are written and before TestApp::Run takes over, so the waiting
    // test knows that the thread has got this far.
    running.set_value();
    TestApp::Run();
  }
  std::string comm;
  AbstractApp* key_app = nullptr;
  std::promise<void> running;
};

TEST(AbstractAppTest, ApplicationRunsInTheCallingThreadUntilItsModulesStop) {
  RecordingApp app;
  auto running = app.running.get_future();
  std::thread main_thread([&] {
    // Plays the part of the process name, from which the thread base forms the name shown to the
    // system. It must be set before RunStatic.
    prctl(PR_SET_NAME, "nimbstat", 0, 0, 0);
    PThread::RunStatic(&app);
  });
  // Without this wait the stop request could arrive before Run had begun.
  running.wait();
  app.StopModules();
  // The join comes before the checks, so the fields written by the other thread are complete when
  // they are read.
  main_thread.join();
  // The process name, a slash and the application's name make 13 characters, within the 15 that
  // Linux keeps for a thread name.
  EXPECT_EQ(app.comm, "nimbstat/main");
  EXPECT_EQ(app.key_app, &app);
  EXPECT_EQ(app.stop_modules_calls(), 1);
}

}  // namespace
