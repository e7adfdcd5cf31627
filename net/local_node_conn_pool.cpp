/*
 * Lends out streams served by worker threads of this process, opening a new one when none is idle
 * and the limit allows it. A stream goes from AcquireTcpSocket to one holder, then back through
 * ReleaseStreamSocket, which marks its worker idle, or through InvalidateSpecificStreamSocket,
 * which ends the worker. Between calls, established equals the length of the worker list and
 * available the number of workers marked idle, so the counts and the list change under one lock.
 * Either way back signals one waiter, which checks the pool afresh.
 */
#include "net/local_node_conn_pool.h"

#include <memory>
#include <string>
#include <vector>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "net/local_conn_worker.h"
#include "net/node.h"

namespace {

// Null on a thread without a current app; the base pool then gets a null list pointer.
std::shared_ptr<std::list<NicAddress>> AppLocalNics() {
  AbstractApp* app = PThread::GetCurrentApp();
  return app != nullptr ? app->local_nic_list_ptr() : nullptr;
}

}  // namespace

LocalNodeConnPool::LocalNodeConnPool(Node& owner, std::list<NicAddress> const& nics)
    : NodeConnPool(owner, 0, nics, AppLocalNics()), nics(nics) {}

LocalNodeConnPool::LocalNodeConnPool(Node& owner, std::string path)
    : NodeConnPool(owner, 0, {}, AppLocalNics()), path(std::move(path)) {}

// InvalidateSpecificStreamSocket takes pool_mutex and erases from the worker list, so the streams
// are copied first and dropped after the lock is gone.
LocalNodeConnPool::~LocalNodeConnPool() {
  std::vector<Socket*> snapshot;
  {
    MutexLock lock(pool_mutex);
    for (auto const& w : workers) snapshot.push_back(w->client_endpoint());
  }
  if (!snapshot.empty()) {
    NIMB_LOG_AS(LogTopic::general, kLogDbg, "~LocalNodeConnPool", "Closing connections. size={}",
                snapshot.size());
  }
  for (Socket* stream : snapshot) InvalidateSpecificStreamSocket(stream);
}

std::string LocalNodeConnPool::TargetText() const {
  return path.empty() ? "internal" : "localhost:" + path;
}

std::list<std::unique_ptr<UnixConnWorker>>::iterator LocalNodeConnPool::FindWorker(Socket* stream) {
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if ((*it)->client_endpoint() == stream) return it;
  }
  return workers.end();
}

Socket* LocalNodeConnPool::AcquireTcpSocket(Node const* local_node,
                                            std::list<NicAddress> const& from_nics, bool wait) {
  MutexLock lock(pool_mutex);
  const uint32_t limit = ConnLimit(app);
  // A woken caller starts over, since another may have taken the stream or slot first. With a
  // limit of 6 and six held streams, available is 0 and established is 6, so the caller waits or
  // gets null.
  for (;;) {
    if (available > 0) {
      for (auto const& w : workers) {
        if (!w->pool_available) continue;
        w->pool_available = false;
        --available;
        return w->client_endpoint();
      }
    }
    if (established < limit) break;
    if (!wait) return nullptr;
    ++waiters_;
    changed.Wait(lock);
    --waiters_;
  }

  ++established;
  const std::string target = TargetText();
  NIMB_LOG(LogTopic::general, kLogDbg, "Establishing new stream connection. to={}", target);
  // The number goes up even when the creation below fails, so a name is not used twice: after
  // three failures the next worker gets 4.
  ++worker_counter;
  const std::string suffix = std::to_string(worker_counter);
  std::unique_ptr<UnixConnWorker> worker;
  try {
    if (path.empty()) {
      worker = std::make_unique<LocalConnWorker>(suffix, from_nics);
    } else {
      worker = std::make_unique<CacheConnWorker>(suffix, path, from_nics);
    }
    worker->Start();
  } catch (...) {
    // A failed creation must not keep its slot: give it back and let a
    // waiter try again.
    worker.reset();
    --established;
    changed.NotifyOne();
    throw;
  }
  NIMB_LOG(LogTopic::general, kLogDbg, "Connected to node={}", target);
  Socket* stream = worker->client_endpoint();
  workers.push_back(std::move(worker));

  if (local_node != nullptr) {
    try {
      SetPeerInfo(stream, local_node);
    } catch (...) {
      // The stream never reached the caller: drop it with its worker.
      lock.Unlock();
      // This call locks pool_mutex itself and looks the worker up in the list, so the entry must
      // exist and the lock must be free by now.
      InvalidateSpecificStreamSocket(stream);
      throw;
    }
  }
  return stream;
}

void LocalNodeConnPool::ReleaseStreamSocket(Socket* stream) {
  MutexLock lock(pool_mutex);
  auto it = FindWorker(stream);
  if (it == workers.end()) {
    NIMB_LOG(LogTopic::general, kLogErr,
             "Tried to release a socket that was not found in the pool");
    return;
  }
  ++available;
  (*it)->pool_available = true;
  changed.NotifyOne();
}

// Moving the worker out of the list under the lock makes this call its sole owner. The slot is
// free from then on, so a waiter may start a new worker while this one is still being joined.
void LocalNodeConnPool::InvalidateSpecificStreamSocket(Socket* stream) {
  std::unique_ptr<UnixConnWorker> worker;
  {
    MutexLock lock(pool_mutex);
    auto it = FindWorker(stream);
    if (it == workers.end()) {
      NIMB_LOG(LogTopic::general, kLogErr,
               "Tried to remove a socket that was not found in the pool");
      return;
    }
    worker = std::move(*it);
    // An idle stream (the destructor drops those too) leaves the idle count.
    if (worker->pool_available) {
      worker->pool_available = false;
      --available;
    }
    --established;
    workers.erase(it);
    changed.NotifyOne();
  }

  worker->SelfTerminate();
  try {
    stream->ShutdownAndRecvDisconnect(1500);
    NIMB_LOG(LogTopic::general, kLogInfo, "Disconnected to node. peer={}", stream->peer_name);
  } catch (SocketException const& e) {
    // A failed disconnect is only logged, so that the worker is still joined.
    NIMB_LOG(LogTopic::general, kLogErr, "Exceptional disconnect. peer={}, err={}",
             stream->peer_name, e.what());
  }
  if (worker->GetID() != 0) worker->Join();
}

std::list<NicAddress> LocalNodeConnPool::nic_list() { return nics; }

int32_t LocalNodeConnPool::available_count() {
  MutexLock lock(pool_mutex);
  return available;
}

uint32_t LocalNodeConnPool::established_count() {
  MutexLock lock(pool_mutex);
  return established;
}

uint32_t LocalNodeConnPool::waiter_count() {
  MutexLock lock(pool_mutex);
  return waiters_;
}

std::list<std::string> LocalNodeConnPool::worker_names() {
  MutexLock lock(pool_mutex);
  std::list<std::string> names;
  for (auto const& w : workers) names.push_back(w->GetName());
  return names;
}
