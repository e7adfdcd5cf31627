// Node: one node of the cluster as this process sees it: its identity (node
// id text, numeric id, NodeType), datagram port, version, feature flags,
// last heartbeat and master flag, and the two connection pools through which
// every stream to it is made (the normal and the sync pool). The node's NICs
// and TCP port live in the pools.
//
// Nodes are shared through std::shared_ptr<Node> by the node registry, the
// commands and the request executor; a node never changes identity. A node
// owns its pools and deletes them with itself, the normal pool first. Lock
// order: node_mutex before
// a pool's mutex, node_mutex before heartbeat_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/node_type.h"
#include "foundation/thread_annotations.h"
#include "foundation/time.h"
#include "msgs/bit_store.h"
#include "net/nic_address.h"

class NodeConnPool;

// "mds", "oss", "client", "mgr", "agent"; any other value as a decimal
// number.
std::string NodeTypeToStr(NodeType type);

class Node {
 public:
  // A node with both pools over `nics` (the sync pool over `sync_nics`, or
  // `nics` when that is null) and the TCP port, when the calling thread has
  // an application object; without one the node has no pools.
  Node(std::string id, unsigned num_id, unsigned short port_udp, unsigned short port_tcp,
       std::list<NicAddress> const& nics, std::list<NicAddress> const* sync_nics);
  // A node without pools; the creator attaches them with AttachPools.
  Node(std::string id, unsigned num_id, unsigned short port_udp);
  // The heap, block by block, that a node built by the first constructor in
  // the calling thread over `nic_count` NICs and given these texts and
  // feature words comes to own beyond its object: its copies of the id,
  // version text and feature words, and, when it gets pools, per pool the
  // pool, its shared NIC list and that list's copies of the NICs.
  static uint64_t HeapCost(std::string const& id, std::string const& version_str,
                           BitStore const& features, uint32_t nic_count);
  virtual ~Node();

  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;

  // A copy of the peer NICs of the sync (`sync`) or the normal pool; empty
  // when the node has no such pool.
  virtual std::list<NicAddress> nic_list(bool sync);
  // The normal pool's TCP port; 0 for a node without pools.
  virtual unsigned short port_tcp();

  // Gives a node built without pools its two pools (the local node's pools,
  // for instance); either may be null. Pools it had are deleted first.
  void AttachPools(std::unique_ptr<NodeConnPool> normal, std::unique_ptr<NodeConnPool> sync);

  // The fields that node_mutex guards, copied together under it.
  struct Attributes {
    uint16_t port_udp = 0;
    uint32_t version = 0;
    std::string version_str;
    BitStore feature_flags;
  };
  Attributes GetAttributes() NIMB_EXCLUDES(node_mutex);
  // `port_udp` and `version_str`, each read under node_mutex.
  uint16_t GetPortUdp() NIMB_EXCLUDES(node_mutex);
  std::string GetVersionStr() NIMB_EXCLUDES(node_mutex);
  // Replaces both version fields under node_mutex.
  void SetVersion(uint32_t number, const std::string& text) NIMB_EXCLUDES(node_mutex);

  bool HasFeature(unsigned bit) NIMB_EXCLUDES(node_mutex);
  void SetFeatureFlags(BitStore const* flags) NIMB_EXCLUDES(node_mutex);
  void UpdateLastHeartbeatTime() NIMB_EXCLUDES(node_mutex);
  // For a caller that holds node_mutex.
  void UpdateLastHeartbeatTimeUnlocked() NIMB_REQUIRES(node_mutex);
  Time GetLastHeartbeatTime() NIMB_EXCLUDES(node_mutex);
  // True when the last heartbeat differs from *since; waits up to timeout_ms
  // for a new one (a time-out of 0 or less only compares).
  bool WaitForNewHeartbeat(Time* since, int timeout_ms);

  // A known node registered again: new ports (a UDP port of 0 keeps the old
  // one) and NIC lists for both pools. The NICs the new lists report down
  // that were up go to the application's socket-connection detector.
  void UpdateNics(unsigned short port_udp, unsigned short port_tcp, std::list<NicAddress>& nics,
                  std::list<NicAddress>& sync_nics) NIMB_EXCLUDES(node_mutex);

  // "<type>.<id>.<numeric id>", for instance "mds.alpha.7".
  std::string ToStr() const;
  // The connection report of both pools.
  std::string SocketConn(bool detail, bool ages) NIMB_EXCLUDES(node_mutex);

 private:
  // Deletes both pools, the normal pool first, once neither is left with
  // the NIC detector.
  void ReleasePools();

  // Both Boost; waiters for a new heartbeat sleep on heartbeat_cond.
  Mutex node_mutex;
  Mutex heartbeat_mutex;
  CondVar heartbeat_cond;

 public:
  // Set by the node's owner (the registry on insertion, which may come after
  // the node's pools are in use elsewhere); atomic, since any thread may
  // print the node meanwhile.
  std::atomic<NodeType> type{static_cast<NodeType>(0)};
  std::string id;
  uint32_t num_id;
  uint32_t version NIMB_GUARDED_BY(node_mutex) = 0;
  std::string version_str NIMB_GUARDED_BY(node_mutex);
  BitStore feature_flags NIMB_GUARDED_BY(node_mutex);
  std::unique_ptr<NodeConnPool> conn_pool;
  std::unique_ptr<NodeConnPool> sync_pool;
  uint16_t port_udp NIMB_GUARDED_BY(node_mutex);
  std::atomic<bool> is_master{false};
  Time last_heartbeat NIMB_GUARDED_BY(node_mutex);
};
