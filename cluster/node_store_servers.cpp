/*
 * Nodes enter through the announcement path, where AddNode and AddNodeEx lead to AddNodeUnlocked,
 * which settles identity and then either updates the stored object or publishes the new one.
 * SyncNodes turns a whole list into such announcements and into DelNode calls, while InsertNode
 * and SetLocalNode place a node without the identity rules. Lookups hand out shared pointers under
 * the shared lock, so a result stays usable after the lock is gone. The local node stays out of
 * the map, and the ordered walks slot it in by id. Announcements of a new master also post a
 * semaphore, which wakes WaitForMgr to look at the map again.
 */
#include "cluster/node_store_servers.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "cluster/mirror_mapper.h"
#include "cluster/node_capacity_pools.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"
#include "foundation/time.h"
#include "net/network_interface_card.h"
#include "net/nic_detector_v2.h"
#include "net/node.h"
#include "net/node_conn_pool.h"

namespace {

const char* MasterText(bool master) { return master ? "master" : "slave"; }

}  // namespace

// The semaphore starts at 0 and is private to the process, so a wait blocks until AddNodeUnlocked
// has posted a master.
NodeStoreServers::NodeStoreServers(NodeType type, std::shared_ptr<Node> local_node,
                                   bool channels_direct)
    : type_(type), local_node_(std::move(local_node)), channels_direct_(channels_direct) {
  sem_init(&master_sem_, 0, 0);
}

// No thread may still be inside WaitForMgr at this point, because destroying a semaphore that has
// waiters is undefined in POSIX.
NodeStoreServers::~NodeStoreServers() {
  nodes_.clear();
  local_node_.reset();
  sem_destroy(&master_sem_);
}

// ---------------------------------------------------------------- adding

bool NodeStoreServers::AddNodePrecheck(Node& node) {
  if (node.num_id != 0) return true;
  NIMB_LOG(LogTopic::states, kLogErr, "Should never happen: Rejecting node_id==0: name={} type={}",
           node.id, NodeTypeToStr(type_));
  return false;
}

bool NodeStoreServers::AddNode(std::shared_ptr<Node> node) {
  if (node == nullptr) return false;
  // A management store lets id 0 through, because AddNodeUnlocked assigns an id there. Other
  // stores refuse such a node here, but a direct call of AddNodeEx does not pass this check.
  if (type_ != NodeType::mgr && !AddNodePrecheck(*node)) return false;
  return AddNodeEx(std::move(node), nullptr);
}

bool NodeStoreServers::AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) {
  if (node == nullptr) return false;
  WriterLock lock(lock_);
  return AddNodeUnlocked(std::move(node), out_id);
}

