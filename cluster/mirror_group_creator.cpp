/*
 * Pairs storage or metadata members into mirror groups and registers the pairs with the master
 * management node. GenerateGroups draws members from `free_osds` through FindNextOsd, lets
 * ChooseMasterOsd assign the roles and collects ids and pairs in two parallel lists. CreateGroups
 * then sends them one by one through AddGroup. `free_osds` is used up on the way, while `all_osds`
 * stays whole for node lookups, so members of existing groups must be taken out of `free_osds`
 * before pairing. InvalidArgument from the pairing means usable pairs with warnings, which are
 * sent only with `force`.
 */
#include "cluster/mirror_group_creator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "cluster/node_store_servers.h"
#include "cluster/osd_info.h"
#include "cluster/pool.h"
#include "cluster/pool_store.h"
#include "foundation/logger.h"
#include "msgs/create_groups_snapshot_msg.h"
#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/set_mirror_group_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/nic_address.h"
#include "net/node.h"
#include "net/reply.h"

namespace {

// Every request of the creator waits with the executor's floor.
constexpr RpcTimeoutCfg kTimeout{0, true, false};

// One exchange with `node`; the decoded answer of type Resp, held by
// `reply`, or null when the exchange failed.
template <typename Resp>
Resp* Exchange(Node& node, NetMessage& req, Reply& reply) {
  return MsgLib::SendReq(node, req, Resp::kType, reply, kTimeout) ? reply.As<Resp>() : nullptr;
}

// The master management node, with the WARN line when there is none.
std::shared_ptr<Node> MasterMgmt(NodeStoreServers* mgmt_nodes) {
  std::shared_ptr<Node> mgmt = mgmt_nodes != nullptr ? mgmt_nodes->RefFirstNode() : nullptr;
  if (mgmt == nullptr) NIMB_LOG(LogTopic::general, kLogWarn, "Failed to reference master mgr");
  return mgmt;
}

// The 32 bits of the first IPv4 address of the list, 0 when there is none.
uint32_t FirstIpv4(std::list<NicAddress> const& nics) {
  // The result serves only as a key for counting, so the byte order of the copied address does not
  // matter.
  for (NicAddress const& nic : nics) {
    if (!nic.ip.IsIpv4()) continue;
    uint32_t addr = 0;
    std::memcpy(&addr, nic.ip.addr, sizeof(addr));
    return addr;
  }
  return 0;
}

void PrintWarning(std::string const& text) { std::cout << "[WARNING] " << text << std::endl; }

}  // namespace

// Walks both lists in step and stops at the end of the shorter one: masters {1, 2} with slaves {3}
// take out 1 and 3. Returns false at the first member that is not in `free_osds`; pairs before it
// stay removed. A missing list counts as no existing groups.
bool MirrorGroupCreator::RmOsdsFromExistingGroups(const std::list<uint16_t>* masters,
                                                  const std::list<uint16_t>* slaves) {
  if (masters == nullptr || slaves == nullptr) return true;
  for (auto m = masters->begin(), s = slaves->begin(); m != masters->end() && s != slaves->end();
       ++m, ++s) {
    if (!free_osds.UnmapOsd(*m) || !free_osds.UnmapOsd(*s)) return false;
  }
  return true;
}

uint16_t MirrorGroupCreator::GenerateID(const std::list<uint16_t>* used) {
  return GenerateMirrorGroupID(used);
}

// Returns the lowest id from 1 up that is neither in `used` nor mapped to a node: with used {1, 2}
// and 3 mapped, the answer is 4. The result 0 means that no id is left, so callers must not take
// it for an id.
uint16_t MirrorGroupCreator::GenerateUniqueID(const OsdMapper* osd_map,
                                              const std::list<uint16_t>* used) const {
  std::set<uint16_t> taken;
  if (used != nullptr) taken.insert(used->begin(), used->end());
  if (osd_map != nullptr) {
    std::map<uint16_t, uint32_t> mapping;
    osd_map->GetMapping(mapping);
    for (auto const& [id, node] : mapping) {
      // An entry with node 0 does not occupy its id.
      if (node != 0) taken.insert(id);
    }
  }
  // The counter is wider than the id, so it can pass the limit and end the loop even where the
  // limit is the largest 16-bit value.
  for (uint32_t id = 1; id <= kMaxUniqueID; ++id) {
    if (taken.count(static_cast<uint16_t>(id)) == 0) return static_cast<uint16_t>(id);
  }
  return 0;
}

