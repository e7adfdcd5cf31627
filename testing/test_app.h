// TestApp: a small application object for the tests. It serves the objects
// that a test hands it (settings, filters, factory, stores, NIC lists, the
// master management lookup), keeps the stop flag of its thread base, and
// records the module exceptions that threads hand it. A test makes it the
// application of the calling thread with MakeCurrent(); PThreads constructed
// afterwards serve it. The test owns every object it hands in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/abstract_app.h"

class TestApp : public AbstractApp {
 public:
  explicit TestApp(std::string name = "main");
  ~TestApp() override;

  // Makes this the application object of the calling thread (appKey).
  void MakeCurrent();

  // Runs as the application's thread: waits until it is asked to stop.
  void Run() override;

  // Counts the call and stops the application's own thread object.
  void StopModules() override;
  // Records the exception, then stops the modules.
  void HandleModuleException(std::exception& e) override;

  // The answer of `master_mgmt`; null while it is empty.
  std::shared_ptr<Node> RefMasterMgmt(int port) override {
    return master_mgmt ? master_mgmt(port) : nullptr;
  }
  ICommonConfig* common_config() override { return config; }
  NetFilter* net_filter() override { return filter; }
  NetFilter* tcp_filter() override { return tcp_only_filter; }
  AbstractNetMessageFactory* net_msg_factory() override { return msg_factory; }
  AcknowledgmentStore* ack_store() override { return acks; }
  NodeStoreServers* mgr_nodes() override { return mgmt_nodes; }
  LocalNode* local_node() override { return local; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return local_nics; }
  NodeType GetNodeType() override { return node_type; }
  SocketConnDetector* getSocketConndetector() const override { return conn_detector; }
  // The test application has no NIC records of its own to copy (this folder
  // sees NicAddress only by name); throws std::logic_error.
  std::list<NicAddress> sync_nic_list() override;

  // One recorded module exception.
  struct ModuleFailure {
    std::string thread_name;
    std::string message;  // what()
    bool is_signal;       // a SignalException
  };
  std::vector<ModuleFailure> module_failures() const;
  int stop_modules_calls() const { return stop_modules_calls_.load(); }

  // The objects served; null (empty) until a test sets them.
  ICommonConfig* config = nullptr;
  NetFilter* filter = nullptr;
  NetFilter* tcp_only_filter = nullptr;
  AbstractNetMessageFactory* msg_factory = nullptr;
  AcknowledgmentStore* acks = nullptr;
  NodeStoreServers* mgmt_nodes = nullptr;
  LocalNode* local = nullptr;
  std::shared_ptr<std::list<NicAddress>> local_nics;
  NodeType node_type = NodeType::client;
  std::function<std::shared_ptr<Node>(int port)> master_mgmt;
  SocketConnDetector* conn_detector = nullptr;

 private:
  mutable std::mutex failures_mutex_;
  std::vector<ModuleFailure> failures_;
  std::atomic<int> stop_modules_calls_{0};
};
