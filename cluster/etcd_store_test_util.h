// Base of the tests of cluster-state values stored in etcd: one real
// one-member etcd per suite and, per test, a master application whose
// ETCDClient has connected and holds the master key.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "cluster/etcd/client.h"
#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/etcd_test_util.h"

template <typename Suite>
class EtcdStoreTest : public etcd::EtcdSuiteTest<Suite> {
 protected:
  static constexpr char kMasterKey[] = "/test/mgmt/master";
  static constexpr char kMasterValue[] = "mgmt-1";

  void SetUp() override {
    etcd::EtcdSuiteTest<Suite>::SetUp();
    if (this->HasFatalFailure()) return;
    app_ = std::make_unique<etcd::EtcdTestApp>(true);
    etcd_client_ = std::make_shared<etcd::ETCDClient>(std::make_unique<etcd::Client>(
        app_.get(), this->etcd_->ClientUrls(), kMasterKey, kMasterValue, 2, 3));
    ASSERT_TRUE(client().Init());
    TakeMasterKey(kMasterValue);
  }

  etcd::Client& client() { return *etcd_client_->client; }

  // Removes the keys a test starts without.
  void Clear(std::initializer_list<const std::string*> keys) {
    for (const std::string* key : keys) {
      ASSERT_TRUE(client().SimpleRemove(*key, false, true).ok()) << *key;
    }
  }
  // Another management service holding the master key makes guarded writes
  // fail.
  void TakeMasterKey(const std::string& value) {
    ASSERT_TRUE(client().SimpleSet(kMasterKey, value, 0, true).ok());
  }
  void Put(const std::string& key, const std::string& text) {
    ASSERT_TRUE(client().SimpleSet(key, text, 0, true).ok()) << key;
  }
  // The stored text, or "<missing>".
  std::string Stored(const std::string& key) {
    const auto value = client().Get(key, true);
    if (value.first.code == 100) return "<missing>";
    EXPECT_TRUE(value.first.ok()) << key << " " << value.first.ToStr();
    return std::string(value.second.begin(), value.second.end());
  }

  std::unique_ptr<etcd::EtcdTestApp> app_;
  std::shared_ptr<etcd::ETCDClient> etcd_client_;
};