// Gives the key under which masters are counted. By address, nodes with different ids but the same
// first IPv4 address share one count.
uint32_t MirrorGroupCreator::BalanceKey(uint16_t member, bool by_address) const {
  const uint32_t node_id = all_osds.node_id(member);
  if (!by_address) return node_id;
  // A node the registry does not know has no NICs: key 0.
  std::shared_ptr<Node> node = member_nodes != nullptr ? member_nodes->RefNode(node_id) : nullptr;
  return node != nullptr ? FirstIpv4(node->nic_list(false)) : 0;
}

// Gives the master role to the side whose key has fewer masters so far and counts it there. With
// one master on the key of `first` and none on that of `second`, the two are swapped and the
// second key rises to 1.
void MirrorGroupCreator::ChooseMasterOsd(std::map<uint32_t, uint64_t>* master_counts,
                                         uint16_t* first, uint16_t* second, bool by_address) const {
  const uint32_t first_key = BalanceKey(*first, by_address);
  const uint32_t second_key = BalanceKey(*second, by_address);
  // A key seen for the first time is created with count 0.
  const uint64_t first_count = (*master_counts)[first_key];
  const uint64_t second_count = (*master_counts)[second_key];
  uint32_t master_key = first_key;
  // Strictly less, so on a tie the members keep their order and `first` is the master.
  if (second_count < first_count) {
    std::swap(*first, *second);
    master_key = second_key;
  }
  ++(*master_counts)[master_key];
}

// Picks the host with the most free members and takes the lowest id there. With {1, 2, 3} free on
// one host and {4, 5} on another, the answer is 1. Drawing from the fullest host keeps the hosts
// level, which leaves partners on different hosts for later pairs. The member leaves `free_osds`,
// so each call yields another one; 0 means that none fits.
uint16_t MirrorGroupCreator::FindNextOsd(uint32_t exclude_node_id, uint16_t pool_id) {
  if (member_nodes == nullptr) return 0;
  // Exclusion goes by the node's name and not its number, so all registry nodes of that host are
  // left out. An unknown number excludes nothing.
  std::string excluded;
  bool has_excluded = false;
  if (exclude_node_id != 0) {
    if (std::shared_ptr<Node> node = member_nodes->RefNode(exclude_node_id)) {
      excluded = node->id;
      has_excluded = true;
    }
  }
  std::set<uint16_t> pool_osds;
  if (pool_id != 0 && pool_store != nullptr) {
    // When the pool is not found the set stays empty, and the filter below then rejects every
    // candidate.
    if (std::shared_ptr<Pool> pool = pool_store->GetPool(pool_id)) pool_osds = pool->osds();
  }

  std::set<std::string> seen;
  std::list<uint16_t> best;
  for (std::shared_ptr<Node> node = member_nodes->RefFirstNode(); node != nullptr;
       node = member_nodes->RefNextNode(node)) {
    // Several registry nodes may carry the same name; the first one stands for the host and the
    // rest are skipped.
    if ((has_excluded && node->id == excluded) || !seen.insert(node->id).second) continue;
    std::list<uint16_t> candidates;
    for (auto const& same_host : member_nodes->RefNodesByName(node->id)) {
      // Appends to the list, so the free members of all nodes with this name add up.
      free_osds.GetOsdsByNode(same_host->num_id, candidates);
    }
    candidates.sort();
    if (pool_id != 0) {
      candidates.remove_if([&](uint16_t osd) { return pool_osds.count(osd) == 0; });
    }
    // Strictly more, so among equally full hosts the first in registry order wins.
    if (candidates.size() > best.size()) best = std::move(candidates);
  }
  if (best.empty()) return 0;
  const uint16_t found = best.front();
  // Without this the next call would return the same member and the pairing loop would not
  // advance.
  free_osds.UnmapOsd(found);
  return found;
}

