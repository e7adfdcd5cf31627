/*
 * Serves a stored value from its current key, migrating it from the older key when the current one
 * is missing.
 */
#include "cluster/stored_value.h"

#include <tuple>

std::pair<etcd::Status, std::vector<char>> GetStoredValue(etcd::ETCDClient& holder,
                                                          const std::string& key,
                                                          const std::string& legacy_key,
                                                          StoredValueWriter write) {
  etcd::Client& client = *holder.client;
  auto [status, value] = client.Get(key, false);
  // Errors other than a missing key also end here, without a look at the older key.
  if (status.code != etcd::Status::kKeyNotFound) return {status, std::move(value)};
  std::tie(status, value) = client.Get(legacy_key, false);
  if (!status.ok()) return {status, {}};
  const etcd::Status written = (holder.*write)(value.data(), static_cast<long>(value.size()));
  // After a failed write the value is still returned, with the read's status.
  if (written.ok()) client.Remove(legacy_key, false, false);
  return {status, std::move(value)};
}
