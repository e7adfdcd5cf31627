/*
 * Holds the map from OSD id to node id and passes its changes on to the pool, state and quota
 * stores that are attached. Mapping, unmapping and adopting a stored map call those stores while
 * the mapper's lock is held, so map and stores change in one step for other users of the mapper.
 * Changes made by mapping, unmapping and syncing set the dirty mark, while adopting a stored map
 * leaves it as it is. ToStoredText and ParseStoredText convert between the map and its saved form,
 * hex strings for both ids.
 */
#include "cluster/osd_mapper.h"

#include <cctype>
#include <string>
#include <vector>

#include "cluster/exceeded_quota_per_osd.h"
#include "cluster/osd_state_store.h"
#include "cluster/pool_store.h"
#include "foundation/logger.h"
#include "foundation/serde.h"
#include "foundation/string_tk.h"

namespace {

// Callers choose only the reachability: pending for a newly mapped or adopted OSD, down for one
// that arrives through a sync. Consistency starts as clean in each case.
CombinedOsdState InitialState(OsdReachState reach) {
  CombinedOsdState state;
  state.reach_state = reach;
  state.consistency_state = kOsdConsistencyClean;
  return state;
}

// A stored id: one to eight hex digits, within `max`. 0 is an id like any
// other (the map holds OSD 0 and OSDs on node 0, and saves them).
bool ParseHexId(const std::string& text, uint32_t max, uint32_t* out) {
  // Eight hex digits are the most that fit 32 bits, so the conversion below cannot overflow. With
  // max 0xFFFF, "10" gives 16, while "10000" gives 65536 and is refused.
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char may
    // hold.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  const uint32_t value = StringTk::StrHexToUInt(text.c_str());
  if (value > max) return false;
  *out = value;
  return true;
}

}  // namespace

OsdMapper::OsdMapper(std::shared_ptr<etcd::ETCDClient> etcd_client)
    : etcd_client(std::move(etcd_client)) {}

// The pointer is kept as given and has to stay valid while attached; null switches the calls to
// that store off, since each use checks for it.
void OsdMapper::AttachStateStore(OsdStateStore* states) {
  WriterLock guard(lock);
  state_store = states;
}

void OsdMapper::AttachPoolStore(PoolStore* pools) {
  WriterLock guard(lock);
  pool_store = pools;
}

void OsdMapper::AttachExceededQuotaStores(ExceededQuotaPerOsd* stores) {
  WriterLock guard(lock);
  quota_stores = stores;
}

std::pair<NimbErr, bool> OsdMapper::MapOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                                           bool* existed) {
  WriterLock guard(lock);
  // The second member is true only for a new key. If OSD 7 is on node 1 and is mapped to node 2,
  // the entry changes, `existed` becomes true and the result is {OK, false} without a call to any
  // store.
  const bool added = mapping.insert_or_assign(osd_id, node_id).second;
  if (existed != nullptr) *existed = !added;
  if (!added) {
    dirty = true;
    return {NimbErr::OK, false};
  }
  if (pool_store != nullptr) {
    // The pool store goes first because its refusal cancels the mapping: the new entry is erased
    // again, and neither the other stores nor the dirty mark have been touched by then.
    const NimbErr err = pool_store->AddOsd(osd_id, node_id, pool_id, true);
    if (err != NimbErr::OK) {
      mapping.erase(osd_id);
      return {err, false};
    }
  }
  if (state_store != nullptr) state_store->AddIfNotExists(osd_id, InitialState(kOsdReachPending));
  if (quota_stores != nullptr) quota_stores->add(osd_id, false);
  dirty = true;
  return {NimbErr::OK, true};
}

void OsdMapper::TellStoresUnmappedUnlocked(uint16_t osd_id) {
  if (pool_store != nullptr) pool_store->RmOsd(osd_id);
  if (state_store != nullptr) state_store->RmOsd(osd_id);
  if (quota_stores != nullptr) quota_stores->remove(osd_id);
}

bool OsdMapper::UnmapOsd(uint16_t osd_id) {
  WriterLock guard(lock);
  if (mapping.erase(osd_id) == 0) return false;
  TellStoresUnmappedUnlocked(osd_id);
  dirty = true;
  return true;
}

size_t OsdMapper::UnmapNode(uint32_t node_id) {
  WriterLock guard(lock);
  size_t removed = 0;
  for (auto it = mapping.begin(); it != mapping.end();) {
    if (it->second != node_id) {
      ++it;
      continue;
    }
    // The id is copied before the erase, which invalidates the iterator and returns the next one
    // to continue from.
    const uint16_t osd_id = it->first;
    it = mapping.erase(it);
    TellStoresUnmappedUnlocked(osd_id);
    dirty = true;
    ++removed;
  }
  return removed;
}