// Asks the servers for the size of every member in `all_osds`, grouped ones included, and compares
// each with the one before. The first difference or failed request ends the check with false,
// which GenerateGroups turns into a warning result and not a stop.
bool MirrorGroupCreator::CheckSizeOfOsds() const {
  if (member_nodes == nullptr) return true;
  int64_t previous_total = 0;
  for (std::shared_ptr<Node> node = member_nodes->RefFirstNode(); node != nullptr;
       node = member_nodes->RefNextNode(node)) {
    std::list<uint16_t> members;
    all_osds.GetOsdsByNode(node->num_id, members);
    for (uint16_t member : members) {
      int64_t free_space = 0, total_space = 0, free_inodes = 0, total_inodes = 0;
      const NimbErr err = OsdInfo::StatOsdPath(*node, member, &free_space, &total_space,
                                               &free_inodes, &total_inodes, false, kTimeout);
      if (err != NimbErr::OK) {
        std::cerr << "An error occurred when connecting to server: " << node->ToStr()
                  << " Error: " << NimbErrToStr(err) << std::endl;
        NIMB_LOG(LogTopic::mirroring, kLogFatal,
                 "An error occurred when connecting to server. node={}, err={}", node->ToStr(),
                 err);
        return false;
      }
      // A previous total of 0 means that there is no size to compare with yet.
      if (previous_total != 0 && total_space != previous_total) {
        PrintWarning(
            "Osd size differs. Automatic mode does not take this into account. It is "
            "recommended that all storage osds have the same size when using automatic mode.");
        NIMB_LOG(LogTopic::mirroring, kLogWarn,
                 "Osd size differs. Automatic mode does not take this into account. It is "
                 "recommended that all osds have the same size when the same size when useing "
                 "automatic mode");
        return false;
      }
      previous_total = total_space;
    }
  }
  return true;
}

size_t MirrorGroupCreator::FreeCount() const {
  std::map<uint16_t, uint32_t> mapping;
  free_osds.GetMapping(mapping);
  return mapping.size();
}

// The result 0 stands for no known root; a valid second member is not 0, so it cannot match in the
// pairing loop.
uint32_t MirrorGroupCreator::RootNodeID() const {
  return meta_nodes != nullptr ? meta_nodes->root_node_id() : 0;
}

