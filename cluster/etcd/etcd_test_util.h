// Shared pieces of the etcd client tests: an application object with a
// configuration, a local node and local NICs, and a loaded configuration
// built from "--key=value" texts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/abstract_config.h"
#include "msgs/multi_work_queue.h"
#include "net/local_node.h"
#include "net/nic_address.h"
#include "testing/test_app.h"

namespace etcd {

// A configuration loaded from command-line texts such as
// "--etcd_user_name=root".
class LoadedConfig {
 public:
  explicit LoadedConfig(std::vector<std::string> args) : texts_{"etcd_tests"} {
    for (auto& a : args) texts_.push_back(std::move(a));
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
    config_ = std::make_unique<AbstractConfig>(argc(), ptrs_.data());
    config_->Init(argc(), ptrs_.data(), true, true);
  }
  AbstractConfig* get() { return config_.get(); }

 private:
  int argc() const { return static_cast<int>(texts_.size()); }
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
  std::unique_ptr<AbstractConfig> config_;
};

// The application object of the etcd tests. It is the current application
// of the constructing thread.
class EtcdTestApp : public TestApp {
 public:
  explicit EtcdTestApp(bool master, std::vector<std::string> config_args = {})
      : loaded_(std::move(config_args)), node_("mgmt-1", 1, 0, 0) {
    node_.is_master.store(master);
    config = loaded_.get();
    local = &node_;
    local_nics = std::make_shared<std::list<NicAddress>>();
    MakeCurrent();
  }

  MultiWorkQueue* GetControlQueue() const override { return control_queue; }
  bool app_start() override { return started; }

  void SetMaster(bool master) { node_.is_master.store(master); }

  MultiWorkQueue* control_queue = nullptr;
  bool started = false;

 private:
  LoadedConfig loaded_;
  LocalNode node_;
};

// A local NIC record: IPv4 (or IPv6) address text, prefix length, state.
inline NicAddress MakeNic(const std::string& name, const std::string& ip, int prefix_len,
                          bool up = true) {
  NicAddress nic;
  nic.SetName(name);
  if (ip.find(':') != std::string::npos) {
    nic.ip.type = IPV6;
    inet_pton(AF_INET6, ip.c_str(), nic.ip.addr);
  } else {
    nic.ip.type = IPV4;
    inet_pton(AF_INET, ip.c_str(), nic.ip.addr);
  }
  nic.prefix_len = static_cast<uint8_t>(prefix_len);
  nic.state.store(up ? NIC_STATE_UP : NIC_STATE_DOWN);
  return nic;
}

}  // namespace etcd
