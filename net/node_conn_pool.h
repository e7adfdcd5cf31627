// NodeConnPool: the stream connections from this process to one peer node,
// handed out one request at a time. It holds the peer's NICs in the peer's
// priority order (the first is the preferred route), the peer's TCP port,
// the local NICs it may connect from, and the pooled streams. A request
// takes a stream with AcquireTcpSocket, which reuses the oldest idle stream
// or opens a new one over the best (peer NIC, local NIC) pair and sends the
// channel set-up messages on it, and gives it back with ReleaseStreamSocket
// or drops it with InvalidateStreamSocket. At most "nr_conn_socks_pernode"
// normal streams exist at once; further callers wait for one to come back.
// Streams kept for one client network (per-CIDR special streams) live apart
// and are not limited.
//
// The pool owns its streams. Every Node owns two pools (normal and sync).
// `mutex` guards the lists, counters, NIC lists, port and `nic_caps`; connecting,
// probing and shutting streams down run with it released. Lock order:
// the owner's node_mutex, then `mutex`, then `cond_mutex`.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "net/network_interface_card.h"
#include "net/nic_address.h"
#include "net/node_conn_pool_error_state.h"
#include "net/pooled_socket.h"
#include "net/simple_nic_address.h"

class AbstractApp;
class NicDetectorCore;
class NicDetectorV2;
class Node;
class RDMASocket;
class StandardSocket;

class NodeConnPool {
 public:
  using Candidates = std::vector<std::pair<NicAddress*, std::unordered_set<NicAddress*>>>;

  // A NIC pool: copies of `nics` (without their unreachable marks), the
  // peer's TCP port and the local NICs to connect from.
  NodeConnPool(Node& owner, unsigned short port, std::list<NicAddress> const& nics,
               std::shared_ptr<std::list<NicAddress>> local_nics);
  // A named-socket pool: every stream is a unix-domain connection to `path`;
  // no NIC list, port 0.
  NodeConnPool(Node& owner, std::string path);
  virtual ~NodeConnPool();

  NodeConnPool(NodeConnPool const&) = delete;
  NodeConnPool& operator=(NodeConnPool const&) = delete;

  // A stream ready for a request (channel set-up sent on a new one); null
  // when `wait` is false and the pool is full. Throws SocketConnectException
  // "Connect failed on all available routes" when no route connects.
  virtual Socket* AcquireTcpSocket(Node const* local_node, std::list<NicAddress> const& local_nics,
                                   bool wait);
  // Gives a stream back after a complete exchange; an expired or too old
  // stream is closed instead.
  virtual void ReleaseStreamSocket(Socket* stream);
  // After a failed exchange: closes every idle stream and then this one.
  virtual void InvalidateStreamSocket(Socket* stream);
  // Closes one stream held by the caller.
  virtual void InvalidateSpecificStreamSocket(Socket* stream);
  // An idle or new stream that reaches the peer only through its NICs of
  // the client network `cidr`; null when none can be made.
  virtual PooledSocket* AcquireSpecialSocket(std::string cidr);
  // Closes the idle normal streams (only those not recently used with
  // `idle_only`); answers how many.
  virtual uint32_t InvalidateAllAvailableStreams(bool idle_only);
  virtual std::shared_ptr<std::list<NicAddress>> nic_list_ptr();
  // A deep copy of the peer NICs.
  virtual std::list<NicAddress> nic_list();

  // Opens one stream from `local` (null: unbound) to `peer` and sends the
  // channel set-up; null when connecting or the set-up failed.
  PooledSocket* DoConnect(NicAddress& peer, NicAddress* local, int port, bool is_first,
                          Node const* local_node, std::list<NicAddress> const& local_nics);
  void ApplySocketOptionsPreConnect(StandardSocket* sock);
  void ApplySocketOptionsPreConnect(RDMASocket* sock);
  void ApplySocketOptionsConnected(StandardSocket* sock);
  static void BindToLocalNic(Socket* sock, NicAddress* local);
  // The channel set-up messages, each sent unanswered.
  void AuthChannel(Socket* sock);
  static void MakeChannelIndirect(Socket* sock);
  static void SetPeerInfo(Socket* sock, Node const* local_node);