// Appends the new ids and pairs to the caller's lists, entry by entry in the same order. OK and
// InvalidArgument both mean that the pairing ran to its end, the latter with something to warn
// about. InternalError means that it stopped, and the lists may then hold the pairs made so far.
// With 5 free members it makes 2 pairs, leaves one over and returns InvalidArgument.
NimbErr MirrorGroupCreator::GenerateGroups(std::list<uint16_t>* new_ids,
                                           std::list<OsdGroup>* new_groups,
                                           const std::list<uint16_t>* existing_ids) {
  const size_t count = FreeCount();
  if (count == 0) {
    std::cout << "No osds without a mirror group found. Mirror groups have not been changed."
              << std::endl;
    NIMB_LOG(LogTopic::mirroring, kLogErr,
             "No osds without a mirror group found. Mirror groups have not been changed");
    return NimbErr::InternalError;
  }
  NimbErr result = NimbErr::OK;
  if (count % 2 != 0) {
    PrintWarning("Odd number of osds detected. One osd left without a mirror group.");
    NIMB_LOG(LogTopic::mirroring, kLogErr,
             "Odd number of osds detected. One osd left without a mirror group");
    result = NimbErr::InvalidArgument;
  }
  if (!CheckSizeOfOsds()) result = NimbErr::InvalidArgument;

  // A copy that grows with each new id, so GenerateID sees the ids of this run besides the
  // existing ones.
  std::list<uint16_t> used;
  if (existing_ids != nullptr) used = *existing_ids;
  std::map<uint32_t, uint64_t> master_counts;
  bool root_is_slave = false;
  const bool by_address = node_type == NodeType::mds || node_type == NodeType::oss;

  size_t left = count;
  // Each full round draws two members, so `left` falls by two, for example 5, 3, 1, and the loop
  // ends with at most one over.
  while (left > 1) {
    // First is 0 when the free members left are served by no node of the
    // registry. The pairing then ends with the text of the pool step for
    // storage groups (member 0 is in no pool), else with that of the
    // second-member step: no host has a free member to pair it with.
    uint16_t first = FindNextOsd(0, 0);
    uint16_t pool_id = 0;
    if (node_type == NodeType::oss) {
      std::shared_ptr<Pool> pool =
          pool_store != nullptr ? pool_store->GetPoolByOsdId(first) : nullptr;
      if (pool == nullptr) {
        std::cerr << "Could not add mirror group: Requested master osd is not a member of a pool."
                  << std::endl;
        return NimbErr::InternalError;
      }
      // Both members of a storage group must come from the same pool, so the pool of the first
      // limits the search for the second.
      pool_id = pool->GetId();
    }
    // The first attempt excludes the host of the first member, so that losing one server does not
    // take both copies.
    uint16_t second = FindNextOsd(all_osds.node_id(first), pool_id);
    if (second != 0) {
      ChooseMasterOsd(&master_counts, &first, &second, by_address);
    } else {
      // No other host has a match, so the same host is accepted with a warning. Roles are not
      // balanced here: `first` stays master and the counts do not change.
      second = FindNextOsd(0, pool_id);
      if (second == 0) {
        std::cout << "No second osd for mirror group found." << std::endl;
        NIMB_LOG(LogTopic::mirroring, kLogErr, "No second osd for mirror group found");
        return NimbErr::InternalError;
      }
      PrintWarning(std::to_string(first) + " and " + std::to_string(second) +
                   ", but both osds are located on the same server.");
      NIMB_LOG(LogTopic::mirroring, kLogErr,
               "Created new mirror group using osds, but both osds are located on the same "
               "server. master_osd={}, slave_osd={}",
               first, second);
      result = NimbErr::InvalidArgument;
    }
    // For metadata groups the member number is compared with the root node's id directly. The swap
    // waits until all pairs exist.
    if (node_type == NodeType::mds && second == RootNodeID()) root_is_slave = true;
    const uint16_t id = GenerateID(&used);
    new_ids->push_back(id);
    new_groups->push_back(OsdGroup{first, second});
    used.push_back(id);
    left = FreeCount();
  }
  // The root node must stay a master: when it became a slave, every new
  // group changes roles.
  if (root_is_slave) {
    // With root 1, the pairs 2/1 and 3/4 become 1/2 and 4/3.
    for (OsdGroup& group : *new_groups) std::swap(group.master_id, group.slave_id);
  }
  if (left == 1) {
    // Draws the last free member just to name it in the warning; it is 0 when no registry node
    // serves that member.
    const uint16_t unused = FindNextOsd(0, 0);
    PrintWarning("Storage osd with osdNumID " + std::to_string(unused) +
                 " unused, because no second osd available.");
    NIMB_LOG(LogTopic::mirroring, kLogErr,
             "Oss osd unused, because no second osd available. osd_num_id={}", unused);
    result = NimbErr::InvalidArgument;
  }
  return result;
}

// Sends one group to the master management node. `out_group_id` is written once an answer came,
// even if the answer is a refusal, and stays untouched when there is no master or the exchange
// fails.
NimbErr MirrorGroupCreator::AddGroupComm(uint16_t master, uint16_t slave, uint16_t group_id,
                                         uint16_t& out_group_id) const {
  std::shared_ptr<Node> mgmt = MasterMgmt(mgmt_nodes);
  if (mgmt == nullptr) return NimbErr::InternalError;
  SetMirrorGroupMsg req(node_type, master, slave, group_id, true);
  Reply reply;
  auto* resp = Exchange<SetMirrorGroupRespMsg>(*mgmt, req, reply);
  if (resp == nullptr) return NimbErr::RpcSendFailed;
  // A request with id 0 leaves the choice to the management service, so the id is then taken from
  // its answer.
  out_group_id = group_id != 0 ? group_id : resp->group_id;
  return static_cast<NimbErr>(resp->result);
}

