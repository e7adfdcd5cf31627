// MirrorMapper's persistence in etcd: the group map of each kind of group as
// one key=value text value (group id in hex = master and slave in hex), the
// move of a value found only under the older key of its kind to the current
// key, and the switch-over snapshot of the storage groups (group id in
// decimal = the members in hex, with the roles as they are to be after the
// listed groups have switched).
#include <set>
#include <string>
#include <vector>

#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/status.h"
#include "cluster/mirror_mapper.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "cluster/stored_value.h"
#include "foundation/logger.h"
#include "foundation/serde.h"
#include "foundation/string_tk.h"

namespace {

// One line of a stored value: the group id of its key and the members of
// its value; `complete` is false when the value names fewer than two
// members (the group then has members 0 and 0).
struct StoredLine {
  uint16_t id = 0;
  OsdGroup group;
  bool complete = false;
};

StoredLine ParseLine(const std::string& key, const std::string& value, bool hex_key) {
  StoredLine line;
  line.id = static_cast<uint16_t>(hex_key ? StringTk::StrHexToUInt(key.c_str())
                                          : StringTk::StrToUInt(key.c_str()));
  std::vector<std::string> members;
  StringTk::explode(value, ',', &members);
  if (members.size() >= 2) {
    line.complete = true;
    line.group.master_id = static_cast<uint16_t>(StringTk::StrHexToUInt(members[0].c_str()));
    line.group.slave_id = static_cast<uint16_t>(StringTk::StrHexToUInt(members[1].c_str()));
  }
  return line;
}

std::string MembersText(uint16_t first, uint16_t second) {
  return StringTk::UInt16ToHexStr(first) + "," + StringTk::UInt16ToHexStr(second);
}

// The etcd key of the group map of `node_type`, and the older key it may
// still be found under; null for a node type without groups.
const std::string* GroupsKey(const etcd::ETCDClient& etcd, NodeType node_type) {
  if (node_type == NodeType::mds) return &etcd.meta_mirror_groups_key;
  if (node_type == NodeType::oss) return &etcd.storage_mirror_groups_key;
  return nullptr;
}

const std::string* LegacyGroupsKey(const etcd::ETCDClient& etcd, NodeType node_type) {
  if (node_type == NodeType::mds) return &etcd.meta_mirror_groups_legacy_key;
  if (node_type == NodeType::oss) return &etcd.storage_mirror_groups_legacy_key;
  return nullptr;
}

bool HasGroups(NodeType node_type) {
  return node_type == NodeType::mds || node_type == NodeType::oss;
}

}  // namespace

NimbErr MirrorMapper::SaveToETCD(NodeType node_type) {
  WriterLock lock(rwlock);
  if (!HasGroups(node_type)) {
    dirty = false;
    return NimbErr::OK;
  }
  if (!etcd_client) return NimbErr::InternalError;
  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups) {
    entries[StringTk::UInt16ToHexStr(id)] = MembersText(group.master_id, group.slave_id);
  }
  const std::string text = serde::ToStr(entries);
  const etcd::Status status =
      etcd_client->client->Set(*GroupsKey(*etcd_client, node_type), text, 0);
  if (!status.ok()) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to save mirror group mappings");
    return etcd::ToNimbErr(status);
  }
  dirty = false;
  return NimbErr::OK;
}

NimbErr MirrorMapper::LoadFromETCD(NodeType node_type) {
  WriterLock lock(rwlock);
  if (!HasGroups(node_type)) return NimbErr::OK;
  if (!etcd_client) return NimbErr::InternalError;
  // A value kept under the older key moves to the current key; the load
  // goes on with it even when the move fails.
  auto [status, value] = GetStoredValue(
      *etcd_client, *GroupsKey(*etcd_client, node_type), *LegacyGroupsKey(*etcd_client, node_type),
      node_type == NodeType::mds ? &etcd::ETCDClient::WriteMetaMirrorGroups
                                 : &etcd::ETCDClient::WriteStorageMirrorGroups);
  if (!status.ok()) return etcd::ToNimbErr(status);
  if (value.empty()) return NimbErr::OK;

  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  groups.clear();
  for (const auto& [key, members] : entries) {
    const StoredLine line = ParseLine(key, members, true);
    groups[line.id] = line.group;
    if (!line.complete) {
      NIMB_LOG(LogTopic::general, kLogErr, "Corrupted mirror group mappings supplied");
      continue;
    }
    if (pool_store == nullptr) continue;
    const std::shared_ptr<Pool> pool = pool_store->GetPoolByOsdId(line.group.master_id);
    if (pool) pool_store->AddGroup(line.id, pool->GetId(), true);
  }
  dirty = true;
  return NimbErr::OK;
}

NimbErr MirrorMapper::SaveSnapshotToETCD(NodeType node_type, std::string& switch_ids) {
  if (node_type != NodeType::oss) return NimbErr::InternalError;
  WriterLock lock(rwlock);
  if (!etcd_client) return NimbErr::InternalError;
  std::vector<std::string> parts;
  StringTk::explode(switch_ids, ',', &parts);
  const std::set<std::string> switching(parts.begin(), parts.end());

  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups) {
    const std::string id_text = StringTk::UIntToStr(id);
    if (switching.count(id_text) != 0) {
      entries[id_text] = MembersText(group.slave_id, group.master_id);
      NIMB_LOG(LogTopic::general, kLogInfo,
               "Switching group: {} into snapshot, new (master/slave): {}/{}", id_text,
               group.slave_id, group.master_id);
    } else {
      entries[id_text] = MembersText(group.master_id, group.slave_id);
      NIMB_LOG(LogTopic::general, kLogDbg, "Save group: {} into snapshot, (master/slave): {}/{}",
               id_text, group.master_id, group.slave_id);
    }
  }
  const etcd::Status status =
      etcd_client->client->Set(etcd_client->mirror_groups_snapshot_key, serde::ToStr(entries), 0);
  if (!status.ok()) {
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to save mirror group mappings snapshot");
    return etcd::ToNimbErr(status);
  }
  SyncSnapshotUnlocked(entries);
  return NimbErr::OK;
}

NimbErr MirrorMapper::LoadSnapshotFromETCD(NodeType node_type) {
  if (node_type != NodeType::oss) return NimbErr::InternalError;
  WriterLock lock(rwlock);
  if (!etcd_client) return NimbErr::InternalError;
  const auto [status, value] =
      etcd_client->client->Get(etcd_client->mirror_groups_snapshot_key, false);
  if (!status.ok()) return etcd::ToNimbErr(status);
  if (value.empty()) return NimbErr::OK;
  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  SyncSnapshotUnlocked(entries);
  return NimbErr::OK;
}

void MirrorMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& entries) {
  snapshot.clear();
  for (const auto& [key, members] : entries) {
    const StoredLine line = ParseLine(key, members, false);
    snapshot[line.id] = line.group;
    if (!line.complete) {
      NIMB_LOG(LogTopic::general, kLogErr, "Corrupted mirror group mappings snapshot supplied");
    }
  }
}

void MirrorMapper::GetSnapshotMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                             std::list<uint16_t>& slaves) const {
  ReaderLock lock(rwlock);
  GetSnapshotMappingAsListsUnlocked(ids, masters, slaves);
}

void MirrorMapper::GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                                     std::list<uint16_t>& masters,
                                                     std::list<uint16_t>& slaves) const {
  AppendAsLists(snapshot, ids, masters, slaves);
}