// The checks build on each other: the local id first, then the assignment of a missing id, then
// the lookup by id, and last the lookup by name. Each way out sets out_id, if given, to the id
// that now stands for the node, or to 0 on a conflict or when no id is free.
bool NodeStoreServers::AddNodeUnlocked(std::shared_ptr<Node> node, uint32_t* out_id) {
  auto set_out = [out_id](uint32_t v) {
    if (out_id != nullptr) *out_id = v;
  };
  uint32_t id = node->num_id;
  const bool master = node->is_master.load();

  if (local_node_ != nullptr && id == local_node_->num_id) {
    NIMB_LOG(LogTopic::states, kLogCtx, "Skip local node name={} id={}", node->id, id);
    set_out(id);
    return false;
  }
  // This comes before the map lookup so that a known name announced without an id becomes an
  // update: with "c" stored under 7, an announced "c" with id 0 gets 7 and is found below. A node
  // that bears the local node's name gets the local id, is not in the map, and is refused by the
  // name check.
  if (id == 0) {
    id = GenerateNodeID(*node);
    if (id == 0) {
      NIMB_LOG(LogTopic::states, kLogErr, "Failed to generate node id name={}", node->id);
      set_out(0);
      return false;
    }
    // The id is written into the caller's object, so the announcer can read it there as well as in
    // out_id.
    node->num_id = id;
  }

  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    Node& known = *it->second;
    std::list<NicAddress> nics = node->nic_list(false);
    std::list<NicAddress> sync_nics = node->nic_list(true);
    // An id belongs to the name that holds it. The stored node stays untouched, and the 0 in
    // out_id tells this conflict from an update, which reports the id.
    if (known.id != node->id) {
      NIMB_LOG(LogTopic::states, kLogErr, "Conflicted node id={} active={} curr={}", id, known.id,
               node->id);
      set_out(0);
      return false;
    }
    bool online_as_master = false;
    if (type_ == NodeType::mgr) {
      const bool was_master = known.is_master.load();
      if (master != was_master) {
        NIMB_LOG(LogTopic::states, kLogWarn, "Update existing node name={} from={} to={}", node->id,
                 MasterText(was_master), MasterText(master));
      }
      // Only the change from slave to master counts. A master announced again must not post, or
      // the semaphore would gather a wakeup with each announcement.
      online_as_master = master && !was_master;
      NIMB_LOG(LogTopic::states, kLogDbg, "Update existing node name={} is_master={}", node->id,
               master);
    }
    // The stored object is kept and takes over the announced values, so callers that already hold
    // it see the new ports, NICs and flags. The announced object is not stored.
    known.UpdateLastHeartbeatTime();
    const Node::Attributes incoming = node->GetAttributes();
    known.SetVersion(incoming.version, incoming.version_str);
    known.UpdateNics(incoming.port_udp, node->port_tcp(), nics, sync_nics);
    known.SetFeatureFlags(&incoming.feature_flags);
    known.is_master = master;
    set_out(id);
    // The post follows the change of is_master. A woken waiter needs the shared lock, so it reads
    // the map after this update is complete.
    if (online_as_master) {
      NIMB_LOG(LogTopic::states, kLogInfo, "Master mgr is coming online name={}", node->id);
      sem_post(&master_sem_);
    }
    return false;
  }

  // The id is free, but the name may be held under another one. Metadata and storage stores get 0
  // from this call and so accept equal names under different ids.
  const uint32_t existing = RetrieveNodeIDFromName(node->id);
  if (existing != 0) {
    // The node is refused: reported as such by the false result, with the
    // id that holds the name.
    NIMB_LOG(LogTopic::states, kLogInfo, "Reject node with same name={} id={} existing_id={}",
             node->id, id, existing);
    set_out(existing);
    return false;
  }
  NIMB_LOG(LogTopic::states, kLogDbg, "Add new node name={} id={} is_master={}", node->id, id,
           master);
  // The type and the direct flag are set before the node enters the map, so no lookup in this
  // store returns it without them.
  node->type = type_;
  if (node->conn_pool != nullptr) node->conn_pool->direct = channels_direct_;
  // The name is copied because the next line moves the pointer away, and the log line below still
  // needs it.
  const std::string name = node->id;
  nodes_[id] = std::move(node);
  set_out(id);
  if (type_ == NodeType::mgr && master) {
    NIMB_LOG(LogTopic::states, kLogInfo, "Master mgr is coming online name={}", name);
    sem_post(&master_sem_);
  }
  return true;
}

// The scan is linear, since the map is keyed by id. The local node is asked first because it is
// not in the map.
uint32_t NodeStoreServers::RetrieveNodeIDFromName(std::string const& name) const {
  if (type_ == NodeType::mds || type_ == NodeType::oss) return 0;
  if (local_node_ != nullptr && local_node_->id == name) return local_node_->num_id;
  for (auto const& [id, node] : nodes_) {
    if (node->id == name) return id;
  }
  return 0;
}

