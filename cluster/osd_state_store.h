// OsdStateStore: per target (an OSD, or a metadata node with a 16-bit id)
// its reach state, its consistency state and its reach state per client
// network, refreshed from the lists of the master management service.
//
// Lock order: this store's lock before the mirror map's lock (the full sync
// takes the mirror map's shared lock alone before this store's, then both
// exclusively for its commit). The OSD map calls AddIfNotExists and RmOsd
// while it holds its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "foundation/node_type.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/time.h"

class MirrorMapper;

enum OsdReachState : uint32_t {
  kOsdReachUp = 0,
  kOsdReachPending = 1,
  kOsdReachDown = 2,
  kOsdReachMaintenance = 3,
};

enum OsdConsistencyState : uint32_t {
  kOsdConsistencyClean = 0,
  kOsdConsistencyDirty = 1,
  kOsdConsistencyWarning = 2,
  kOsdConsistencyDirty2 = 3,  // a state of its own that prints as "dirty"
};

struct CombinedOsdState {
  OsdReachState reach_state = kOsdReachDown;
  std::map<std::string, OsdReachState> cidr_reach_states;
  OsdConsistencyState consistency_state = kOsdConsistencyClean;
  std::string cidr_reach_text;

  // For each CIDR of the ","-separated list, the decimal reach state in
  // that network (3 for a network without entry), joined by ",".
  std::string CidrReachStatesToStr(std::string cidrs) const;
};

struct OsdStateInfo {
  CombinedOsdState state;
  Time changed_at;
  std::map<std::string, Time> cidr_times;
};

class OsdStateStore {
 public:
  explicit OsdStateStore(NodeType node_type) : node_type(node_type) {}
  OsdStateStore(const OsdStateStore&) = delete;
  OsdStateStore& operator=(const OsdStateStore&) = delete;

  static std::string StateToStr(OsdReachState state);
  static std::string StateToStr(OsdConsistencyState state);
  static std::string StateToStr(const CombinedOsdState& state);

  // Adds an entry with the state's reach and consistency state unless the
  // id has one.
  void AddIfNotExists(uint16_t id, CombinedOsdState state);
  void RmOsd(uint16_t id);
  bool IsOsdStateDown(uint16_t id) const;
  // A copy of the id's state; false when it has none.
  bool GetState(uint16_t id, CombinedOsdState* out) const;

  // Both syncs replace every entry; lists of unequal length are walked to
  // the end of the shortest.
  void SyncStatesFromLists(const std::list<uint16_t>& ids, const std::list<uint8_t>& reach_states,
                           const std::list<uint8_t>& consistency_states, bool maintenance_mode);
  void SyncSvrStatesAndGroupInfosByLists(
      MirrorMapper* mirror_mapper, const std::list<uint16_t>& ids,
      const std::list<uint8_t>& reach_states, const std::list<uint8_t>& consistency_states,
      const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
      const std::list<uint16_t>& slaves, uint32_t local_id, std::list<uint16_t>& promoted_osds,
      bool maintenance_mode, bool published_once, std::list<uint16_t> unpublished_osds,
      std::string* cidr_texts, std::list<uint16_t>* warning_osds);

  void GetStatesAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint8_t>& reach_states,
                                std::list<uint8_t>& consistency_states, std::string& cidr_text,
                                bool with_cidr, std::string cidrs) const NIMB_REQUIRES_SHARED(lock);
  void GetStatesAsLists(std::list<uint16_t>& ids, std::list<uint8_t>& reach_states,
                        std::list<uint8_t>& consistency_states, std::string& cidr_text,
                        bool with_cidr, std::string cidrs) const;
  void GetStatesAndGroupsAsLists(MirrorMapper* mirror_mapper, std::list<uint16_t>& ids,
                                 std::list<uint8_t>& reach_states,
                                 std::list<uint8_t>& consistency_states,
                                 std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves, std::string& cidr_text,
                                 bool with_cidr, std::string cidrs) const;

 private:
  mutable SharedMutex lock;

 public:
  std::map<uint16_t, OsdStateInfo> states NIMB_GUARDED_BY(lock);
  const NodeType node_type;
};
