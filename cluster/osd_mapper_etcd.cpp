// OsdMapper's persistence in etcd: the map as one key=value text value
// (OSD id in hex = node id in hex), kept apart from the map itself so that a
// program that only reads maps links no etcd client.
#include <map>
#include <string>

#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/status.h"
#include "cluster/osd_mapper.h"
#include "cluster/stored_value.h"
#include "foundation/logger.h"

NimbErr OsdMapper::SaveToETCD() {
  WriterLock guard(lock);
  if (!etcd_client) return NimbErr::InternalError;
  const etcd::Status status =
      etcd_client->client->Set(etcd_client->osd_map_key, ToStoredText(mapping), 0);
  if (!status.ok()) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to save osd mappings");
    return etcd::ToNimbErr(status);
  }
  dirty = false;
  return NimbErr::OK;
}

NimbErr OsdMapper::LoadFromETCD() {
  WriterLock guard(lock);
  if (!etcd_client) return NimbErr::InternalError;
  const auto [status, value] =
      GetStoredValue(*etcd_client, etcd_client->osd_map_key, etcd_client->osd_map_legacy_key,
                     &etcd::ETCDClient::WriteOsds);
  if (!status.ok()) return etcd::ToNimbErr(status);
  if (value.empty()) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Found empty osd map file");
    return NimbErr::OK;
  }
  std::map<uint16_t, uint32_t> parsed;
  if (!ParseStoredText(value, &parsed)) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to parse osd mappings");
    return NimbErr::InvalidArgument;
  }
  AdoptStoredMappingUnlocked(parsed);
  return NimbErr::OK;
}