// Registers one group and reports the outcome on the console and in the log; 0 is success and 1
// failure.
int MirrorGroupCreator::AddGroup(uint16_t master, uint16_t slave, uint16_t group_id) {
  // Keeps the root node a master for pairs given directly, too; GenerateGroups has already turned
  // its own pairs round.
  if (node_type == NodeType::mds && slave == RootNodeID()) std::swap(master, slave);
  uint16_t new_id = 0;
  const NimbErr err = AddGroupComm(master, slave, group_id, new_id);
  if (err == NimbErr::OK) {
    std::cout << "Mirror mirror group successfully set: groupID " << new_id << " -> osd IDs "
              << master << ", " << slave << std::endl;
    NIMB_LOG(LogTopic::general, kLogInfo,
             "Set mirror group successfully. new_group_id={}, new_osd_id={}, slave_osd_id={}",
             new_id, master, slave);
    return 0;
  }
  std::string text;
  switch (err) {
    case NimbErr::UknownNode:
    case NimbErr::UnknownOsd:
      text = NimbErrToStr(err);
      break;
    case NimbErr::AlreadyExist:
      text = "Mirror mirror group with ID " + std::to_string(group_id) + " already exists.";
      break;
    case NimbErr::InUse:
      text = "One of the osds is already mapped to a mirror group.";
      break;
    default:
      text = "Internal error (Please check metadata server log).";
      break;
  }
  std::cerr << "Failed to add mirror group: masterOsdID " << master << "; slaveOsdID " << slave
            << "; Error: " << text << std::endl;
  NIMB_LOG(LogTopic::general, kLogErr,
           "Failed to add mirror group. master_osd_id={}, slave_osd_id={}, err={}", master, slave,
           text);
  return 1;
}

// Sends the pairs in list order and stops at the first refusal; groups registered before it
// remain. True does not mean that groups were made: it is also the answer for a dry run and for
// missing lists.
bool MirrorGroupCreator::CreateGroups(NimbErr pairing_result, const std::list<uint16_t>* ids,
                                      const std::list<OsdGroup>* groups) {
  // A pairing that stopped short is a failure, not a choice to send nothing.
  if (pairing_result != NimbErr::OK && pairing_result != NimbErr::InvalidArgument) return false;
  // Warnings without `force` send nothing and still count as success, since the user has been told
  // about them.
  if (pairing_result == NimbErr::InvalidArgument && !force) return true;
  if (dry_run || ids == nullptr || groups == nullptr) return true;
  auto group = groups->begin();
  for (auto id = ids->begin(); id != ids->end() && group != groups->end(); ++id, ++group) {
    if (AddGroup(group->master_id, group->slave_id, *id) != 0) return false;
  }
  return true;
}

// Asks for a snapshot of the named storage groups. RpcSendFailed means that no answer came, while
// any other code but OK is either the service's refusal or InternalError from the checks before
// sending.
NimbErr MirrorGroupCreator::CreateGroupsSnapshot(std::string group_ids) {
  std::shared_ptr<Node> mgmt = MasterMgmt(mgmt_nodes);
  if (mgmt == nullptr) return NimbErr::InternalError;
  // Checked after the master lookup, so without a master that warning is the one logged, whatever
  // the node type.
  if (node_type != NodeType::oss) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Not support. node_type={}", NodeTypeToStr(node_type));
    return NimbErr::InternalError;
  }
  CreateGroupsSnapshotMsg req(node_type, std::move(group_ids));
  Reply reply;
  auto* resp = Exchange<CreateGroupsSnapshotRespMsg>(*mgmt, req, reply);
  if (resp == nullptr) return NimbErr::RpcSendFailed;
  const auto result = static_cast<NimbErr>(resp->result);
  if (result != NimbErr::OK) {
    std::cerr << "Failed to create mirror groups snapshot. " << std::endl;
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to create mirror groups snapshot");
  }
  return result;
}
