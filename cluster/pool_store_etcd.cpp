// PoolStore's persistence in etcd: the encoded record of the pools as one
// value, kept apart from the store so that a program that only reads pools
// links no etcd client.
#include <vector>

#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/status.h"
#include "cluster/pool_store.h"
#include "cluster/stored_value.h"
#include "foundation/logger.h"
#include "msgs/decoder.h"

NimbErr PoolStore::SaveToETCD() {
  ReaderLock lock(rwlock);
  if (!etcd_client) return NimbErr::InternalError;
  std::vector<char> bytes;
  if (!EncodeRecordUnlocked(&bytes) || bytes.empty()) {
    NIMB_LOG(LogTopic::pool, kLogErr, "Failed to encode pool mappings");
    return NimbErr::InternalError;
  }
  // Cleared before the write, so that a change made while it runs keeps
  // the store dirty; a failed write sets it again.
  dirty = false;
  const etcd::Status status = etcd_client->WritePool(bytes.data(), static_cast<long>(bytes.size()));
  if (!status.ok()) {
    dirty = true;
    NIMB_LOG(LogTopic::pool, kLogErr, "Failed to save pool mappings");
    return etcd::ToNimbErr(status);
  }
  return NimbErr::OK;
}

NimbErr PoolStore::LoadFromETCD() {
  WriterLock lock(rwlock);
  if (!etcd_client) return NimbErr::InternalError;
  const auto [status, value] =
      GetStoredValue(*etcd_client, etcd_client->pool_key, etcd_client->pool_legacy_key,
                     &etcd::ETCDClient::WritePool);
  if (!status.ok()) return etcd::ToNimbErr(status);
  if (value.empty()) return NimbErr::OK;
  Decoder d(value.data(), value.size());
  Decode(d);
  if (!d.Good()) {
    NIMB_LOG(LogTopic::pool, kLogErr, "Failed to decode pool mappings");
    return NimbErr::InternalError;
  }
  return NimbErr::OK;
}
