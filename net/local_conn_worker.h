// Local connection workers: the threads that serve the local node's streams
// inside the process (see LocalNodeConnPool). UnixConnWorker is the common
// base; LocalConnWorker ("localconnw<N>") serves an anonymous socket pair:
// the requester writes framed requests into client_endpoint(), the worker
// reads them from its own end, builds each with the application's message
// factory and lets it answer through its Process handler. On the first bad
// message or socket failure the worker shuts the connection down and ends;
// the requester then sees the disconnection.
//
// CacheConnWorker ("CacheConnWorker<N>") serves the path form of the pool:
// its named socket is connected to the path at construction and handed out
// through client_endpoint(). The requester is the socket's only reader; the
// worker thread keeps the connection's lifetime and only waits for its stop
// request, so that its reads and a requester's reads never meet.
//
// The pool owns the workers: it creates and starts one per stream, stops one
// with SelfTerminate() followed by shutting the client end down, joins it and
// deletes it. A worker owns its sockets and buffers. `pool_available` is read
// and written only by the pool under its mutex.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/malloc_buf.h"
#include "foundation/pthread.h"
#include "net/nic_address.h"

class AbstractNetMessageFactory;
class NamedSocket;
class Socket;
class StandardSocket;

class UnixConnWorker : public PThread {
 public:
  // A message, header included, may be at most this long.
  static constexpr uint32_t kBufLen = 4194304;
  // Each wait for data and each receive.
  static constexpr int kRecvTimeoutMs = 5000;
  // How long a shutdown waits for the other side to close.
  static constexpr int kShutdownWaitMs = 2500;

  ~UnixConnWorker() override = default;

  // Installs the fatal-signal handler, allocates the buffers and runs the
  // loop; an escaped exception goes to the application.
  void Run() override;
  virtual void RunLoop() = 0;
  // Reads, builds and processes one message; false ends the loop.
  virtual bool HandleNewData(char* in_buf, uint32_t in_len, char* out_buf, uint32_t out_len) = 0;
  // Shuts the worker's own end down and waits for the other side to close;
  // failures are ignored.
  virtual void InvalidateConnection() = 0;
  // Enables keep-alive; a refusal is logged at INFO.
  virtual void SetSocketOptions(StandardSocket* sock);
  // False when a buffer cannot be had (logged); the worker then ends.
  virtual bool InitBuffers() = 0;
  // The stream that the pool hands out.
  virtual Socket* client_endpoint() = 0;

  AbstractNetMessageFactory* msg_factory = nullptr;
  // Set while the stream is idle in the pool.
  bool pool_available = false;

 protected:
  // Takes the application's message factory.
  explicit UnixConnWorker(std::string name);
};

class LocalConnWorker : public UnixConnWorker {
 public:
  // Creates the socket pair; throws ModuleInitException when it cannot be
  // made or the application has no message factory.
  LocalConnWorker(std::string const& suffix, std::list<NicAddress> const& nics);
  ~LocalConnWorker() override;

  void RunLoop() override;
  bool HandleNewData(char* in_buf, uint32_t in_len, char* out_buf, uint32_t out_len) override;
  void InvalidateConnection() override;
  bool InitBuffers() override;
  Socket* client_endpoint() override;

  // The end the worker reads and answers on (for tests).
  StandardSocket* worker_endpoint() { return worker_socket.get(); }

 private:
  MallocBuf in_buf;
  MallocBuf out_buf;
  std::unique_ptr<StandardSocket> worker_socket;
  std::unique_ptr<StandardSocket> client_socket;
};

class CacheConnWorker : public UnixConnWorker {
 public:
  // Creates the named socket for `path` and connects it; throws
  // ModuleInitException when that fails.
  CacheConnWorker(std::string const& suffix, std::string const& path,
                  std::list<NicAddress> const& nics);
  ~CacheConnWorker() override;

  // Also writes "Module stopped" when the loop ends.
  void Run() override;
  // Waits for the stop request.
  void RunLoop() override;
  // The worker reads nothing itself: answers false.
  bool HandleNewData(char* in_buf, uint32_t in_len, char* out_buf, uint32_t out_len) override;
  void InvalidateConnection() override;
  // The worker processes no messages and needs no buffers.
  bool InitBuffers() override { return true; }
  Socket* client_endpoint() override;

 private:
  std::unique_ptr<NamedSocket> named_socket;
};
