/*
 * Keeps a reachability and a consistency state per OSD id under a reader-writer lock, and converts
 * them from and to parallel lists. Single entries are added, removed and read by id, while the two
 * sync methods build a complete new map from reported lists and swap it in, so an OSD missing from
 * the lists loses its entry. The previous entries are consulted until that swap, because they
 * decide what a maintenance report turns into. Where the mirror map takes part in a swap or a
 * listing, its guard is taken while this store's lock is held, so states and groups change and are
 * read as one.
 */
#include "cluster/osd_state_store.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cluster/mirror_mapper.h"
#include "foundation/logger.h"
#include "foundation/string_tk.h"

namespace {

// A fresh entry with the given states and the current time.
OsdStateInfo NewInfo(OsdReachState reach, OsdConsistencyState consistency) {
  OsdStateInfo info;
  info.state.reach_state = reach;
  info.state.consistency_state = consistency;
  return info;
}

bool Contains(const std::list<uint16_t>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Gives one number per CIDR in `cidrs`, in the order asked, joined by commas. A CIDR with no
// recorded state yields the maintenance number instead of being left out, so the reader can still
// match numbers to CIDRs by position.
std::string CombinedOsdState::CidrReachStatesToStr(std::string cidrs) const {
  std::list<std::string> parts;
  StringTk::explode(cidrs, ',', &parts);
  std::string out;
  for (const std::string& cidr : parts) {
    auto it = cidr_reach_states.find(cidr);
    const OsdReachState state = it == cidr_reach_states.end() ? kOsdReachMaintenance : it->second;
    if (!out.empty()) out += ",";
    out += StringTk::IntToStr(static_cast<int>(state));
  }
  return out;
}

std::string OsdStateStore::StateToStr(OsdReachState state) {
  switch (state) {
    case kOsdReachUp:
      return "up";
    case kOsdReachPending:
      return "pend";
    case kOsdReachDown:
      return "down";
    case kOsdReachMaintenance:
      return "maint";
  }
  // Reachable although the switch names each state: the sync methods cast reported bytes to the
  // enum without a range check, so other values can be stored.
  return "err";
}

std::string OsdStateStore::StateToStr(OsdConsistencyState state) {
  switch (state) {
    case kOsdConsistencyClean:
      return "clean";
    case kOsdConsistencyDirty:
      return "dirty";
    case kOsdConsistencyWarning:
      return "warning";
    // Prints the same as kOsdConsistencyDirty, so the two cannot be told apart in logs or in the
    // combined text.
    case kOsdConsistencyDirty2:
      return "dirty";
  }
  return "err";
}

std::string OsdStateStore::StateToStr(const CombinedOsdState& state) {
  return StateToStr(state.reach_state) + "/" + StateToStr(state.consistency_state);
}

// An existing entry wins, whatever state is passed in. Of `state` only the reach and consistency
// parts are taken over; per-CIDR data in it is not stored.
void OsdStateStore::AddIfNotExists(uint16_t id, CombinedOsdState state) {
  WriterLock guard(lock);
  if (states.count(id) != 0) {
    NIMB_LOG(LogTopic::states, kLogDbg,
             "Failed to add new item to state store, because it already exists. osd_id={}", id);
    return;
  }
  states.emplace(id, NewInfo(state.reach_state, state.consistency_state));
  NIMB_LOG(LogTopic::states, kLogInfo, "Adding new item to state store. osd_id={}, new_state={}",
           id, StateToStr(state));
}

// Removing an id that has no entry does nothing.
void OsdStateStore::RmOsd(uint16_t id) {
  WriterLock guard(lock);
  states.erase(id);
}

// An unknown OSD counts as not down, so false does not mean that the OSD is up or even known.
bool OsdStateStore::IsOsdStateDown(uint16_t id) const {
  ReaderLock guard(lock);
  auto it = states.find(id);
  return it != states.end() && it->second.state.reach_state == kOsdReachDown;
}

// `out` may be null, which makes this a plain test for an entry. It is left untouched when the OSD
// is unknown.
bool OsdStateStore::GetState(uint16_t id, CombinedOsdState* out) const {
  ReaderLock guard(lock);
  auto it = states.find(id);
  if (it == states.end()) return false;
  if (out != nullptr) *out = it->second.state;
  return true;
}

// Replaces the whole store. The lists are paired by position and the walk stops at the shortest,
// so ids beyond that point lose their entries as well. For an id listed twice the last report
// counts, and both are compared with the entry from before the call.
void OsdStateStore::SyncStatesFromLists(const std::list<uint16_t>& ids,
                                        const std::list<uint8_t>& reach_states,
                                        const std::list<uint8_t>& consistency_states,
                                        bool maintenance_mode) {
  WriterLock guard(lock);
  std::map<uint16_t, OsdStateInfo> fresh;
  auto r_it = reach_states.begin();
  auto c_it = consistency_states.begin();
  for (auto i_it = ids.begin();
       i_it != ids.end() && r_it != reach_states.end() && c_it != consistency_states.end();
       ++i_it, ++r_it, ++c_it) {
    const uint16_t id = *i_it;
    const auto reported_reach = static_cast<OsdReachState>(*r_it);
    const auto reported_consistency = static_cast<OsdConsistencyState>(*c_it);
    auto prev = states.find(id);
    const bool known = prev != states.end();
    OsdReachState reach = reported_reach;
    OsdConsistencyState consistency = reported_consistency;
    // A maintenance report does not change the reach state of a known OSD. Take one stored as
    // down/dirty and reported as maintenance/clean: it becomes down/dirty with maintenance_mode
    // and down/clean without. An unknown OSD has nothing to keep, so it starts as maintenance or,
    // outside maintenance_mode, as pending, with the reported consistency.
    if (reported_reach == kOsdReachMaintenance) {
      if (!known) {
        reach = maintenance_mode ? kOsdReachMaintenance : kOsdReachPending;
        NIMB_LOG(LogTopic::states, kLogWarn,
                 "Failed to find osd, force to set new state. osd_id={}, new_state={}/{}", id,
                 maintenance_mode ? "MAINTAIN" : "PENDING", StateToStr(reported_consistency));
      } else {
        reach = prev->second.state.reach_state;
        if (maintenance_mode) consistency = prev->second.state.consistency_state;
        NIMB_LOG(LogTopic::states, kLogInfo,
                 "New state is MAINTAIN and pre-state is {}, set new state {}, osd_id={}",
                 StateToStr(prev->second.state), StateToStr(consistency), id);
      }
    }
    OsdStateInfo info = NewInfo(reach, consistency);
    // `!known` has to be tested first: `prev` is then the end iterator and must not be read. It
    // also keeps the else branch, which prints the old state, to known OSDs.
    if (!known || (prev->second.state.reach_state == reach &&
                   prev->second.state.consistency_state == consistency)) {
      NIMB_LOG(LogTopic::states, kLogCtx, "New state. osd_id={}, new_state={}", id,
               StateToStr(info.state));
    } else {
      NIMB_LOG(LogTopic::states, kLogInfo, "Update state. osd_id={}, from={}, to={}", id,
               StateToStr(prev->second.state), StateToStr(info.state));
    }
    fresh[id] = std::move(info);
  }
  // Until here `states` was only read, so each lookup above saw the old entries.
  states.swap(fresh);
}

// Works in two steps: it first builds the new groups and finds promoted masters against the mirror
// map's current groups, then builds the new states under this store's lock. Both results go live
// together at the end. `promoted_osds` and `warning_osds` are appended to, not cleared.
void OsdStateStore::SyncSvrStatesAndGroupInfosByLists(
    MirrorMapper* mirror_mapper, const std::list<uint16_t>& ids,
    const std::list<uint8_t>& reach_states, const std::list<uint8_t>& consistency_states,
    const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
    const std::list<uint16_t>& slaves, uint32_t local_id, std::list<uint16_t>& promoted_osds,
    bool maintenance_mode, bool published_once, std::list<uint16_t> unpublished_osds,
    std::string* cidr_texts, std::list<uint16_t>* warning_osds) {
  // The new group map, before any lock of this store.
  std::map<uint16_t, OsdGroup> fresh_groups;
  // Stays 0 when no group holds `local_id`, or when `local_id` is 0. If several groups hold it,
  // the last one listed counts.
  uint16_t local_group = 0;
  {
    auto m_it = masters.begin();
    auto s_it = slaves.begin();
    for (auto g_it = group_ids.begin();
         g_it != group_ids.end() && m_it != masters.end() && s_it != slaves.end();
         ++g_it, ++m_it, ++s_it) {
      OsdGroup group;
      group.master_id = *m_it;
      group.slave_id = *s_it;
      fresh_groups[*g_it] = group;
      if (local_id != 0 && (local_id == group.master_id || local_id == group.slave_id)) {
        local_group = *g_it;
      }
      if (mirror_mapper != nullptr && Contains(unpublished_osds, group.master_id)) {
        // Has to run before the groups are replaced below, as it compares with the old roles. If
        // group 1 is now master 10, slave 11 and the lists say master 11, slave 10, then 11 is
        // reported as promoted, provided it is among the unpublished OSDs.
        const std::optional<OsdGroup> current = mirror_mapper->LookUpGroup(*g_it);
        if (current && current->slave_id == group.master_id) {
          promoted_osds.push_back(group.master_id);
        }
      }
    }
  }
  std::vector<std::string> texts;
  // One text per OSD, separated by colons and matched by position through `k` below.
  if (cidr_texts != nullptr) StringTk::explode(*cidr_texts, ':', &texts);

  WriterLock guard(lock);
  std::map<uint16_t, OsdStateInfo> fresh;
  size_t k = 0;
  auto r_it = reach_states.begin();
  auto c_it = consistency_states.begin();
  for (auto i_it = ids.begin();
       i_it != ids.end() && r_it != reach_states.end() && c_it != consistency_states.end();
       ++i_it, ++r_it, ++c_it, ++k) {
    const uint16_t id = *i_it;
    const auto reported_reach = static_cast<OsdReachState>(*r_it);
    const auto reported_consistency = static_cast<OsdConsistencyState>(*c_it);
    auto prev = states.find(id);
    const bool known = prev != states.end();

    OsdConsistencyState consistency = reported_consistency;
    // An OSD whose own state has not been published yet must not turn clean on the strength of
    // this report. Stored as dirty and reported clean, it stays dirty; a report other than clean
    // is taken as it is.
    if (known && !published_once && reported_consistency == kOsdConsistencyClean &&
        Contains(unpublished_osds, id)) {
      consistency = prev->second.state.consistency_state;
      NIMB_LOG(LogTopic::states, kLogInfo,
               "New consistency state is {} and has not success publish to mgr once, so keep "
               "pre-consistency-state={}",
               "clean", StateToStr(consistency));
    }
    OsdReachState reach = reported_reach;
    if (reported_reach == kOsdReachMaintenance) {
      // Only the reach state is kept here. Unlike SyncStatesFromLists, maintenance_mode does not
      // bring back the old consistency, so down/dirty reported as maintenance/clean becomes
      // down/clean unless the unpublished rule above applied.
      if (known) {
        reach = prev->second.state.reach_state;
        NIMB_LOG(LogTopic::states, kLogInfo,
                 "New state is MAINTAIN and force to keep pre-state. osd_id={}, state={}", id,
                 StateToStr(prev->second.state));
      } else {
        reach = maintenance_mode ? kOsdReachMaintenance : kOsdReachPending;
        NIMB_LOG(LogTopic::states, kLogWarn,
                 "First init. force to set new state. osd_id={}, state={}/{}", id,
                 maintenance_mode ? "MAINTAIN" : "PENDING", StateToStr(reported_consistency));
      }
    }
    OsdStateInfo info = NewInfo(reach, consistency);
    // With fewer texts than OSDs, the remaining entries keep the default text; the one stored
    // earlier is not carried over.
    if (k < texts.size()) info.state.cidr_reach_text = texts[k];
    if (!known || (prev->second.state.reach_state == reach &&
                   prev->second.state.consistency_state == consistency)) {
      NIMB_LOG(LogTopic::states, kLogCtx, "osd={} new_state={}", id, StateToStr(info.state));
    } else {
      NIMB_LOG(LogTopic::states, kLogInfo, "Update state osd={} from={} to={}", id,
               StateToStr(prev->second.state), StateToStr(info.state));
      // Sits in the branch for changed states, so an OSD seen for the first time or one that stays
      // the same is not reported. One that was already in warning is reported again when its reach
      // state changes.
      if (warning_osds != nullptr && consistency == kOsdConsistencyWarning) {
        // Of a mirror pair only the slave is reported.
        bool is_master = false;
        // Answers from the old groups, since the new ones are put in place only after this loop.
        // Without a mirror map `is_master` stays false and the OSD is reported.
        if (mirror_mapper != nullptr) mirror_mapper->peer_osd_id(id, &is_master);
        if (!is_master) warning_osds->push_back(id);
      }
    }
    fresh[id] = std::move(info);
  }

  // With no mirror map the groups built above are dropped and only the states change.
  if (mirror_mapper == nullptr) {
    states.swap(fresh);
    return;
  }
  // Taken while this store's lock is still held, in the order GetStatesAndGroupsAsLists uses too.
  // Holding both across the two replacements means that method returns either the old states and
  // groups or the new ones, not a mix.
  MirrorMapper::WriteGuard mirror_guard(*mirror_mapper);
  states.swap(fresh);
  mirror_mapper->ReplaceGroupsUnlocked(fresh_groups, local_group);
}

// The caller holds `lock`. Appends to the lists in ascending id order, one element per OSD in
// each, so equal positions belong together.
void OsdStateStore::GetStatesAsListsUnlocked(std::list<uint16_t>& ids,
                                             std::list<uint8_t>& reach_states,
                                             std::list<uint8_t>& consistency_states,
                                             std::string& cidr_text, bool with_cidr,
                                             std::string cidrs) const {
  for (const auto& [id, info] : states) {
    ids.push_back(id);
    reach_states.push_back(static_cast<uint8_t>(info.state.reach_state));
    consistency_states.push_back(static_cast<uint8_t>(info.state.consistency_state));
    if (with_cidr) cidr_text += ":" + info.state.CidrReachStatesToStr(cidrs);
  }
  // Each OSD added a colon and its numbers, so two OSDs give ":a:b" and this leaves "a:b", the
  // form the sync method splits. It removes the first character whatever it is, even without
  // `with_cidr`, so `cidr_text` must come in empty.
  if (!cidr_text.empty()) cidr_text.erase(0, 1);
}

void OsdStateStore::GetStatesAsLists(std::list<uint16_t>& ids, std::list<uint8_t>& reach_states,
                                     std::list<uint8_t>& consistency_states, std::string& cidr_text,
                                     bool with_cidr, std::string cidrs) const {
  ReaderLock guard(lock);
  GetStatesAsListsUnlocked(ids, reach_states, consistency_states, cidr_text, with_cidr,
                           std::move(cidrs));
}

// `mirror_mapper` is dereferenced at once and must not be null, unlike in the sync method.
void OsdStateStore::GetStatesAndGroupsAsLists(MirrorMapper* mirror_mapper, std::list<uint16_t>& ids,
                                              std::list<uint8_t>& reach_states,
                                              std::list<uint8_t>& consistency_states,
                                              std::list<uint16_t>& group_ids,
                                              std::list<uint16_t>& masters,
                                              std::list<uint16_t>& slaves, std::string& cidr_text,
                                              bool with_cidr, std::string cidrs) const {
  ReaderLock guard(lock);
  // This store first, then the mirror map: the reverse order could deadlock with the sync method,
  // which holds the store lock when it asks for the mirror map's.
  MirrorMapper::ReadGuard mirror_guard(*mirror_mapper);
  GetStatesAsListsUnlocked(ids, reach_states, consistency_states, cidr_text, with_cidr,
                           std::move(cidrs));
  mirror_mapper->GetMappingAsListsUnlocked(group_ids, masters, slaves);
}
