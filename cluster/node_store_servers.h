// NodeStoreServers: the registry of the known nodes of one NodeType, by
// numeric node id, with the process's own node kept apart from the map but
// visible to every lookup. It shares ownership of its nodes: a node removed
// from the store lives on while a caller still holds it. One lock (shared
// for lookups, exclusive for changes) guards the members.
//
// The registry decides node identity: it assigns ids to nodes announced
// without one, updates a known node announced again, and refuses a node
// whose id is held under another name or (outside the metadata and storage
// stores) whose name is held under another id. It records the root node id
// (a mirror-group id when mirrored) and, in a management store, lets threads
// wait until a master management node is known.
//
// Lock order: the store's lock before a node's node_mutex; before the mirror
// map's lock (RefRootNode); DelNode calls the NIC detector, the capacity
// layers, the OSD map and the state store while it holds the store's lock,
// so none of them may call back into the store. RefNodeByOsdID releases the
// OSD map's lock before it takes the store's.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "foundation/node_type.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "net/abstract_node_map.h"

class MirrorMapper;
class Node;
class NodeCapacityPools;
class OsdMapper;
class OsdStateStore;

class NodeStoreServers : public AbstractNodeMap {
 public:
  explicit NodeStoreServers(NodeType type, std::shared_ptr<Node> local_node = nullptr,
                            bool channels_direct = true);
  ~NodeStoreServers() override;

  NodeStoreServers(NodeStoreServers const&) = delete;
  NodeStoreServers& operator=(NodeStoreServers const&) = delete;

  NodeType type() const { return type_; }

  // --- adding and identity ---
  // A management store, or a node with a numeric id, goes through AddNodeEx;
  // a node with id 0 is refused elsewhere.
  bool AddNode(std::shared_ptr<Node> node) override;
  // True when the node's numeric id is not 0.
  bool AddNodePrecheck(Node& node);
  // Takes the lock exclusively for AddNodeUnlocked.
  bool AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) override;
  // The caller holds the lock exclusively. True when the node was inserted;
  // false when it was the local node, updated a known node, conflicted with
  // a known node, was refused because its name is known under another id
  // (out_id then receives that id), or got no id.
  bool AddNodeUnlocked(std::shared_ptr<Node> node, uint32_t* out_id) NIMB_REQUIRES(lock_);
  // Without locking; used under the lock. 0 when no id is free.
  uint32_t GenerateNodeID(Node& node) const NIMB_REQUIRES_SHARED(lock_);
  // Without locking. 0 when no node has that name; always 0 in a metadata
  // or storage store, whose names are no key.
  uint32_t RetrieveNodeIDFromName(std::string const& name) const NIMB_REQUIRES_SHARED(lock_);
  // Without locking: the id is the local node's or is stored.
  bool CheckNodeIDCollision(uint32_t id) const NIMB_REQUIRES_SHARED(lock_);
  // Merges the authoritative `nodes` (put in ascending numeric id first,
  // whatever order they come in): ids of new nodes are appended to `added`,
  // those of vanished nodes to `removed`; vanished nodes are removed, new
  // nodes (and known ones when `update`) are announced. `caps_node`, when
  // given, lends its NIC capabilities to the announced nodes' pools.
  void SyncNodes(std::vector<std::shared_ptr<Node>> const& nodes, std::vector<uint32_t>* added,
                 std::vector<uint32_t>* removed, bool update, Node* caps_node = nullptr);
  // Removes a stored node (never the local one) and tells the NIC detector,
  // the capacity layers, the OSD map and the state store; true when one was
  // removed.
  virtual bool DelNode(uint32_t id);
  bool UpdateLastHeartbeatTime(uint32_t id);

  // --- root node ---
  virtual bool SetRootNodeID(uint32_t id, bool force, bool mirrored);
  // The caller holds the lock exclusively.
  virtual bool SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored) NIMB_REQUIRES(lock_);
  uint32_t root_node_id() const;
  bool IsRootMirrored() const;
  // The root node; a mirrored root is resolved through `mirrors` (required
  // then) to its group's master.
  std::shared_ptr<Node> RefRootNode(MirrorMapper* mirrors) const;

  // --- lookups ---
  // The local node when the id is its id, else the stored node, else null
  // (always null for id 0).
  std::shared_ptr<Node> RefNode(uint32_t id) const;
  // The node that serves the OSD; `err` (may be null) receives UnknownOsd,
  // UknownNode or OK.
  std::shared_ptr<Node> RefNodeByOsdID(uint16_t osd_id, OsdMapper* osd_map,
                                       NimbErr* err = nullptr) const;
  std::shared_ptr<Node> RefFirstNode() const override;
  std::shared_ptr<Node> RefNextNode(std::shared_ptr<Node> const& node) const override;
  std::vector<std::shared_ptr<Node>> RefAllNodes() const override;
  // Paging is not offered: always empty.
  std::vector<std::shared_ptr<Node>> RefNodesOffset(uint32_t offset, uint32_t count) const override;
  std::vector<std::shared_ptr<Node>> RefNodesByName(std::string const& name) const;
  // The caller holds the lock at least shared.
  std::vector<std::shared_ptr<Node>> RefNodesByNameUnlocked(std::string const& name) const
      NIMB_REQUIRES_SHARED(lock_);
  bool IsNodeActive(uint32_t id) const;
  // Stored nodes plus the local node.
  uint32_t GetSize() const override;
  std::string ToStr(uint32_t id) const;
  std::string SocketConn(uint32_t id, bool detail, bool ages) const override;

  // --- waiting for a master management node ---
  // True when a stored node is master, waiting up to `ms` for one; false at
  // once for ms <= 0.
  bool WaitForMgr(int ms) const;

  // --- attachments (null detaches; not owned) ---
  void AttachCapacityLayers(NodeCapacityPools* layers);
  void AttachCapacityPools(NodeCapacityPools* layers) { AttachCapacityLayers(layers); }
  void AttachOsdMapper(OsdMapper* osd_map);
  void AttachStateStore(OsdStateStore* states);

  // Makes `node` the process's own node (null clears it); a stored node of
  // that id leaves the map.
  void SetLocalNode(std::shared_ptr<Node> node);
  // Stores the node under its numeric id, replacing a node of the same id,
  // and gives it the store's type, without the announcement rules. A node
  // with id 0 or the local node's id is not stored; returns whether it was.
  bool InsertNode(std::shared_ptr<Node> node);

 private:
  const NodeType type_;
  mutable SharedMutex lock_;
  mutable sem_t master_sem_;
  uint32_t root_node_id_ NIMB_GUARDED_BY(lock_) = 0;
  bool root_mirrored_ NIMB_GUARDED_BY(lock_) = false;
  std::map<uint32_t, std::shared_ptr<Node>> nodes_ NIMB_GUARDED_BY(lock_);
  std::shared_ptr<Node> local_node_ NIMB_GUARDED_BY(lock_);
  NodeCapacityPools* capacity_pools_ NIMB_GUARDED_BY(lock_) = nullptr;
  OsdMapper* osd_map_ NIMB_GUARDED_BY(lock_) = nullptr;
  OsdStateStore* state_store_ NIMB_GUARDED_BY(lock_) = nullptr;
  const bool channels_direct_;
};
