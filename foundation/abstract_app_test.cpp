#include "foundation/abstract_app.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/work.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"
#include "testing/vtable_slot.h"

namespace {

// Components built apart from a program call the application through these
// slots, so their order is fixed.
TEST(AbstractAppTest, VirtualOperationsKeepTheirSlots) {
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
  EXPECT_EQ(app.GetNicDetector(), nullptr);
  EXPECT_EQ(app.getSocketConndetector(), nullptr);
  EXPECT_EQ(app.getAbstractNodeMapFromType(NodeType::mds), nullptr);
  EXPECT_EQ(app.AbstractApp::GetNodeType(), NodeType{0});
  EXPECT_TRUE(app.AppStoreInit(true, false, true));
  app.AppStoreUnsetReloaded();
  EXPECT_EQ(app.GetStatefulMsgSvrByFD(3), nullptr);
  EXPECT_FALSE(app.IsExceededInodeProjQuota(12));
  EXPECT_FALSE(app.CheckCidr("10.0.0.0/8"));
  EXPECT_FALSE(app.ready_for_io());
  EXPECT_FALSE(app.limited_mgr_search);
  EXPECT_FALSE(app.unbound_tcp_routing);
  ASSERT_EQ(AbstractApp::upper_defaults_.ref_master_mgmt, nullptr);
  EXPECT_EQ(app.RefMasterMgmt(0), nullptr);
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
    LogCapture capture(kLogErr);
    c.call(app);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.function;
    const auto line = LogLine::Parse(lines[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, "ERR");
    EXPECT_EQ(line->function, c.function);
    EXPECT_EQ(line->message, "BUG!!! Run here unexpected");
  }
  LogCapture quiet(kLogFatal);
  app.StartWorker(nullptr);
  EXPECT_EQ(quiet.Contents(), "");
}

TEST(AbstractAppTest, UpperLayerDefaultsAreUsedOnceInstalled) {
  TestApp app;
  AbstractApp::WorkInfoHeader header = {"stale"};
  AbstractApp::WorkInfoRows rows = {{"kept"}};
  app.GetWorkInfo(0, header, rows);
  EXPECT_EQ(header,
            (AbstractApp::WorkInfoHeader{"start_time", "name", "op_type", "used_ms", "details"}));
  EXPECT_EQ(rows.size(), 1u);

  static int master_port = -1;
  static unsigned int work_min_ms = 0;
  static int dummy_node = 0;
  const auto saved = AbstractApp::upper_defaults_;
  AbstractApp::upper_defaults_.ref_master_mgmt = [](AbstractApp&, int port) {
    master_port = port;
    return std::shared_ptr<Node>(reinterpret_cast<Node*>(&dummy_node), [](Node*) {});
  };
  AbstractApp::upper_defaults_.get_work_info = [](AbstractApp&, unsigned int min_ms,
                                                  AbstractApp::WorkInfoHeader& h,
                                                  AbstractApp::WorkInfoRows& r) {
    work_min_ms = min_ms;
    h = {"h"};
    r.push_back({"row"});
  };
  EXPECT_EQ(app.RefMasterMgmt(7000).get(), reinterpret_cast<Node*>(&dummy_node));
  EXPECT_EQ(master_port, 7000);
  app.GetWorkInfo(5000, header, rows);
  EXPECT_EQ(work_min_ms, 5000u);
  EXPECT_EQ(header, AbstractApp::WorkInfoHeader{"h"});
  EXPECT_EQ(rows.size(), 2u);
  AbstractApp::upper_defaults_ = saved;
}

TEST(AbstractAppTest, WorkInfoListHoldsWeakReferences) {
  TestApp app;
  auto first = std::make_shared<WorkInfo>();
  auto second = std::make_shared<WorkInfo>();
  std::thread([&] { app.AddWorkInfo(first); }).join();
  app.AddWorkInfo(second);
  first.reset();
  const auto list = app.work_info_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.front().expired());
  EXPECT_EQ(list.back().lock(), second);
}

// The test application run as the application thread of a process named
// "nimbstat", as the process entry does in the main thread.
class RecordingApp : public TestApp {
 public:
  void Run() override {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::getline(in, comm);
    key_app = PThread::GetCurrentApp();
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
    prctl(PR_SET_NAME, "nimbstat", 0, 0, 0);
    PThread::RunStatic(&app);
  });
  running.wait();
  app.StopModules();
  main_thread.join();
  EXPECT_EQ(app.comm, "nimbstat/main");
  EXPECT_EQ(app.key_app, &app);
  EXPECT_EQ(app.stop_modules_calls(), 1);
}

}  // namespace
