#include "cluster/etcd/etcd_client.h"

namespace etcd {

ETCDClient::ETCDClient(std::unique_ptr<Client> owned_client)
    : client(owned_client.get()), owned_client_(std::move(owned_client)) {}

ETCDClient::~ETCDClient() = default;

Status ETCDClient::Write(const std::string& key, const char* data, long length) {
  // A negative length or missing bytes are refused before etcd is asked, so
  // that the stored value is never replaced by a wrong one.
  if (length < 0 || (data == nullptr && length > 0)) {
    return Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value buffer");
  }
  const std::string value =
      length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
  return client->Set(key, value, 0);
}

Status ETCDClient::WritePool(const char* data, long length) {
  return Write(pool_key, data, length);
}

Status ETCDClient::WriteMetaMirrorGroups(const char* data, long length) {
  return Write(meta_mirror_groups_key, data, length);
}

Status ETCDClient::WriteStorageMirrorGroups(const char* data, long length) {
  return Write(storage_mirror_groups_key, data, length);
}

Status ETCDClient::WriteOsds(const char* data, long length) {
  return Write(osd_map_key, data, length);
}

}  // namespace etcd