  // The local NICs to connect from to `peer`, in local-list order; a null
  // entry means unbound; empty when no local NIC may reach it.
  std::list<NicAddress*> FindGoodLocalNics(NicAddress& peer, bool multi_channel);
  // Probes one unreachable pair; true when it works again (the mark is
  // removed) or no longer matters.
  bool CheckPair(NicAddress& peer, NicAddress* local);
  void DeleteUnreachable(NicAddress& peer, NicAddress* local);
  NicState DetectPeerNicStatus(NicAddress const& peer);
  void UpdateNicsStatus(NicAddress& nic, NicState state);
  // Marks the streams on routes worse than the best stable one expired.
  uint32_t ExpireLowPriorityStreams();
  uint32_t ExpireLowPriorityStreams(Candidates& candidates);

  void ReleaseSpecialStreamSocket(std::string cidr, Socket* stream);
  void InvalidateSpecificSpecialStreamSocket(std::string cidr, Socket* stream);
  void InvalidateSpecialStreamSocket(std::string cidr, Socket* stream);
  uint32_t InvalidateAllAvailableSpecialStreams(bool idle_only);

  // InvalidateSameAddrSocketStreams for the stream's addresses, then the stream.
  void InvalidateConnStreamSocket(Socket* stream);
  // Closes the idle, recently used streams with these addresses and type.
  int InvalidateSameAddrSocketStreams(IpAddr local, IpAddr peer, NicAddrType type);
  // Closes the idle, recently used streams whose (local address, NIC type)
  // is in `local_err` or whose (peer address, NIC type) is in `peer_err`;
  // answers how many. DisconnAndResetNicsErrStreams is the same operation.
  uint32_t InvalidateAllNicsErrStreams(std::set<SimpleNicAddress> const& local_err,
                                       std::set<SimpleNicAddress> const& peer_err);
  uint32_t DisconnAndResetNicsErrStreams(std::set<SimpleNicAddress> const& local_err,
                                         std::set<SimpleNicAddress> const& peer_err);
  // Starts a new idle period: every idle stream, normal or special, counts
  // as not handed out until it is handed out again.
  void ResetStreamsIdleFlag();
  // Closes every stream not handed out since the last call.
  uint32_t DisconnAndResetIdleStreams();

  // Replaces the peer's NICs and port (port 0 keeps it); adds to `down` the
  // NICs the update reports down that were up before.
  void UpdateNics(unsigned short port, std::list<NicAddress>& nics, std::set<NicAddress*>& down);
  // The pool report: counters, and with `detail` one line per route.
  std::string SocketConn(bool detail, bool ages);

  // Takes the pool off the lists of the NIC detectors it registered with
  // and that still exist, waiting while a running pass tests it; done
  // before the pool (or its owner) is taken apart. Idempotent.
  void LeaveNicDetector();
  // The same for several pools (null ones skipped): all leave before the
  // wait, so a pass testing one of them is waited out once.
  static void LeaveNicDetectors(std::vector<NodeConnPool*> const& pools);
  // Called by a detector's core, under its lock, when it registers the pool
  // (Note) and when it lets the pool go (Forget: the pool's pairs work again,
  // or its node was held until the end of a pass): the pool then leaves
  // every core it is still noted with, and only those.
  void NoteNicDetector(std::weak_ptr<NicDetectorCore> core);
  void ForgetNicDetector(std::weak_ptr<NicDetectorCore> const& core);

  void InitLocalNicList(std::shared_ptr<std::list<NicAddress>>& list);
  bool IsSyncPool() const;
  bool IsEnableMultiChannelNode() const;
  std::string OwnerNodeToStr() const;
  bool GetFirstPeerName(NicAddrType type, std::string* name, bool* connected);
  // Replaces the NIC capabilities under `mutex`.
  void SetNicCaps(NicListCapabilities const& caps);
  // Holds `mutex`, for a caller that must keep the pool still.
  using Guard = OwnerLock<NodeConnPool>;
  unsigned short port_tcp();

