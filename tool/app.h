// App: the status tool's application object. Program::main runs it in the
// main thread; App::Run builds the configuration, the data objects (filters,
// logger, acknowledgement store, local NIC list and local node, message
// factory), picks one command from the command table, runs it and keeps its
// result as the process exit code. Every component reaches the objects it
// owns through the AbstractApp operations; they live until the destructor,
// which releases them in a set order: datagram server, message factory,
// acknowledgement store, local node, filters, configuration, logger, local
// NIC list.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "foundation/abstract_app.h"
#include "foundation/program.h"

class BitStore;
class Config;
class NetMessageFactory;
class UDPServer;
struct RunCmdsElem;

class App : public AbstractApp {
 public:
  // Throws InvalidConfigException when the runtime checks did not run.
  App(int argc, char** argv);
  ~App() override;

  // The application of the process (Program::app).
  static App* Get() { return static_cast<App*>(Program::app); }

  // slot 3: the whole run; never throws.
  void Run() override;
  // Start-up and command; exceptions other than those it handles reach Run.
  void RunNormal();
  // Runs one row's command (the general help without a row) and returns its
  // result.
  int ExecuteCmd(RunCmdsElem const* row);

  void InitDataObjects();
  void InitLocalNodeInfo();
  void LogInfos();

  // Modules: the datagram server, created only for a row that asks for it.
  // Its receive time-out for one datagram, in milliseconds.
  static constexpr uint32_t kModuleRecvTimeoutMs = 20;
  void InitModules(bool need_modules);
  void StartModules();
  void StopModules() override;  // slot 5
  void JoinModules();
  void HandleModuleException(std::exception& e) override;  // slot 6
  // The SIGINT/SIGTERM handler: restores the default action and records
  // the signal (async-signal-safe work only).
  static void SignalHandler(int sig);
  static void RegSignalHandler();
  // On the main thread: logs the signals recorded since the last call and
  // stops the modules; false when none was recorded.
  static bool ProcessPendingSignals();
  // Raises the open-file limit to the setting "rlimit_nofile", at least
  // 10000000; failures are only logged.
  static void IncreaseRlimitNrFd(ICommonConfig* config);

  // slot 4: the master of mgr_nodes() (see cluster/mgmt_tracking.h); the
  // tool keeps no management-node store, so nothing here calls it.
  std::shared_ptr<Node> RefMasterMgmt(int port) override;

  ICommonConfig* common_config() override;                                // slot 7
  NetFilter* net_filter() override { return net_filter_.get(); }          // slot 8
  NetFilter* tcp_filter() override { return tcp_filter_.get(); }          // slot 9
  AbstractNetMessageFactory* net_msg_factory() override;                  // slot 10
  AcknowledgmentStore* ack_store() override { return ack_store_.get(); }  // slot 16
  NodeStoreServers* mgr_nodes() override { return nullptr; }              // slot 17
  LocalNode* local_node() override { return local_node_.get(); }          // slot 18
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override {  // slot 20
    return local_nic_list_;
  }
  std::list<NicAddress> sync_nic_list() override;               // slot 22: always empty here
  NodeType GetNodeType() override { return NodeType::client; }  // slot 26
  // slot 38: the work-time table of app_work_info.h.
  void GetWorkInfo(unsigned int min_ms, WorkInfoHeader& header, WorkInfoRows& rows) override;
  virtual UDPServer* udp_server() const { return udp_server_.get(); }  // slot 39

  Config* config() const { return config_.get(); }
  int result_code() const { return result_code_; }

  // Sizes `store` to 1 + the highest of the `count` feature bit numbers (1
  // bit for none), clears it and sets the bit of each number.
  static void ConvertFeaturesToBitStore(const unsigned int* bits, unsigned int count,
                                        BitStore* store);

 private:
  int result_code_ = 0;
  int argc_;
  char** argv_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<NetFilter> net_filter_;
  std::unique_ptr<NetFilter> tcp_filter_;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_;
  std::shared_ptr<LocalNode> local_node_;
  std::unique_ptr<AcknowledgmentStore> ack_store_;
  std::unique_ptr<NetMessageFactory> msg_factory_;
  std::unique_ptr<UDPServer> udp_server_;
};
