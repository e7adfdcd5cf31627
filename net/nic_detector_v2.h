// NicDetectorV2: the thread that watches the health of network interfaces
// from two sides. Every 5 s it checks the process's own NICs (interface
// usable; for an RDMA NIC, adapter answering) and records each one's state,
// and it re-tests the (peer NIC, local NIC) pairs that connection pools
// recorded as unreachable, letting a pool go once all its pairs work again.
//
// Pools are borrowed: a pool registers itself, and the node registry hands
// over deleted nodes, which the detector keeps alive until the end of the
// pass so that a pool under test is never destroyed underneath it. A pool
// freed any other way leaves the list first (RemoveDetectPools), waiting
// while a running pass is testing it; a probe that fails in any way still
// lets such a waiter go. The detector's destruction releases the held nodes
// and makes the pools still registered forget it. Lock order: `mutex`
// before a pool's mutex, before a NIC's lock.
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

class NicDetectorV2 : public PThread {
 public:
  static constexpr int kPassIntervalMs = 5000;

  NicDetectorV2();
  // Releases the held nodes and makes the pools still registered forget
  // the detector. Call it once the thread has been joined.
  ~NicDetectorV2() override;

  void Run() override;
  void RunLoop();

  void AddDetectPool(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // Takes the pools off the list, all before waiting; when a running pass is
  // testing one of them, returns only once the pass is done with it. Called
  // before the pools are freed.
  void RemoveDetectPools(std::vector<NodeConnPool*> const& pools) NIMB_EXCLUDES(mutex);
  void DetectPool(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // 0 when the NIC is usable, 1 when not; logs the outcome (INFO on a change).
  int DetectLocalNic(const std::list<NicAddress>& localNics, NicAddress& nic);
  void DetectLocalNics(std::shared_ptr<std::list<NicAddress>> nics);
  void DetectLocal();
  bool CheckLocalRDMA(const std::list<NicAddress>& localNics, NicAddress& nic);
  void BackupDelNode(std::shared_ptr<Node> node);
  void ClearDelNodePools() NIMB_EXCLUDES(mutex);
  // For every node of the store but the local node, expires the streams on
  // lower-priority routes of both pools; the sum of their results.
  static uint32_t ExpireLowPriorityStreamsByRole(AbstractNodeMap* store);

  // Whether the pool is registered (for the pools and tests).
  bool IsDetecting(NodeConnPool* pool);

 private:
  // One pool of a pass: skipped when it left the list since the copy, else
  // probed as `testing_pool`.
  void ProbePool(NodeConnPool* pool) NIMB_EXCLUDES(mutex);
  // Takes the pool off the list; a pool off the list no longer calls the
  // detector when it is freed.
  void DropPoolUnlocked(NodeConnPool* pool) NIMB_REQUIRES(mutex);

  std::set<NodeConnPool*> detect_pools NIMB_GUARDED_BY(mutex);
  std::list<std::shared_ptr<Node>> deleted_nodes NIMB_GUARDED_BY(mutex);
  // The pool the running pass is testing; null between pools.
  NodeConnPool* testing_pool NIMB_GUARDED_BY(mutex) = nullptr;
  Mutex mutex;
  // Signalled when the pass is done with `testing_pool`.
  CondVar pool_done;
};
