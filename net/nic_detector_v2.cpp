#include "net/nic_detector_v2.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/time_abs.h"
#include "net/abstract_node_map.h"
#include "net/local_node.h"
#include "net/node.h"
#include "net/node_conn_pool.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"

namespace {

// Whether an up NIC of the list still carries an unreachable mark (down
// NICs are passed over by a pass, so their marks do not count).
bool HasMarksToProbe(std::shared_ptr<std::list<NicAddress>> const& nics) {
  if (nics == nullptr) return false;
  for (NicAddress const& nic : *nics) {
    if (nic.state.load() != NIC_STATE_DOWN && !nic.UnreachableLocals().empty()) return true;
  }
  return false;
}

}  // namespace

void NicDetectorCore::AddDetectPool(NodeConnPool* pool) {
  MutexLock lock(mutex);
  detect_pools.insert(pool);
  pool->NoteNicDetector(weak_from_this());
}

void NicDetectorCore::RemoveDetectPools(std::vector<NodeConnPool*> const& pools) {
  MutexLock lock(mutex);
  for (NodeConnPool* pool : pools) detect_pools.erase(pool);
  // None of them can be picked any more: at most one probe is waited out.
  while (std::find(pools.begin(), pools.end(), testing_pool) != pools.end()) pool_done.Wait(lock);
}

bool NicDetectorCore::IsDetecting(NodeConnPool* pool) {
  MutexLock lock(mutex);
  return detect_pools.count(pool) != 0;
}

std::vector<NodeConnPool*> NicDetectorCore::DetectPools() {
  MutexLock lock(mutex);
  return {detect_pools.begin(), detect_pools.end()};
}

bool NicDetectorCore::BeginProbe(NodeConnPool* pool) {
  MutexLock lock(mutex);
  if (detect_pools.count(pool) == 0) return false;
  testing_pool = pool;
  return true;
}

void NicDetectorCore::EndProbe() {
  MutexLock lock(mutex);
  testing_pool = nullptr;
  pool_done.NotifyAll();
}

void NicDetectorCore::DropRecoveredPool(NodeConnPool* pool) {
  MutexLock lock(mutex);
  if (!HasMarksToProbe(pool->nic_list_ptr())) DropPoolUnlocked(pool);
}

void NicDetectorCore::BackupDelNode(std::shared_ptr<Node> node) {
  MutexLock lock(mutex);
  deleted_nodes.push_back(std::move(node));
}

void NicDetectorCore::ClearDelNodePools() {
  std::list<std::shared_ptr<Node>> released;
  {
    MutexLock lock(mutex);
    for (auto const& node : deleted_nodes) {
      DropPoolUnlocked(node->conn_pool.get());
      DropPoolUnlocked(node->sync_pool.get());
    }
    released.swap(deleted_nodes);
  }
  // The nodes (and their pools) go outside the lock.
}

void NicDetectorCore::DropPoolUnlocked(NodeConnPool* pool) {
  if (detect_pools.erase(pool) != 0) pool->ForgetNicDetector(weak_from_this());
}

NicDetectorV2::NicDetectorV2()
    : PThread("NicDetector"), core(std::make_shared<NicDetectorCore>()) {}

NicDetectorV2::~NicDetectorV2() {
  // The held nodes go here, on this thread. Nothing else is asked of the
  // pools: one still registered finds the core gone when it is freed, one
  // leaving right now holds the core until it is done.
  core->ClearDelNodePools();
}

void NicDetectorV2::Run() {
  GuardedRun([this] {
    RunLoop();
    NIMB_LOG_AS(LogTopic::general, kLogDbg, "Run", "Module stopped");
  });
}

void NicDetectorV2::RunLoop() {
  while (!GetSelfTerminate()) {
    if (WaitForSelfTerminateOrder(kPassIntervalMs) || GetSelfTerminate()) break;
    AbstractApp* app = GetApp();
    if (app != nullptr && app->GetNodeType() != NodeType::client) DetectLocal();
    for (NodeConnPool* pool : core->DetectPools()) {
      if (GetSelfTerminate()) break;
      ProbePool(pool);
    }
    ClearDelNodePools();
  }
}

void NicDetectorV2::ProbePool(NodeConnPool* pool) {
  // A pool that left the list since the copy may be gone already.
  if (!core->BeginProbe(pool)) return;
  // However the probe ends, its waiters are let go: a pool that is being
  // freed waits in RemoveDetectPools for exactly this.
  struct Done {
    NicDetectorCore& core;
    ~Done() { core.EndProbe(); }
  } done{*core};
  try {
    DetectPool(pool);
  } catch (std::exception const& e) {
    // One pool's failure ends neither the pass nor the thread; the pool
    // stays registered for the next pass.
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to detect node={} err={}", pool->OwnerNodeToStr(),
             e.what());
  }
}