  // The stream limit "nr_conn_socks_pernode" of `app` (6 without one); a
  // limit of 0 counts as 1. Read at each acquire, so changes apply at once.
  static uint32_t ConnLimit(AbstractApp* app);

  // Counters, read under `mutex` (for reports and tests).
  uint32_t avail_count();
  uint32_t estab_count();
  size_t stream_count();
  // Callers blocked in AcquireTcpSocket.
  uint32_t waiting_count();

  // Pool state; see the header comment for the locking.
  // null for a named-socket pool
  std::shared_ptr<std::list<NicAddress>> peer_nics NIMB_GUARDED_BY(mutex);
  std::list<PooledSocket*> streams NIMB_GUARDED_BY(mutex);  // oldest first
  std::map<std::string, std::list<PooledSocket*>> special_streams NIMB_GUARDED_BY(mutex);
  AbstractApp* app;
  Node& owner;
  uint16_t port NIMB_GUARDED_BY(mutex);
  NicListCapabilities nic_caps NIMB_GUARDED_BY(mutex);
  std::string named_path;  // empty for a NIC pool
  uint32_t avail_conns NIMB_GUARDED_BY(mutex) = 0;
  uint32_t estab_conns NIMB_GUARDED_BY(mutex) = 0;
  uint32_t max_conn NIMB_GUARDED_BY(mutex) = 0;
  bool direct = true;
  NodeConnPoolErrorState error_state;

 private:
  friend Guard;
  Mutex& guarded_lock() const NIMB_RETURN_CAPABILITY(mutex) { return mutex; }

  // Both Boost mutexes; a waiter in AcquireTcpSocket sleeps on `cond`.
  mutable Mutex mutex;
  Mutex cond_mutex;
  CondVar cond;

 public:
  uint32_t waiting NIMB_GUARDED_BY(cond_mutex) = 0;
  std::shared_ptr<std::list<NicAddress>> local_nics NIMB_GUARDED_BY(mutex);

 protected:
  // Registers the pool with the detector, which it then leaves before it is freed.
  void JoinNicDetector(NicDetectorV2* detector);
  // A leaf lock: taken under a detector core's lock.
  Mutex joined_mutex;
  // The cores of the detectors the pool registered with and that have not
  // let it go; a detector that went first leaves its entry expired.
  std::vector<std::weak_ptr<NicDetectorCore>> joined_cores NIMB_GUARDED_BY(joined_mutex);
  // Takes `core`'s entry and the expired ones out of `joined_cores`.
  void DropJoinedUnlocked(std::weak_ptr<NicDetectorCore> const& core) NIMB_REQUIRES(joined_mutex);
  // Wakes one waiting acquire; called with `mutex` held.
  void SignalOne() NIMB_REQUIRES(mutex);
  // Whether acquire may use `nic` (RDMA capability and the two filters);
  // `level` is the level of the skip lines.
  bool NicPassesFilters(NicAddress const& nic, int level, char const* function);
  // Closes one stream that no list holds any more.
  void CloseStream(PooledSocket* stream, char const* function);
  // The idle streams that `pick` selects, taken out of the idle set and
  // then closed; answers how many.
  template <typename Pick>
  uint32_t CollectAndClose(Pick pick, char const* function);
  // After a failed connect in a process that runs a NIC detector: marks the
  // pair unreachable (or the local NIC down when it proved not to work) and
  // registers the pool with the detector.
  void MarkFailedPair(NicAddress& peer, NicAddress* local, bool multi_channel,
                      std::list<NicAddress> const& from_nics);
  // Opens the unix-domain stream of a named-socket pool; the caller holds a
  // slot in estab_conns, which a failure gives back.
  PooledSocket* ConnectNamed(std::list<NicAddress> const& from_nics);
  // Opens a stream over the first pair that connects, walking the peer NICs
  // in priority order; `cidr` empty for a normal stream.
  PooledSocket* ConnectByNics(std::shared_ptr<std::list<NicAddress>> nics, unsigned short to_port,
                              Node const* local_node, std::list<NicAddress> const& from_nics,
                              std::string const* cidr);
};
