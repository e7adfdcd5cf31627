// etcd::ETCDClient: what the cluster-state stores share to keep their values
// in etcd: the etcd::Client, the etcd key of every stored value (and the
// older key that a load migrates from), and one writer per value kind. The
// stores hold it through std::shared_ptr; it owns the client. Every process
// of one cluster uses the same key texts.
#pragma once

#include <memory>
#include <string>

#include "cluster/etcd/client.h"
#include "cluster/etcd/status.h"

namespace etcd {

class ETCDClient {
 public:
  explicit ETCDClient(std::unique_ptr<Client> owned_client);
  ~ETCDClient();
  ETCDClient(const ETCDClient&) = delete;
  ETCDClient& operator=(const ETCDClient&) = delete;

  // Each writer stores exactly `length` bytes of `data` (any byte values;
  // `data` may be null only when `length` is 0) under its key through the
  // master-guarded Client::Set, without a lease, and returns Set's status.
  // A negative length, or null data with a length above 0, is refused with
  // (3, "Invalid value buffer") and nothing is written.
  Status WritePool(const char* data, long length);
  Status WriteMetaMirrorGroups(const char* data, long length);
  Status WriteStorageMirrorGroups(const char* data, long length);
  Status WriteOsds(const char* data, long length);

  Client* const client;

  const std::string osd_map_key = "/nimb/mgmt/osd_map";
  const std::string osd_map_legacy_key = "nimb_osd_map";
  const std::string pool_key = "/nimb/mgmt/pools";
  const std::string pool_legacy_key = "nimb_pools";
  const std::string meta_mirror_groups_key = "/nimb/mgmt/meta_mirror_groups";
  const std::string meta_mirror_groups_legacy_key = "nimb_meta_mirror_groups";
  const std::string storage_mirror_groups_key = "/nimb/mgmt/storage_mirror_groups";
  const std::string storage_mirror_groups_legacy_key = "nimb_storage_mirror_groups";
  const std::string mirror_groups_snapshot_key = "/nimb/mgmt/storage_mirror_groups_snapshot";

 private:
  Status Write(const std::string& key, const char* data, long length);

  std::unique_ptr<Client> owned_client_;
};

}  // namespace etcd