void NicDetectorV2::AddDetectPool(NodeConnPool* pool) { core->AddDetectPool(pool); }

void NicDetectorV2::RemoveDetectPools(std::vector<NodeConnPool*> const& pools) {
  core->RemoveDetectPools(pools);
}

bool NicDetectorV2::IsDetecting(NodeConnPool* pool) { return core->IsDetecting(pool); }

void NicDetectorV2::BackupDelNode(std::shared_ptr<Node> node) {
  core->BackupDelNode(std::move(node));
}

void NicDetectorV2::ClearDelNodePools() { core->ClearDelNodePools(); }

void NicDetectorV2::DetectPool(NodeConnPool* pool) {
  NIMB_LOG(LogTopic::general, kLogCtx, "Detect node={} is_sync={}", pool->OwnerNodeToStr(),
           pool->IsSyncPool());
  const std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  bool all_ok = true;
  if (nics != nullptr) {
    for (NicAddress& peer : *nics) {
      if (GetSelfTerminate()) break;
      if (peer.state.load() == NIC_STATE_DOWN) {
        NIMB_LOG(LogTopic::general, kLogDbg, "Peer nic(name={} ip={}) is down and skip", peer.name,
                 peer.ip.ToStr());
        continue;
      }
      for (NicAddress const* local : peer.UnreachableLocals()) {
        if (GetSelfTerminate()) break;
        // The pool's own NIC records are the keys; CheckPair only reads them.
        all_ok = pool->CheckPair(peer, const_cast<NicAddress*>(local)) && all_ok;
      }
    }
  }
  if (all_ok) core->DropRecoveredPool(pool);
}

int NicDetectorV2::DetectLocalNic(const std::list<NicAddress>& localNics, NicAddress& nic) {
  bool usable = SocketTk::IsValidInterface(nic.name);
  if (usable && nic.type == NICADDRTYPE_RDMA) usable = CheckLocalRDMA(localNics, nic);
  const bool recorded_up = nic.state.load() == NIC_STATE_UP;
  const int level = usable != recorded_up ? kLogInfo : kLogDbg;
  NIMB_LOG(LogTopic::general, level, "Local nic(name={} ip={}) is {}", nic.name, nic.ip.ToStr(),
           usable ? "valid" : "invalid");
  return usable ? 0 : 1;
}

void NicDetectorV2::DetectLocalNics(std::shared_ptr<std::list<NicAddress>> nics) {
  if (nics == nullptr) return;
  for (NicAddress& nic : *nics) {
    nic.ChangeState(static_cast<NicState>(DetectLocalNic(*nics, nic)));
  }
}

void NicDetectorV2::DetectLocal() {
  AbstractApp* app = GetApp();
  if (app == nullptr) return;
  LocalNode* local = app->local_node();
  if (local == nullptr) return;
  switch (local->type) {
    case NodeType::mgr:
    case NodeType::agent:
      DetectLocalNics(app->local_nic_list_ptr());
      break;
    case NodeType::mds:
    case NodeType::oss: {
      DetectLocalNics(app->local_nic_list_ptr());
      std::shared_ptr<std::list<NicAddress>> sync = app->sync_nic_list_ptr();
      if (sync != nullptr) DetectLocalNics(sync);
      break;
    }
    default:
      break;
  }
}

bool NicDetectorV2::CheckLocalRDMA(const std::list<NicAddress>& localNics, NicAddress& nic) {
  if (!RDMASocket::IsRDMAAvailable()) return false;
  try {
    std::unique_ptr<RDMASocket> sock = RDMASocket::create(localNics);
    unsigned int ipv4 = 0;
    static_assert(sizeof(ipv4) == 4);
    std::memcpy(&ipv4, nic.ip.addr, 4);
    sock->BindToIp(ipv4, 0);
    return RDMASocket::QueryHcaState(sock->GetHcaContext()) == NIC_STATE_UP;
  } catch (SocketException const&) {
    return false;
  }
}

uint32_t NicDetectorV2::ExpireLowPriorityStreamsByRole(AbstractNodeMap* store) {
  if (store == nullptr) return 0;
  AbstractApp* app = PThread::GetCurrentApp();
  LocalNode* local = app != nullptr ? app->local_node() : nullptr;
  uint32_t expired = 0;
  for (auto const& node : store->RefAllNodes()) {
    if (node == nullptr || node.get() == local) continue;
    if (node->conn_pool != nullptr) expired += node->conn_pool->ExpireLowPriorityStreams();
    if (node->sync_pool != nullptr) expired += node->sync_pool->ExpireLowPriorityStreams();
  }
  return expired;
}