// A known name keeps its id, otherwise the smallest free id from 1 up is taken: with 1, 2 and 4 in
// use the result is 3. The limit allows a search with at most 65533 stored nodes. Together with
// the local node they take up to 65534 ids, so the loop ends at 65535 at the latest and the id
// fits 16 bits.
uint32_t NodeStoreServers::GenerateNodeID(Node& node) const {
  const uint32_t known = RetrieveNodeIDFromName(node.id);
  if (known != 0) return known;
  if (nodes_.size() > 0xfffd) return 0;
  for (uint32_t id = 1;; ++id) {
    if (!CheckNodeIDCollision(id)) return id;
  }
}

bool NodeStoreServers::CheckNodeIDCollision(uint32_t id) const {
  if (local_node_ != nullptr && local_node_->num_id == id) return true;
  return nodes_.count(id) != 0;
}

// ---------------------------------------------------------------- removing

bool NodeStoreServers::DelNode(uint32_t id) {
  std::shared_ptr<Node> removed;  // freed after the lock, as a replaced node
  WriterLock lock(lock_);
  auto it = nodes_.find(id);
  // The local node is not in the map, so its id ends here too. The attachments are not told in
  // that case, and what they hold for the id stays.
  if (it == nodes_.end()) return false;
  AbstractApp* app = PThread::GetCurrentApp();
  NicDetectorV2* detector = app != nullptr ? app->GetNicDetector() : nullptr;
  // The detector and the attachments are told while the map still owns the node and the lock keeps
  // lookups out, so no reader finds the node with half of its entries gone.
  if (detector != nullptr) detector->BackupDelNode(it->second);
  if (capacity_pools_ != nullptr) capacity_pools_->remove(static_cast<uint16_t>(id));
  if (osd_map_ != nullptr) osd_map_->UnmapByNodeID(id);
  if (state_store_ != nullptr) state_store_->RmOsd(static_cast<uint16_t>(id));
  // The pointer is moved out first, because erasing the entry with it inside could free the node
  // under the lock.
  removed = std::move(it->second);
  nodes_.erase(it);
  return true;
}

// Runs in three steps: compare under one lock, delete the vanished nodes, then announce the queued
// ones. DelNode and AddNodeEx take the lock themselves, so other threads can see the store between
// the steps.
void NodeStoreServers::SyncNodes(std::vector<std::shared_ptr<Node>> const& nodes,
                                 std::vector<uint32_t>* added, std::vector<uint32_t>* removed,
                                 bool update, Node* caps_node) {
  // The merge walks the list in ascending id beside the map; a list that
  // comes in another order is put in order first, in a copy (equal ids keep
  // theirs). The list usually comes in order and is walked as it is.
  const auto by_id = [](auto const& a, auto const& b) { return a->num_id < b->num_id; };
  std::vector<std::shared_ptr<Node>> reordered;
  if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) {
    reordered = nodes;
    std::stable_sort(reordered.begin(), reordered.end(), by_id);
  }
  // An empty copy means that the input was in order already, which includes an empty list.
  std::vector<std::shared_ptr<Node>> const& sorted = reordered.empty() ? nodes : reordered;
  std::vector<std::shared_ptr<Node>> queued;
  std::vector<uint32_t> vanished;
  {
    WriterLock lock(lock_);
    const uint32_t local_id = local_node_ != nullptr ? local_node_->num_id : 0;
    bool local_entered = false;
    // The local node joins the map for the comparison, so its entry in the list counts as known
    // and not as new. The flag records whether this line made the entry, and only then is it
    // erased again below.
    if (local_node_ != nullptr) local_entered = nodes_.emplace(local_id, local_node_).second;
    auto it = nodes_.begin();
    auto in = sorted.begin();
    while (it != nodes_.end() || in != sorted.end()) {
      // The smaller id of the two heads decides. With 1, 2, 4 and 5 in the map and 2, 3, 4 and 6
      // in the list, 1 and 5 vanish, 3 and 6 are new, and 2 and 4 are on both sides.
      if (in != sorted.end() && (it == nodes_.end() || (*in)->num_id < it->first)) {
        if (added != nullptr) added->push_back((*in)->num_id);
        queued.push_back(*in);
        ++in;
      } else if (in == sorted.end() || it->first < (*in)->num_id) {
        // A list without the local node does not make it vanish.
        if (local_node_ == nullptr || it->first != local_id) vanished.push_back(it->first);
        ++it;
      } else {
        if (update) queued.push_back(*in);
        ++it;
        ++in;
      }
    }
    if (local_entered) nodes_.erase(local_id);
  }
  // Deleting before announcing frees names: "a" can leave id 1 and come back under id 6 in one
  // call, where the name check would otherwise refuse it.
  for (uint32_t id : vanished) {
    if (removed != nullptr) removed->push_back(id);
    DelNode(id);
  }
  // Both capability sets are worked out once, one from each NIC list, and go to the matching pool
  // of each queued node before that node is announced. No store lock is held here.
  if (caps_node != nullptr) {
    NicListCapabilities caps{};
    NicListCapabilities sync_caps{};
    std::list<NicAddress> nics = caps_node->nic_list(false);
    std::list<NicAddress> sync_nics = caps_node->nic_list(true);
    NetworkInterfaceCard::SupportedCapabilities(&nics, &caps);
    NetworkInterfaceCard::SupportedCapabilities(&sync_nics, &sync_caps);
    for (auto const& node : queued) {
      for (auto [pool, pool_caps] :
           {std::pair{node->conn_pool.get(), caps}, std::pair{node->sync_pool.get(), sync_caps}}) {
        if (pool == nullptr) continue;
        pool->SetNicCaps(pool_caps);
      }
    }
  }
  // The announcement rules sort out the queue: the local node is skipped, and a known node is
  // updated in place.
  for (auto const& node : queued) AddNodeEx(node, nullptr);
}

