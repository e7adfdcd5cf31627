// NicDetectorV2: the thread that watches the health of network interfaces
// from two sides. Every 5 s it checks the process's own NICs (interface
// usable; for an RDMA NIC, adapter answering) and records each one's state,
// and it re-tests the (peer NIC, local NIC) pairs that connection pools
// recorded as unreachable, letting a pool go once all its pairs work again.
//
// What the pools reach of a detector lives in a NicDetectorCore, owned
// jointly: the detector holds it by shared_ptr, and every pool that
// registered remembers it by weak_ptr. The detector never calls a pool it
// did not get from its own lists, and it goes without waiting for any pool;
// a pool that leaves later finds the core gone, or, when it leaves just then,
// holds the core for as long as it needs it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/pthread.h"
#include "foundation/thread_annotations.h"
#include "net/nic_address.h"

class AbstractNodeMap;
class Node;
class NodeConnPool;

// The registered pools, the nodes held until the end of a pass, the pool the
// running pass is probing and the condition that ends a wait for that probe,
// under one lock. Pools are borrowed: a pool registers itself, and the node
// registry hands over deleted nodes, held until the end of the pass so that
// a pool under test is never destroyed underneath it. A pool freed any other
// way leaves first (RemoveDetectPools), waiting while the pass is testing it;
// a probe that fails in any way still lets such a waiter go. Lock order:
// `mutex`, then a pool's mutexes, then a NIC's lock.
class NicDetectorCore : public std::enable_shared_from_this<NicDetectorCore> {
 public:
  // Registers the pool (once), which remembers the core until it leaves or
  // the core lets it go.
  void AddDetectPool(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // Takes the pools off the list, all before waiting; when the running pass
  // is testing one of them, returns only once the pass is done with it.
  void RemoveDetectPools(std::vector<NodeConnPool*> const& pools) NIMB_EXCLUDES(mutex);
  bool IsDetecting(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // The registered pools, in set order: the copy a pass walks.
  std::vector<NodeConnPool*> DetectPools() NIMB_EXCLUDES(mutex);
  // Makes the pool the one under test; false when it left the list (and may
  // be gone already). Every true is followed by EndProbe.
  bool BeginProbe(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // The pass is done with the pool under test: lets its waiters go.
  void EndProbe() NIMB_EXCLUDES(mutex);
  // After a probe found every pair it knew of working: lets the pool go
  // unless a connect marked a pair of an up NIC meanwhile (such a connect
  // marks before it registers, under `mutex`).
  void DropRecoveredPool(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  void BackupDelNode(std::shared_ptr<Node> node) NIMB_EXCLUDES(mutex);
  // Lets the pools of the held nodes go and releases the nodes (outside
  // the lock: their pools may leave other detectors when freed).
  void ClearDelNodePools() NIMB_EXCLUDES(mutex);

 private:
  // Takes the pool off the list; it no longer remembers this core.
  void DropPoolUnlocked(NodeConnPool* pool) NIMB_REQUIRES(mutex);

  Mutex mutex;
  // Signalled when the pass is done with `testing_pool`.
  CondVar pool_done;
  std::set<NodeConnPool*> detect_pools NIMB_GUARDED_BY(mutex);
  std::list<std::shared_ptr<Node>> deleted_nodes NIMB_GUARDED_BY(mutex);
  // The pool the running pass is testing; null between pools.
  NodeConnPool* testing_pool NIMB_GUARDED_BY(mutex) = nullptr;
};

class NicDetectorV2 : public PThread {
 public:
  static constexpr int kPassIntervalMs = 5000;

  NicDetectorV2();
  // Releases the held nodes. Call it once the thread has been joined; the
  // pools still registered need not be gone, nor be waited for.
  ~NicDetectorV2() override;

  void Run() override;
  void RunLoop();

  void AddDetectPool(NodeConnPool* pool);
  // Takes the pools off the list, all before waiting; when a running pass is
  // testing one of them, returns only once the pass is done with it. Called
  // before the pools are freed.
  void RemoveDetectPools(std::vector<NodeConnPool*> const& pools);
  void DetectPool(NodeConnPool* pool);
  // 0 when the NIC is usable, 1 when not; logs the outcome (INFO on a change).
  int DetectLocalNic(const std::list<NicAddress>& localNics, NicAddress& nic);
  void DetectLocalNics(std::shared_ptr<std::list<NicAddress>> nics);
  void DetectLocal();
  bool CheckLocalRDMA(const std::list<NicAddress>& localNics, NicAddress& nic);
  void BackupDelNode(std::shared_ptr<Node> node);
  void ClearDelNodePools();
  // For every node of the store but the local node, expires the streams on
  // lower-priority routes of both pools; the sum of their results.
  static uint32_t ExpireLowPriorityStreamsByRole(AbstractNodeMap* store);

  // Whether the pool is registered (for the pools and tests).
  bool IsDetecting(NodeConnPool* pool);

 private:
  // One pool of a pass: skipped when it left the list since the copy, else
  // probed as the core's pool under test.
  void ProbePool(NodeConnPool* pool);

  const std::shared_ptr<NicDetectorCore> core;
};
