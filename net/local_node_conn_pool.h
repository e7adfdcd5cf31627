// LocalNodeConnPool: the connection pool of the process's own node. It has
// NodeConnPool's interface, so the request executor talks to the local node
// as to any other, but it never opens a network connection: each stream it
// hands out is the client end of a local connection whose other end a
// worker thread of this process serves (LocalConnWorker over an anonymous
// socket pair; in the path form, CacheConnWorker over a named socket
// connected to the path). At most "nr_conn_socks_pernode" streams exist at
// once; further callers wait until one is released or invalidated.
//
// The pool owns its workers, one per stream, oldest first. `pool_mutex`
// guards the worker list, the counts and the workers' available flags;
// stopping, joining and deleting a worker happen outside it, after the
// worker has left the list. The base pool's own stream lists stay empty.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "net/node_conn_pool.h"

class UnixConnWorker;

class LocalNodeConnPool : public NodeConnPool {
 public:
  // Socket-pair form; the workers' sockets get `nics` as local NIC list.
  LocalNodeConnPool(Node& owner, std::list<NicAddress> const& nics);
  // Path form: streams to whatever listens on the named socket `path`.
  LocalNodeConnPool(Node& owner, std::string path);
  // Invalidates every stream, idle or held.
  ~LocalNodeConnPool() override;

  // An idle stream (oldest worker first) or a new one; null only when `wait`
  // is false and the pool is full. A new stream carries the peer info of
  // `local_node` (when given) and no other channel set-up. Throws
  // ModuleInitException when its worker cannot be created.
  Socket* AcquireTcpSocket(Node const* local_node, std::list<NicAddress> const& from_nics,
                           bool wait) override;
  void ReleaseStreamSocket(Socket* stream) override;
  // Stops, joins and deletes the stream's worker. The base pool's
  // InvalidateStreamSocket ends here too, as this pool keeps no streams of
  // its own lists to close beside it.
  void InvalidateSpecificStreamSocket(Socket* stream) override;
  // A copy of the NIC list given at construction.
  std::list<NicAddress> nic_list() override;

  // Counts, read under pool_mutex (for reports and tests).
  int32_t available_count();
  uint32_t established_count();
  // Callers blocked in AcquireTcpSocket.
  uint32_t waiter_count();
  // Thread names of the live workers, oldest first.
  std::list<std::string> worker_names();

 private:
  // The worker whose client end is `stream`; workers.end() when none.
  std::list<std::unique_ptr<UnixConnWorker>>::iterator FindWorker(Socket* stream)
      NIMB_REQUIRES(pool_mutex);
  // "internal", or "localhost:" + path in the path form.
  std::string TargetText() const;

  std::list<NicAddress> nics;
  std::list<std::unique_ptr<UnixConnWorker>> workers NIMB_GUARDED_BY(pool_mutex);
  int32_t available NIMB_GUARDED_BY(pool_mutex) = 0;
  uint32_t established NIMB_GUARDED_BY(pool_mutex) = 0;
  std::string path;
  int32_t worker_counter NIMB_GUARDED_BY(pool_mutex) = 0;
  uint32_t waiters_ NIMB_GUARDED_BY(pool_mutex) = 0;
  Mutex pool_mutex;
  CondVar changed;  // signalled when a stream is released or removed
};
