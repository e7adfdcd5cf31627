/*
 * Holds the changeable facts about one cluster node and the lifetime of its two connection pools.
 * Attribute reads and writes go through node_mutex and hand out copies, while the pools guard
 * their own contents. A heartbeat is stored under node_mutex and then announced under
 * heartbeat_mutex; WaitForNewHeartbeat takes the two one after the other, never nested, so it
 * cannot deadlock with that order. Pools are replaced or deleted through ReleasePools, which takes
 * them out of the NIC detectors first.
 */
#include "net/node.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "foundation/abstract_app.h"
#include "msgs/field_codecs.h"
#include "net/node_conn_pool.h"
#include "net/socket_conn_detector.h"

std::string NodeTypeToStr(NodeType type) {
  switch (type) {
    case NodeType::mds:
      return "mds";
    case NodeType::oss:
      return "oss";
    case NodeType::client:
      return "client";
    case NodeType::mgr:
      return "mgr";
    case NodeType::agent:
      return "agent";
  }
  return fmt::format("{}", static_cast<int>(type));
}

Node::Node(std::string id, unsigned num_id, unsigned short port_udp)
    : id(std::move(id)), num_id(num_id), port_udp(port_udp) {}

Node::Node(std::string id, unsigned num_id, unsigned short port_udp, unsigned short port_tcp,
           std::list<NicAddress> const& nics, std::list<NicAddress> const* sync_nics)
    : Node(std::move(id), num_id, port_udp) {
  AbstractApp* app = PThread::GetCurrentApp();
  // Both pool pointers stay null here, which is why the methods below test them before use.
  if (app == nullptr) return;
  conn_pool = std::make_unique<NodeConnPool>(*this, port_tcp, nics, app->local_nic_list_ptr());
  sync_pool = std::make_unique<NodeConnPool>(
      *this, port_tcp, sync_nics != nullptr ? *sync_nics : nics, app->sync_nic_list_ptr());
}

uint64_t Node::HeapCost(std::string const& id, std::string const& version_str,
                        BitStore const& features, uint32_t nic_count) {
  using encdec::HeapBlock;
  uint64_t cost = encdec::TextHeap(id.size()) +
                  encdec::AssignHeap(std::string(), version_str.size()) +
                  BitStore::HigherBitsHeap(features.word_count());
  // Must stay the same condition as in the pool-building constructor, or the cost would count
  // pools that were not built. The factor 2 covers the normal and the sync pool, both counted with
  // the same nic_count.
  if (PThread::GetCurrentApp() != nullptr) {
    cost += 2 * (HeapBlock(sizeof(NodeConnPool)) + HeapBlock(16 + sizeof(std::list<NicAddress>)) +
                 encdec::ContainerHeap<std::list<NicAddress>>(nic_count));
  }
  return cost;
}

Node::~Node() { ReleasePools(); }

void Node::ReleasePools() {
  // A running detector pass reads the pool pointers (a pool's IsSyncPool):
  // both pools leave it before either pointer changes.
  NodeConnPool::LeaveNicDetectors({conn_pool.get(), sync_pool.get()});
  conn_pool.reset();
  sync_pool.reset();
}

void Node::AttachPools(std::unique_ptr<NodeConnPool> normal, std::unique_ptr<NodeConnPool> sync) {
  // No lock is taken here, so no other thread may be using the node's pools during the swap.
  ReleasePools();
  conn_pool = std::move(normal);
  sync_pool = std::move(sync);
}

std::list<NicAddress> Node::nic_list(bool sync) {
  NodeConnPool* pool = sync ? sync_pool.get() : conn_pool.get();
  return pool != nullptr ? pool->nic_list() : std::list<NicAddress>();
}

unsigned short Node::port_tcp() { return conn_pool != nullptr ? conn_pool->port_tcp() : 0; }

Node::Attributes Node::GetAttributes() {
  MutexLock lock(node_mutex);
  Attributes out;
  out.port_udp = port_udp;
  out.version = version;
  out.version_str = version_str;
  out.feature_flags = feature_flags;
  return out;
}

uint16_t Node::GetPortUdp() {
  MutexLock lock(node_mutex);
  return port_udp;
}