void OsdMapper::SyncOsdsFromLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids) {
  if (osd_ids.size() != node_ids.size()) {
    NIMB_LOG(LogTopic::s3, kLogErr, "osd_id_size={}, node_id_size={}", osd_ids.size(),
             node_ids.size());
  }
  // Pairs up to the end of the shorter list.
  std::map<uint16_t, uint32_t> fresh;
  auto node = node_ids.begin();
  for (auto osd = osd_ids.begin(); osd != osd_ids.end() && node != node_ids.end(); ++osd, ++node) {
    // When an OSD id occurs twice in the list, the later pair wins.
    fresh[*osd] = *node;
  }
  SyncOsdsFromMap(fresh);
}

void OsdMapper::SyncOsdsFromMap(const std::map<uint16_t, uint32_t>& osd_nodes) {
  {
    ReaderLock guard(lock);
    // An equal map ends the call under the shared lock, without setting the dirty mark or calling
    // the stores.
    if (mapping == osd_nodes) return;
  }
  {
    WriterLock guard(lock);
    mapping = osd_nodes;
    dirty = true;
  }
  ReaderLock guard(lock);
  for (const auto& [osd_id, node_id] : mapping) {
    if (state_store != nullptr) state_store->AddIfNotExists(osd_id, InitialState(kOsdReachDown));
    if (quota_stores != nullptr) quota_stores->add(osd_id, true);
  }
}

void OsdMapper::GetMapping(std::map<uint16_t, uint32_t>& out) const {
  ReaderLock guard(lock);
  out = mapping;
}

// Appends to both lists without clearing them. Ids and nodes are pushed in pairs, so equal
// positions belong together if the lists had equal lengths on entry.
void OsdMapper::GetMappingAsLists(std::list<uint16_t>& osd_ids,
                                  std::list<uint32_t>& node_ids) const {
  ReaderLock guard(lock);
  for (const auto& [osd_id, node_id] : mapping) {
    osd_ids.push_back(osd_id);
    node_ids.push_back(node_id);
  }
}

void OsdMapper::GetOsdsByNode(uint32_t node_id, std::list<uint16_t>& osd_ids) const {
  ReaderLock guard(lock);
  for (const auto& [osd, node] : mapping) {
    if (node == node_id) osd_ids.push_back(osd);
  }
}

uint32_t OsdMapper::node_id(uint16_t osd_id) const {
  ReaderLock guard(lock);
  auto it = mapping.find(osd_id);
  // 0 is returned for an unknown OSD as well as for one mapped to node 0; HasOsd tells the two
  // apart.
  return it == mapping.end() ? 0 : it->second;
}

bool OsdMapper::HasOsd(uint16_t osd_id) const {
  ReaderLock guard(lock);
  return mapping.count(osd_id) != 0;
}

bool OsdMapper::IsDirty() const {
  ReaderLock guard(lock);
  return dirty;
}

std::string OsdMapper::ToStoredText(const std::map<uint16_t, uint32_t>& mapping) {
  std::map<std::string, std::string> entries;
  for (const auto& [osd_id, node_id] : mapping) {
    entries[StringTk::UIntToHexStr(osd_id)] = StringTk::UIntToHexStr(node_id);
  }
  return serde::ToStr(entries);
}

bool OsdMapper::ParseStoredText(const std::vector<char>& value, std::map<uint16_t, uint32_t>* out) {
  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  std::map<uint16_t, uint32_t> parsed;
  for (const auto& [key, text] : entries) {
    uint32_t osd_id = 0;
    uint32_t node_id = 0;
    // The limit of 0xFFFF on the key is what makes the narrowing cast below lossless. One bad
    // entry rejects the whole text, and `out` keeps its former content because it is swapped only
    // after the loop.
    if (!ParseHexId(key, 0xFFFF, &osd_id) || !ParseHexId(text, 0xFFFFFFFF, &node_id)) {
      return false;
    }
    parsed[static_cast<uint16_t>(osd_id)] = node_id;
  }
  out->swap(parsed);
  return true;
}

// Needs the lock held exclusively. The swap leaves the former mapping in `parsed`.
void OsdMapper::AdoptStoredMappingUnlocked(std::map<uint16_t, uint32_t>& parsed) {
  mapping.swap(parsed);
  for (const auto& [osd_id, node_id] : mapping) {
    if (state_store != nullptr) {
      // With a null output the call only asks whether a state exists.
      if (!state_store->GetState(osd_id, nullptr)) {
        const CombinedOsdState state = InitialState(kOsdReachPending);
        NIMB_LOG(LogTopic::general, kLogWarn,
                 "Failed to find osd in osd_state, consistency state is lost. osd={}", osd_id);
        NIMB_LOG(LogTopic::general, kLogWarn, "Adding default state. osd={}, state={}", osd_id,
                 OsdStateStore::StateToStr(state));
        state_store->AddIfNotExists(osd_id, state);
        if (quota_stores != nullptr) quota_stores->add(osd_id, true);
      }
    }
    if (pool_store != nullptr) {
      pool_store->AddOsd(osd_id, node_id, PoolStore::DEFAULT_POOL_ID, true);
    }
  }
}
