// MirrorGroupCreator: the administrator's side of mirror-group creation, for
// storage groups (members are OSD ids) or metadata groups (members are
// metadata node ids). It creates one group with given members, pairs every
// member not yet in a group over the hosts (a host is the set of nodes that
// share a node name), and asks for a switch-over snapshot. It never changes a
// mirror-group map itself: each group is a SetMirrorGroupMsg to the master
// management node, which maps and stores it. It reports to the administrator
// on standard output and standard error and logs through the process logger.
//
// The program that uses it fills the public members before calling any
// operation. The registries and the pool store are borrowed and must outlive
// the creator; the two OSD maps are its own. The pairing removes every member
// it uses from `free_osds`. One thread uses a creator; it takes no lock of
// its own and reads the maps and registries under their own locks.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "cluster/mirror_mapper.h"
#include "cluster/osd_mapper.h"
#include "foundation/nimb_err.h"
#include "foundation/node_type.h"

class NodeStoreServers;
class PoolStore;

class MirrorGroupCreator {
 public:
  // The largest id GenerateUniqueID gives.
  static constexpr uint16_t kMaxUniqueID = 65534;

  // Removes the members of the existing groups from `free_osds`, each
  // master and then its slave; stops at the first member that is not there
  // (false).
  bool RmOsdsFromExistingGroups(const std::list<uint16_t>* masters,
                                const std::list<uint16_t>* slaves);
  // A free group id among `used` (GenerateMirrorGroupID); 0 when none.
  static uint16_t GenerateID(const std::list<uint16_t>* used);
  // The smallest id from 1 to 65534 that is not in `used` (may be null) and
  // that `osd_map` (may be null) does not hold for a node other than 0; 0
  // when there is none.
  uint16_t GenerateUniqueID(const OsdMapper* osd_map, const std::list<uint16_t>* used) const;
  // Makes master of `*first` and `*second` the one whose balance key has
  // fewer masters in `master_counts` (the first on a tie; the two are
  // swapped when the second wins), and counts the master's key. The key is
  // the IPv4 address of the first IPv4 NIC of the member's node with
  // `by_address` (0 without such a NIC or node), else the node id.
  void ChooseMasterOsd(std::map<uint32_t, uint64_t>* master_counts, uint16_t* first,
                       uint16_t* second, bool by_address) const;
  // The smallest free member of the host with the most free members (the
  // first in registry order on a tie), leaving out the host of node
  // `exclude_node_id` (0: none) and, with `pool_id` other than 0, members
  // outside that pool. The member leaves `free_osds`; 0 when none is found.
  uint16_t FindNextOsd(uint32_t exclude_node_id, uint16_t pool_id);
  // Asks every member's node for the member's space; false, with a text on
  // standard error, when a node answers with an error or cannot be reached,
  // and false, with a warning on standard output, when a member's total
  // space differs from the member's asked before it.
  bool CheckSizeOfOsds() const;
  // Pairs the free members: appends each new group's id and member pair to
  // the output lists. Warnings (odd count, size difference, both members on
  // one host, a member left over) give InvalidArgument and the pairing goes
  // on; a member without a pool or without a second member stops it with
  // InternalError, keeping the pairs made so far (free members that no node
  // of `member_nodes` serves end it the same way); no free member at all is
  // InternalError too.
  NimbErr GenerateGroups(std::list<uint16_t>* new_ids, std::list<OsdGroup>* new_groups,
                         const std::list<uint16_t>* existing_ids);
  // One SetMirrorGroupMsg exchange with the master management node.
  // `out_group_id` receives `group_id`, or the answer's id when `group_id`
  // is 0. InternalError without a master, RpcSendFailed when the exchange
  // fails, else the answer's result.
  NimbErr AddGroupComm(uint16_t master, uint16_t slave, uint16_t group_id,
                       uint16_t& out_group_id) const;
  // Creates one group (the root node of metadata groups always as master)
  // and reports the outcome; 0 when the group was set, 1 otherwise.
  int AddGroup(uint16_t master, uint16_t slave, uint16_t group_id);
  // Sends the paired groups in order unless `dry_run`. False, sending
  // nothing, when the pairing stopped (a result other than OK and
  // InvalidArgument); true, sending nothing, for InvalidArgument without
  // `force`; false at the first group that fails (the groups before it stay
  // created).
  bool CreateGroups(NimbErr pairing_result, const std::list<uint16_t>* ids,
                    const std::list<OsdGroup>* groups);
  // Asks the master management node for the switch-over snapshot of the
  // storage groups whose decimal ids `group_ids` lists, comma-separated.
  // InternalError without a master or for metadata groups (no request),
  // RpcSendFailed when the exchange fails, else the answer's result.
  NimbErr CreateGroupsSnapshot(std::string group_ids);

  bool force = false;
  bool dry_run = false;
  NodeType node_type = NodeType::oss;
  NodeStoreServers* mgmt_nodes = nullptr;    // first node: the master management node
  NodeStoreServers* meta_nodes = nullptr;    // gives the root node id
  PoolStore* pool_store = nullptr;           // storage pools
  NodeStoreServers* member_nodes = nullptr;  // the nodes that serve the members
  OsdMapper all_osds;                        // every member and its node
  OsdMapper free_osds;                       // members not yet in a group

 private:
  // The root node id of `meta_nodes`, 0 without it.
  uint32_t RootNodeID() const;
  // The balance key of one member.
  uint32_t BalanceKey(uint16_t member, bool by_address) const;
  // The number of members left in `free_osds`.
  size_t FreeCount() const;
};