std::string Node::GetVersionStr() {
  MutexLock lock(node_mutex);
  return version_str;
}

void Node::SetVersion(uint32_t number, const std::string& text) {
  MutexLock lock(node_mutex);
  version = number;
  version_str = text;
}

bool Node::HasFeature(unsigned bit) {
  MutexLock lock(node_mutex);
  // A position past the stored bits reads as "feature absent", and GetBit is not asked for a bit
  // that is not there.
  if (bit >= feature_flags.num_bits()) return false;
  return feature_flags.GetBit(bit);
}

void Node::SetFeatureFlags(BitStore const* flags) {
  MutexLock lock(node_mutex);
  feature_flags = *flags;
}

void Node::UpdateLastHeartbeatTime() {
  MutexLock lock(node_mutex);
  UpdateLastHeartbeatTimeUnlocked();
}

// The time is stored before the notification, so a woken waiter that compares again finds the new
// value once the caller gives up node_mutex.
void Node::UpdateLastHeartbeatTimeUnlocked() {
  last_heartbeat.SetToNow();
  MutexLock lock(heartbeat_mutex);
  heartbeat_cond.NotifyAll();
}

Time Node::GetLastHeartbeatTime() {
  MutexLock lock(node_mutex);
  return last_heartbeat;
}

bool Node::WaitForNewHeartbeat(Time* since, int timeout_ms) {
  const Time start;
  // Takes node_mutex, so it must not run while heartbeat_mutex is held: the update path locks them
  // in the opposite order.
  auto differs = [&] { return !(GetLastHeartbeatTime() == *since); };
  if (timeout_ms <= 0 || differs()) return differs();
  int remaining = timeout_ms;
  for (;;) {
    bool timed_out;
    {
      MutexLock lock(heartbeat_mutex);
      timed_out = !heartbeat_cond.WaitFor(lock, std::chrono::milliseconds(remaining));
    }
    // The times are compared once more after a time-out, so a heartbeat that arrived just before
    // the wait began is still reported.
    if (timed_out) return differs();
    // Waits for what is left of the original time-out: with 1000 ms and a wake-up without a new
    // time after 300 ms, the next wait is 700 ms.
    remaining = timeout_ms - static_cast<int>(start.ElapsedMS());
    if (remaining <= 0 || differs()) return differs();
  }
}

void Node::UpdateNics(unsigned short new_port_udp, unsigned short port_tcp,
                      std::list<NicAddress>& nics, std::list<NicAddress>& sync_nics) {
  MutexLock lock(node_mutex);
  if (new_port_udp != 0) port_udp = new_port_udp;
  // The NICs that went down go to the application's socket-connection
  // detector, when it has one.
  std::set<NicAddress*> down;
  // `down` collects pointers into the pools' new NIC lists. node_mutex stays held until they are
  // copied into `failed`, so another call of this method cannot replace those lists meanwhile.
  if (conn_pool != nullptr) conn_pool->UpdateNics(port_tcp, nics, down);
  if (sync_pool != nullptr) sync_pool->UpdateNics(port_tcp, sync_nics, down);
  AbstractApp* app = PThread::GetCurrentApp();
  SocketConnDetector* detector = app != nullptr ? app->getSocketConndetector() : nullptr;
  if (detector == nullptr || down.empty()) return;
  std::set<SimpleNicAddress> failed;
  for (NicAddress const* nic : down) failed.emplace(nic->ip, nic->type);
  detector->AddFailedNics(failed);
}

std::string Node::ToStr() const { return fmt::format("{}.{}.{}", NodeTypeToStr(type), id, num_id); }

std::string Node::SocketConn(bool detail, bool ages) {
  std::string out = fmt::format("node_id={} node_type={}\n", num_id, NodeTypeToStr(type));
  MutexLock lock(node_mutex);
  if (conn_pool != nullptr) out += "conn_pool\n" + conn_pool->SocketConn(detail, ages) + "\n";
  if (sync_pool != nullptr) out += "sync_pool\n" + sync_pool->SocketConn(detail, ages) + "\n";
  return out;
}