bool NodeStoreServers::UpdateLastHeartbeatTime(uint32_t id) {
  // RefNode releases the store's lock before the node is touched, and the shared pointer keeps the
  // node alive if it is deleted meanwhile. The local node is found too.
  std::shared_ptr<Node> node = RefNode(id);
  if (node == nullptr) return false;
  node->UpdateLastHeartbeatTime();
  return true;
}

// ---------------------------------------------------------------- root

bool NodeStoreServers::SetRootNodeID(uint32_t id, bool force, bool mirrored) {
  if (id == 0 && !force) return false;
  WriterLock lock(lock_);
  return SetRootNodeIDUnlocked(id, force, mirrored);
}

bool NodeStoreServers::SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored) {
  if (id == 0 && !force) return false;
  // The first root is taken, a mirrored root displaces a plain one, and anything else needs force.
  // So after plain 5, plain 6 is refused, mirrored 7 is accepted and mirrored 8 is refused. A
  // forced 0 clears the root, and the next root then counts as the first.
  if (root_node_id_ == 0 || (mirrored && !root_mirrored_) || force) {
    root_node_id_ = id;
    root_mirrored_ = mirrored;
    return true;
  }
  return false;
}

uint32_t NodeStoreServers::root_node_id() const {
  ReaderLock lock(lock_);
  return root_node_id_;
}

bool NodeStoreServers::IsRootMirrored() const {
  ReaderLock lock(lock_);
  return root_mirrored_;
}

std::shared_ptr<Node> NodeStoreServers::RefRootNode(MirrorMapper* mirrors) const {
  ReaderLock lock(lock_);
  uint32_t id = root_node_id_;
  // For a mirrored root the stored number is a group id and must not be looked up as a node id. If
  // group 1 has master 9, a root of 1 yields node 9. Without a mirror map the result is null.
  if (root_mirrored_) {
    id = mirrors != nullptr ? mirrors->master_id(static_cast<uint16_t>(id)) : 0;
  }
  if (id == 0) return nullptr;
  if (local_node_ != nullptr && local_node_->num_id == id) return local_node_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<Node> NodeStoreServers::RefNode(uint32_t id) const {
  if (id == 0) return nullptr;
  ReaderLock lock(lock_);
  if (local_node_ != nullptr && local_node_->num_id == id) return local_node_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> NodeStoreServers::RefNodeByOsdID(uint16_t osd_id, OsdMapper* osd_map,
                                                       NimbErr* err) const {
  // The two lookups are separate steps, so the node can leave the store in between. That ends as
  // UknownNode, the same as an OSD mapped to a node that was never registered.
  const uint32_t node_id = osd_map->node_id(osd_id);
  if (node_id == 0) {
    if (err != nullptr) *err = NimbErr::UnknownOsd;
    return nullptr;
  }
  std::shared_ptr<Node> node = RefNode(node_id);
  if (err != nullptr) *err = node == nullptr ? NimbErr::UknownNode : NimbErr::OK;
  return node;
}

std::shared_ptr<Node> NodeStoreServers::RefFirstNode() const {
  ReaderLock lock(lock_);
  // A management store offers a master or nothing, and the local node is not considered. Other
  // stores start at the lowest id, counting the local node.
  if (type_ == NodeType::mgr) {
    if (nodes_.empty()) {
      NIMB_LOG(LogTopic::general, kLogInfo, "Active mgr node set is empty");
      return nullptr;
    }
    for (auto const& [id, node] : nodes_) {
      if (node->is_master) return node;
      NIMB_LOG(LogTopic::states, kLogCtx, "Node={} is not master mgr", node->ToStr());
    }
    NIMB_LOG(LogTopic::states, kLogInfo, "Failed to find master mgr");
    return nullptr;
  }
  if (nodes_.empty()) return local_node_;
  if (local_node_ != nullptr && local_node_->num_id < nodes_.begin()->first) return local_node_;
  return nodes_.begin()->second;
}

std::shared_ptr<Node> NodeStoreServers::RefNextNode(std::shared_ptr<Node> const& node) const {
  ReaderLock lock(lock_);
  const uint32_t id = node->num_id;
  // The walk goes on by id and not by position, so it survives the removal of the node it stands
  // on. With 1 and 5 stored and 3 local, 1 leads to 3, 3 leads to 5, and 5 leads to null.
  auto it = nodes_.upper_bound(id);
  const bool local_after = local_node_ != nullptr && local_node_->num_id > id;
  if (it == nodes_.end()) return local_after ? local_node_ : nullptr;
  if (local_after && local_node_->num_id < it->first) return local_node_;
  return it->second;
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefAllNodes() const {
  ReaderLock lock(lock_);
  std::vector<std::shared_ptr<Node>> all;
  all.reserve(nodes_.size() + 1);
  // The flag starts true without a local node, which keeps the loop from reading a null pointer. A
  // local id above all stored ones is appended after the loop.
  bool local_placed = local_node_ == nullptr;
  for (auto const& [id, node] : nodes_) {
    if (!local_placed && local_node_->num_id < id) {
      all.push_back(local_node_);
      local_placed = true;
    }
    all.push_back(node);
  }
  if (!local_placed) all.push_back(local_node_);
  return all;
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefNodesOffset(uint32_t, uint32_t) const {
  return {};
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefNodesByName(std::string const& name) const {
  ReaderLock lock(lock_);
  return RefNodesByNameUnlocked(name);
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefNodesByNameUnlocked(
    std::string const& name) const {
  std::vector<std::shared_ptr<Node>> found;
  if (local_node_ != nullptr && local_node_->id == name) found.push_back(local_node_);
  for (auto const& [id, node] : nodes_) {
    if (node->id == name) found.push_back(node);
  }
  return found;
}

bool NodeStoreServers::IsNodeActive(uint32_t id) const {
  ReaderLock lock(lock_);
  return CheckNodeIDCollision(id);
}

uint32_t NodeStoreServers::GetSize() const {
  ReaderLock lock(lock_);
  return static_cast<uint32_t>(nodes_.size()) + (local_node_ != nullptr ? 1 : 0);
}

std::string NodeStoreServers::ToStr(uint32_t id) const {
  ReaderLock lock(lock_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) return it->second->ToStr();
  if (local_node_ != nullptr && local_node_->num_id == id) return local_node_->ToStr();
  return "Unknown node: " + NodeTypeToStr(type_) + " [ID: " + std::to_string(id) + "]";
}

// Covers stored nodes alone: the local node adds no text, and its id yields an empty string.
std::string NodeStoreServers::SocketConn(uint32_t id, bool detail, bool ages) const {
  ReaderLock lock(lock_);
  if (id != 0) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? std::string() : it->second->SocketConn(detail, ages);
  }
  std::string text;
  for (auto const& [node_id, node] : nodes_) text += node->SocketConn(detail, ages);
  return text;
}

// ---------------------------------------------------------------- master

bool NodeStoreServers::WaitForMgr(int ms) const {
  if (ms <= 0) return false;
  const Time start;
  for (;;) {
    {
      // The map decides and the semaphore merely wakes, so a master that came before the call is
      // found at once. The lock is released before the wait, since the announcement that ends the
      // wait needs it exclusively.
      ReaderLock lock(lock_);
      for (auto const& [id, node] : nodes_) {
        if (node->is_master) return true;
      }
    }
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
      NIMB_LOG(LogTopic::states, kLogInfo, "clock_gettime");
      return false;
    }
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // sem_timedwait takes an absolute real-time deadline and rejects nanoseconds of a full second
    // or more. With ms = 1750 at 0.6 s past a second, the sum is 1 s and 1350000000 ns, which
    // carries to 2 s and 350000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // A post can be left over from a master that was demoted since, so a wakeup leads back to the
    // check of the map and not straight to true.
    if (sem_timedwait(&master_sem_, &deadline) == 0) {
      NIMB_LOG(LogTopic::states, kLogInfo, "Woken up by condition");
    }
    if (start.ElapsedMS() >= static_cast<uint32_t>(ms)) return false;
  }
}

// ---------------------------------------------------------------- attachments

void NodeStoreServers::AttachCapacityLayers(NodeCapacityPools* layers) {
  // DelNode uses the attached pointers under this lock, so once an attach call with null returns,
  // no running DelNode still uses the old object.
  WriterLock lock(lock_);
  capacity_pools_ = layers;
}

void NodeStoreServers::AttachOsdMapper(OsdMapper* osd_map) {
  WriterLock lock(lock_);
  osd_map_ = osd_map;
}

void NodeStoreServers::AttachStateStore(OsdStateStore* states) {
  WriterLock lock(lock_);
  state_store_ = states;
}

// A replaced node is freed after the lock is released (declared before the
// lock, it goes after it): freeing a node waits out a NIC detector probe of
// its pools, which must not keep every reader of the store waiting.
void NodeStoreServers::SetLocalNode(std::shared_ptr<Node> node) {
  std::shared_ptr<Node> replaced_stored;
  std::shared_ptr<Node> replaced_local;
  WriterLock lock(lock_);
  if (node != nullptr) {
    // Keeps the local id out of the map. Otherwise RefAllNodes would list that id twice and
    // GetSize would count it twice.
    auto it = nodes_.find(node->num_id);
    if (it != nodes_.end()) {
      replaced_stored = std::move(it->second);
      nodes_.erase(it);
    }
  }
  replaced_local = std::exchange(local_node_, std::move(node));
}

bool NodeStoreServers::InsertNode(std::shared_ptr<Node> node) {
  if (node == nullptr || node->num_id == 0) return false;
  std::shared_ptr<Node> replaced;
  WriterLock lock(lock_);
  // An entry under the local id would be hidden from RefNode, which answers with the local node
  // first.
  if (local_node_ != nullptr && local_node_->num_id == node->num_id) return false;
  node->type = type_;
  // The id is read here, before the next line moves the pointer. For a new id the slot is null,
  // and so is the replaced pointer.
  std::shared_ptr<Node>& slot = nodes_[node->num_id];
  replaced = std::exchange(slot, std::move(node));
  return true;
}
