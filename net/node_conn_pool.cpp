/*
 * Keeps the streams to one peer node: hands out idle ones, connects new ones up to a limit, and
 * closes those that are broken, idle, too old or on a worse route. A new stream is made by walking
 * the peer's NICs in list order and pairing each with usable local NICs. A pair that fails to
 * connect is marked and the pool joins the NIC detector, which calls CheckPair to test it again.
 * Lists and counters are guarded by `mutex`, which is released before connecting or closing;
 * waiters sleep on `cond` under cond_mutex, taken after `mutex`.
 */
#include "net/node_conn_pool.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/nimb_assert.h"
#include "msgs/authenticate_channel_msg.h"
#include "msgs/peer_info_msg.h"
#include "msgs/set_channel_direct_msg.h"
#include "net/local_node.h"
#include "net/msg_lib_executor.h"
#include "net/named_socket.h"
#include "net/net_filter.h"
#include "net/nic_detector_v2.h"
#include "net/node.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"
#include "net/standard_socket.h"

namespace {

// A local NIC whose state changed less than this long ago is not stable.
constexpr int64_t kStableMs = 5001;
// Passed to ShutdownAndRecvDisconnect when a stream or a probe is closed. That call may block, so
// streams are taken out of the lists first and closed without the pool's mutex.
constexpr int kShutdownWaitMs = 500;
// Bounds the connect of a TCP probe in CheckPair, so that a silent peer does not hold up the
// detector's pass for the normal connect time-out.
constexpr int kProbeConnectMs = 1000;

ICommonConfig* Cfg(AbstractApp* app) { return app != nullptr ? app->common_config() : nullptr; }

bool MultiChannel(AbstractApp* app) {
  ICommonConfig* c = Cfg(app);
  return c != nullptr && c->enable_multi_channel.Val();
}

// The product is computed in 64 bits: 5000000 seconds would be 5000000000 ms, more than 32 bits
// hold. Without a configuration the result is 900000 ms.
uint64_t FallbackMs(AbstractApp* app) {
  ICommonConfig* c = Cfg(app);
  return uint64_t{c != nullptr ? c->conn_fallback_secs.Val() : 900u} * 1000;
}

unsigned TcpBufSize(AbstractApp* app) {
  ICommonConfig* c = Cfg(app);
  return c != nullptr ? c->tcp_buf_size.Val() : 4194304u;
}

// Whole seconds since the stream was connected; 0 when never stamped.
uint32_t AgeSecs(PooledSocket const* s) {
  return s->create_time.IsZero() ? 0 : s->create_time.ElapsedMS() / 1000;
}

// Same family and address bytes; scope ids are not compared.
bool SameAddr(IpAddr const& a, IpAddr const& b) {
  if (a.type != b.type) return false;
  return std::memcmp(a.addr, b.addr, a.IsIpv6() ? 16 : 4) == 0;
}

// Without an application object every address maps to the same empty text, so the CIDR comparisons
// in this pool then treat each pair of NICs as matching.
std::string Cidr(AbstractApp* app, IpAddr const& ip) {
  if (app == nullptr) return "";
  IpAddr copy = ip;
  return app->QueryCidrByIp(copy);
}

// The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2 *
// 1000 - 800 = 1200 ms.
int64_t MsSince(TimeAbs const& then) {
  const TimeAbs now;
  return (now.seconds() - then.seconds()) * 1000 +
         (now.nanoseconds() - then.nanoseconds()) / 1000000;
}

void SendMsg(Socket* sock, NetMessage& msg) {
  std::vector<char> buf = MsgLib::executor_->CreateMsgBuf(msg);
  sock->Sendto(buf.data(), buf.size(), 0, nullptr, 0);
}

}  // namespace

uint32_t NodeConnPool::ConnLimit(AbstractApp* app) {
  ICommonConfig* c = Cfg(app);
  const uint32_t limit = c != nullptr ? c->nr_conn_socks_pernode.Val() : 6;
  // A limit of 0 would leave every acquire waiting for good.
  return limit == 0 ? 1 : limit;
}

// The peer NICs are copied into a list of the pool's own, while the local list is shared with
// whoever passed it. The application object is that of the constructing thread and is kept for
// later calls from other threads; it may be null.
NodeConnPool::NodeConnPool(Node& owner, unsigned short port, std::list<NicAddress> const& nics,
                           std::shared_ptr<std::list<NicAddress>> local_nics)
    : peer_nics(std::make_shared<std::list<NicAddress>>(nics.begin(), nics.end())),
      app(PThread::GetCurrentApp()),
      owner(owner),
      port(port),
      local_nics(std::move(local_nics)) {}

// Leaves both NIC lists null. A path that is not empty is what makes AcquireTcpSocket take the
// named-socket branch.
NodeConnPool::NodeConnPool(Node& owner, std::string path)
    : app(PThread::GetCurrentApp()), owner(owner), port(0), named_path(std::move(path)) {}

NodeConnPool::~NodeConnPool() {
  // Comes first, because a detector pass may still be calling into this pool; the members it uses
  // must not be torn down under it.
  LeaveNicDetector();
  {
    MutexLock lock(mutex);
    if (!streams.empty()) {
      NIMB_LOG(LogTopic::general, kLogDbg, "Closing connections. size={}", streams.size());
    }
  }
  // Takes one stream per round, as InvalidateSpecificStreamSocket locks the mutex itself and
  // erases the stream, which is also what ends the loop. Streams still handed out are closed as
  // well, so nobody may use one once the pool is being destroyed.
  for (;;) {
    PooledSocket* s;
    {
      MutexLock lock(mutex);
      if (streams.empty()) break;
      s = streams.front();
    }
    InvalidateSpecificStreamSocket(s);
  }
  // The pool owns its special streams too: close those it still holds.
  for (auto& [cidr, list] : special_streams) {
    for (PooledSocket* s : list) CloseStream(s, "~NodeConnPool");
  }
}

void NodeConnPool::JoinNicDetector(NicDetectorV2* detector) { detector->AddDetectPool(this); }

void NodeConnPool::NoteNicDetector(std::weak_ptr<NicDetectorCore> core) {
  MutexLock lock(joined_mutex);
  // An older entry for the same core goes first, so a pool registered twice with one detector
  // holds one entry and later leaves it once.
  DropJoinedUnlocked(core);
  joined_cores.push_back(std::move(core));
}

void NodeConnPool::ForgetNicDetector(std::weak_ptr<NicDetectorCore> const& core) {
  MutexLock lock(joined_mutex);
  DropJoinedUnlocked(core);
}

void NodeConnPool::DropJoinedUnlocked(std::weak_ptr<NicDetectorCore> const& core) {
  // Compared by owner: no core is held here, so none can end under the
  // caller's locks.
  std::erase_if(joined_cores, [&core](auto const& joined) {
    // Two weak pointers belong to the same core when neither orders before the other. Entries
    // whose core has ended are swept out along the way, so the list does not grow with detectors
    // long gone.
    return joined.expired() || (!joined.owner_before(core) && !core.owner_before(joined));
  });
}

void NodeConnPool::LeaveNicDetector() { LeaveNicDetectors({this}); }

// Works in two steps: empty the list of joined cores of each pool under its own lock, then remove
// the pools from the cores with no joined_mutex held. Null entries are allowed, since a node may
// lack one or both pools.
void NodeConnPool::LeaveNicDetectors(std::vector<NodeConnPool*> const& pools) {
  // Each core still there is held until its pools have left it, however
  // soon its detector goes.
  std::vector<std::pair<std::shared_ptr<NicDetectorCore>, NodeConnPool*>> joined;
  for (NodeConnPool* pool : pools) {
    if (pool == nullptr) continue;
    std::vector<std::weak_ptr<NicDetectorCore>> cores;
    {
      MutexLock lock(pool->joined_mutex);
      cores.swap(pool->joined_cores);
    }
    for (auto const& weak : cores) {
      // A core that has already ended yields null and has nothing left to be removed from.
      if (std::shared_ptr<NicDetectorCore> core = weak.lock()) joined.emplace_back(core, pool);
    }
  }
  // One removal per core, so that each waits out a running probe once.
  while (!joined.empty()) {
    // Groups by core. If the normal and the sync pool joined core A and the sync pool also joined
    // core B, the first round removes both pools from A and the second the sync pool from B. The
    // pointer is copied rather than referenced, because the erase below destroys the entry it came
    // from.
    const std::shared_ptr<NicDetectorCore> core = joined.front().first;
    std::vector<NodeConnPool*> leaving;
    std::erase_if(joined, [&](auto const& j) {
      if (j.first != core) return false;
      leaving.push_back(j.second);
      return true;
    });
    core->RemoveDetectPools(leaving);
  }
}

// Callers hold the pool's mutex, which fixes the lock order as `mutex`, then cond_mutex. One
// waiter is woken per stream returned or slot freed; it checks the counters again itself.
void NodeConnPool::SignalOne() {
  MutexLock lock(cond_mutex);
  cond.NotifyOne();
}

// Returns a stream that belongs to the caller until it is passed to ReleaseStreamSocket or to one
// of the invalidating methods. Tries an idle stream first, then a free slot under the limit, then
// waits. Null comes back only when `wait` is false and the pool is full; a failed connect is
// reported by an exception.
Socket* NodeConnPool::AcquireTcpSocket(Node const* local_node,
                                       std::list<NicAddress> const& from_nics, bool wait) {
  MutexLock lock(mutex);
  const uint32_t limit = ConnLimit(app);
  // The limit is read from the configuration on each call; max_conn merely remembers it for the
  // report in SocketConn.
  max_conn = limit;
  for (;;) {
    if (avail_conns > 0) {
      for (PooledSocket* s : streams) {
        if (!s->available) continue;
        s->available = false;
        // Protects the stream from the next idle sweep, even if it is returned before that sweep
        // runs.
        s->recently_used = true;
        s->first_use = false;
        --avail_conns;
        NIMB_LOG(LogTopic::general, kLogCtx, "Get pool sock local={} peer={} create_time={}(s)",
                 s->local_endpoint, s->peer_name, AgeSecs(s));
        return s;
      }
    }
    // estab_conns counts idle streams, streams in use and connects under way. With a limit of 6
    // and six of these, none idle, the caller has to wait.
    if (estab_conns < limit) break;
    if (!wait) return nullptr;
    // Take the condition's mutex before giving up the pool's, so that a
    // signal sent in between (under both) cannot be missed.
    MutexLock cond_lock(cond_mutex);
    ++waiting;
    lock.Unlock();
    cond.Wait(cond_lock);
    --waiting;
    // Released before the pool's mutex is taken again: SignalOne locks them in the order `mutex`,
    // cond_mutex, and holding this one here could deadlock. The loop then starts over, since
    // another thread may have taken the stream or slot in between.
    cond_lock.Unlock();
    lock.Lock();
  }

  // Reserves the slot before the mutex is released, so that parallel calls cannot connect past the
  // limit. Paths that fail from here on have to give it back and signal a waiter, or the pool
  // would shrink by one for good.
  ++estab_conns;
  // The shared pointer keeps this list alive during the connect even if UpdateNics installs a new
  // one meanwhile.
  std::shared_ptr<std::list<NicAddress>> nics = peer_nics;
  const unsigned short to_port = port;
  const bool named = !named_path.empty();
  lock.Unlock();

  if (named) {
    // Returns a connected stream or throws, and gives the reserved slot back itself before
    // throwing, so no clean-up is needed here.
    PooledSocket* stream = ConnectNamed(from_nics);
    lock.Lock();
    streams.push_back(stream);
    error_state.set_conn_success(SocketTk::IpaddrToStr(&stream->peer_ip), NICADDRTYPE_NAMEDSOCK);
    lock.Unlock();
    NIMB_LOG(LogTopic::general, kLogCtx, "Get new sock local={} peer={}", stream->local_endpoint,
             stream->peer_name);
    return stream;
  }

  PooledSocket* stream = nullptr;
  try {
    stream = ConnectByNics(nics, to_port, local_node, from_nics, nullptr);
  } catch (...) {
    lock.Lock();
    --estab_conns;
    SignalOne();
    throw;
  }

  lock.Lock();
  if (stream == nullptr) {
    --estab_conns;
    // The line naming the peer is logged when the pool enters the failed state, not again for each
    // further attempt while it stays failed.
    if (!error_state.failed()) {
      NIMB_LOG(LogTopic::general, kLogErr, "Failed to connect by all nics peer={}", owner.ToStr());
      error_state.set_conn_failed();
    }
    SignalOne();
    lock.Unlock();
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to connect by all available routes");
    throw SocketConnectException("Connect failed on all available routes");
  }
  // avail_conns is left as it is, because the new stream goes straight to the caller and is first
  // counted as idle on its release.
  streams.push_back(stream);
  error_state.set_conn_success(SocketTk::IpaddrToStr(&stream->peer_ip), stream->sock_type);
  lock.Unlock();
  NIMB_LOG(LogTopic::general, kLogCtx, "Get new sock local={} peer={}", stream->local_endpoint,
           stream->peer_name);
  return stream;
}

PooledSocket* NodeConnPool::ConnectNamed(std::list<NicAddress> const& from_nics) {
  // Locks the mutex, so it must be called without it. It undoes the reservation made in
  // AcquireTcpSocket.
  auto give_back = [this] {
    MutexLock lock(mutex);
    --estab_conns;
    SignalOne();
  };
  NIMB_LOG(LogTopic::general, kLogDbg, "Establishing new named socket connection localhost={}",
           named_path);
  std::unique_ptr<NamedSocket> sock;
  try {
    sock = std::make_unique<NamedSocket>(named_path, from_nics);
  } catch (SocketException const&) {
    give_back();
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to init socket localhost={}", named_path);
    NIMB_LOG(LogTopic::general, kLogErr, "Failed to connect by all available routes");
    throw SocketConnectException("Connect failed on all available routes");
  }
  try {
    ApplySocketOptionsPreConnect(sock.get());
    sock->ConnectToPath();
  } catch (...) {
    give_back();
    throw;
  }
  if (error_state.ShouldPrintConnectedLogMsg(SocketTk::IpaddrToStr(&sock->peer_ip),
                                             NICADDRTYPE_NAMEDSOCK)) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Connected to node. localhost={}. protocol={}",
             named_path, NetworkInterfaceCard::NicTypeToStr(NICADDRTYPE_NAMEDSOCK));
  }
  // Ownership passes to the raw pointer that AcquireTcpSocket puts into `streams`; CloseStream
  // deletes it in the end.
  return sock.release();
}

void NodeConnPool::SetNicCaps(NicListCapabilities const& caps) {
  MutexLock lock(mutex);
  nic_caps = caps;
}

// Tells whether a peer NIC may be tried at all; reachability marks are looked at elsewhere. Takes
// the mutex for RDMA NICs, so callers must not hold it. `level` and `function` let the log lines
// appear under the calling operation.
bool NodeConnPool::NicPassesFilters(NicAddress const& nic, int level, char const* function) {
  if (nic.type == NICADDRTYPE_RDMA) {
    MutexLock lock(mutex);
    if (!nic_caps.supports_rdma) return false;
  }
  if (nic.state.load() == NIC_STATE_DOWN) {
    NIMB_LOG_AS(LogTopic::general, level, function, "Peer nic is down and try next peer={}",
                SocketTk::IpaddrToStr(&nic.ip));
    return false;
  }
  NetFilter* filter = app != nullptr ? app->net_filter() : nullptr;
  // An empty filter admits every address; as soon as it has entries, only addresses it contains
  // pass.
  if (filter != nullptr && filter->count() > 0 && !filter->IsContained(nic.ip)) {
    NIMB_LOG_AS(LogTopic::general, level, function, "Couldn't conn to {}:{} cause net filter",
                nic.ip.ToStr(), nic.TypeToStr());
    return false;
  }
  NetFilter* tcp_only = app != nullptr ? app->tcp_filter() : nullptr;
  // The second filter works the other way round: an address it contains is refused for NICs that
  // are not TCP, so the peer's TCP NIC at that address can still be used.
  if (nic.type != NICADDRTYPE_TCP && tcp_only != nullptr && tcp_only->count() > 0 &&
      tcp_only->IsContained(nic.ip)) {
    return false;
  }
  return true;
}

// List order is the order of preference: the first pair that connects wins. A null `cidr` serves
// the normal streams, otherwise only peer NICs inside that CIDR are tried. Returns null when no
// pair connects; must be called without the mutex, since the helpers take it.
PooledSocket* NodeConnPool::ConnectByNics(std::shared_ptr<std::list<NicAddress>> nics,
                                          unsigned short to_port, Node const* local_node,
                                          std::list<NicAddress> const& from_nics,
                                          std::string const* cidr) {
  if (nics == nullptr) return nullptr;
  const bool multi_channel = MultiChannel(app);
  char const* function = cidr != nullptr ? "AcquireSpecialSocket" : "AcquireTcpSocket";
  for (NicAddress& nic : *nics) {
    if (cidr != nullptr && Cidr(app, nic.ip) != *cidr) continue;
    if (!NicPassesFilters(nic, kLogDbg, function)) continue;
    std::list<NicAddress*> locals = FindGoodLocalNics(nic, multi_channel);
    // Without multi-channel the route is unbound and its failure is recorded under a null local
    // NIC, hence the test for that mark here. With multi-channel FindGoodLocalNics has already
    // left out the marked pairs.
    if (!multi_channel && (locals.empty() || nic.IsUnreachable(nullptr))) {
      if (cidr != nullptr) {
        NIMB_LOG_AS(LogTopic::general, kLogDbg, function, "local_nic_list={}", locals.size());
      }
      continue;
    }
    if (locals.empty()) continue;
    // Affects the log text only: streams over later NICs are reported with "+fallback_route".
    const bool is_first = &nic == &nics->front();
    for (NicAddress* local : locals) {
      PooledSocket* s = DoConnect(nic, local, to_port, is_first, local_node, from_nics);
      if (s != nullptr) return s;
    }
  }
  return nullptr;
}

// Creates, binds and connects one stream and sends the channel set-up messages. A SocketException
// at any of these steps yields null, so the caller goes on to the next pair; the unique_ptr closes
// the half-made socket. Other exceptions propagate.
PooledSocket* NodeConnPool::DoConnect(NicAddress& peer, NicAddress* local, int to_port,
                                      bool is_first, Node const* local_node,
                                      std::list<NicAddress> const& from_nics) {
  const bool multi_channel = MultiChannel(app);
  const std::string target =
      fmt::format("{}@{}", NodeTypeToStr(owner.type),
                  SocketTk::EndpointAddrToStr(&peer.ip, static_cast<unsigned short>(to_port)));
  std::unique_ptr<PooledSocket> sock;
  try {
    if (peer.type == NICADDRTYPE_TCP) {
      NIMB_LOG(LogTopic::general, kLogCtx, "Establishing new tcp connection to={}", target);
      sock = std::make_unique<StandardSocket>(peer.ip.IsIpv6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0,
                                              from_nics);
    } else if (peer.type == NICADDRTYPE_RDMA) {
      NIMB_LOG(LogTopic::general, kLogCtx, "Establishing new rdma connection to={}", target);
      sock = RDMASocket::create(from_nics);
    } else {
      NIMB_LOG(LogTopic::general, kLogWarn, "Skipping unknown connection type to={}", target);
      return nullptr;
    }
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to init socket to={} err={}", target, e.what());
    return nullptr;
  }
  // The static_casts below choose the class by sock_type, so a socket of a different type than the
  // peer NIC must not get past this point.
  Assert(sock->sock_type == peer.type, "There is some bugs");

  try {
    if (sock->sock_type == NICADDRTYPE_RDMA) {
      ApplySocketOptionsPreConnect(static_cast<RDMASocket*>(sock.get()));
    } else {
      ApplySocketOptionsPreConnect(static_cast<StandardSocket*>(sock.get()));
    }
    // Has to precede the connect, which would otherwise let the system choose the source address
    // and defeat the choice of a local NIC.
    BindToLocalNic(sock.get(), local);
    sock->Connect(peer.ip, static_cast<unsigned short>(to_port));
    NIMB_LOG(LogTopic::general, kLogDbg, "Connected peer={}", target);
    if (error_state.ShouldPrintConnectedLogMsg(SocketTk::IpaddrToStr(&peer.ip), sock->sock_type)) {
      NIMB_LOG(LogTopic::general, kLogInfo, "Connected peer={} protocol={}", target,
               std::string(NetworkInterfaceCard::NicTypeToStr(sock->sock_type)) +
                   (is_first ? "" : "+fallback_route"));
    }
    if (sock->sock_type == NICADDRTYPE_TCP) {
      ApplySocketOptionsConnected(static_cast<StandardSocket*>(sock.get()));
    }
    bool is_direct;
    {
      MutexLock lock(mutex);
      is_direct = direct;
    }
    // The authentication message is sent ahead of the other set-up messages, so the peer has it
    // before it reads anything else from this stream.
    AuthChannel(sock.get());
    if (!is_direct) MakeChannelIndirect(sock.get());
    if (local_node != nullptr) SetPeerInfo(sock.get(), local_node);
    // Stamped once the stream is fully set up. Releases measure the age from here, and a zero time
    // would exempt the stream from ageing.
    sock->create_time.SetToNow();

    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    IpAddr local_addr;
    unsigned short local_port = 0;
    if (getsockname(sock->GetFD(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      // The returned length tells the address families apart, as sockaddr_in6 is longer than
      // sockaddr_in.
      if (len == sizeof(sockaddr_in6)) {
        auto const* sa6 = reinterpret_cast<sockaddr_in6 const*>(&sa);
        local_addr.type = IPV6;
        std::memcpy(local_addr.addr, &sa6->sin6_addr, 16);
        local_port = ntohs(sa6->sin6_port);
      } else {
        auto const* sa4 = reinterpret_cast<sockaddr_in const*>(&sa);
        std::memcpy(local_addr.addr, &sa4->sin_addr, 4);
        local_port = ntohs(sa4->sin_port);
      }
    }
    // A bound stream records its NIC's address; an unbound one records the source address the
    // system chose. Closing streams by address compares against this value.
    sock->local_ip = local != nullptr ? local->ip : local_addr;
    sock->local_endpoint = SocketTk::EndpointAddrToStr(&sock->local_ip, local_port);
    // Streams made without multi-channel or without a bound NIC keep a null local_nic, and
    // ExpireLowPriorityStreams leaves those alone.
    if (multi_channel && local != nullptr) {
      sock->peer_nic = peer;
      sock->local_nic = local;
    }
    return sock.release();
  } catch (SocketException const& e) {
    MarkFailedPair(peer, local, multi_channel, from_nics);
    if (error_state.ShouldPrintConnectFailedLogMsg(SocketTk::IpaddrToStr(&peer.ip),
                                                   sock->sock_type)) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Failed to connnect peer={} protocol={} err=<{}>",
               target, NetworkInterfaceCard::NicTypeToStr(sock->sock_type), e.what());
    }
    return nullptr;
  }
}

// Decides whom to blame for a failed connect. A client marks the unbound route of the peer NIC. A
// process of type 0, or one without a detector, records nothing. Other types first check the local
// NIC: if that is unusable it is set down and the peer stays unmarked, otherwise the pair is
// marked.
void NodeConnPool::MarkFailedPair(NicAddress& peer, NicAddress* local, bool multi_channel,
                                  std::list<NicAddress> const& from_nics) {
  NicDetectorV2* detector = app != nullptr ? app->GetNicDetector() : nullptr;
  if (detector == nullptr) return;
  const NodeType self = app->GetNodeType();
  if (self == NodeType::client) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "DoConnect",
                "AddDetectPool, Can't conn to peer={}({})", peer.ip.ToStr(), peer.TypeToStr());
    // The mark is set before the pool joins the detector, so a pass that picks the pool up at once
    // already finds the pair to test.
    peer.AddUnreachable(nullptr);
    JoinNicDetector(detector);
    return;
  }
  if (static_cast<uint32_t>(self) == 0) return;
  const std::string local_text = local != nullptr ? local->ip.ToStr() : "0.0.0.0";
  // A result of 1 means the local NIC is unusable. Marking the peer in that case would keep a
  // healthy peer NIC out of use for a purely local fault.
  if (local != nullptr && multi_channel && detector->DetectLocalNic(from_nics, *local) == 1) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "DoConnect", "Local {}({}) is not work", local_text,
                local->TypeToStr());
    local->ChangeState(NIC_STATE_DOWN);
    return;
  }
  NIMB_LOG_AS(LogTopic::general, kLogWarn, "DoConnect", "Local {} can't conn to peer={}({})",
              local_text, peer.ip.ToStr(), peer.TypeToStr());
  peer.AddUnreachable(local);
  JoinNicDetector(detector);
}

// Set before connecting because TCP agrees on its window scale during the handshake; a larger
// buffer set later could not be fully used.
void NodeConnPool::ApplySocketOptionsPreConnect(StandardSocket* sock) {
  sock->SetSoRcvBuf(static_cast<int>(TcpBufSize(app)));
}

void NodeConnPool::ApplySocketOptionsPreConnect(RDMASocket* sock) {
  ICommonConfig* c = Cfg(app);
  sock->SetBuffers(c != nullptr ? c->rdma_buf_num.Val() : 80u,
                   c != nullptr ? c->rdma_buf_size.Val() : 16384u);
  sock->SetTos(static_cast<unsigned char>(c != nullptr ? c->rdma_tos.Val() : 0u));
}

// These are tuning options: a failure is logged and the stream is kept. Separate try blocks let
// the later options be applied when an earlier one fails.
void NodeConnPool::ApplySocketOptionsConnected(StandardSocket* sock) {
  try {
    sock->SetTcpCork(false);
  } catch (SocketException const&) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to disable TcpCork");
  }
  try {
    sock->SetTcpNoDelay(true);
  } catch (SocketException const&) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to enable TcpNoDelay");
  }
  try {
    sock->SetSoKeepAlive(true);
  } catch (SocketException const&) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Failed to enable SoKeepAlive");
  }
  if (sock->domain() != AF_INET && sock->domain() != AF_INET6) return;
  ICommonConfig* c = Cfg(app);
  try {
    sock->SetSendTimeo(c != nullptr ? c->timeout_sock_send.Val() : 0u);
    sock->SetRecvTimeo(c != nullptr ? c->timeout_sock_recv.Val() : 0u);
  } catch (SocketException const&) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Failed to set send/recv timeout");
  }
}

void NodeConnPool::BindToLocalNic(Socket* sock, NicAddress* local) {
  // Null stands for the unbound route, where the system's routing picks the source address.
  if (local == nullptr) return;
  if (sock->sock_type == NICADDRTYPE_RDMA) {
    unsigned int ipv4;
    // Takes the first four address bytes in their stored order, so the RDMA path works with IPv4
    // addresses. Port 0 leaves the choice of the port to the system.
    std::memcpy(&ipv4, local->ip.addr, 4);
    static_cast<RDMASocket*>(sock)->BindToIp(ipv4, 0);
  } else if (auto* std_sock = dynamic_cast<StandardSocket*>(sock)) {
    IpAddr ip = local->ip;
    std_sock->Bind(ip, 0);
  }
}

void NodeConnPool::AuthChannel(Socket* sock) {
  ICommonConfig* c = Cfg(app);
  const uint64_t hash = c != nullptr ? c->conn_auth_hash : 0;
  // A hash of 0 means that no authentication is configured, and nothing is sent.
  if (hash == 0) return;
  AuthenticateChannelMsg msg(hash);
  SendMsg(sock, msg);
}

void NodeConnPool::MakeChannelIndirect(Socket* sock) {
  SetChannelDirectMsg msg(0);
  SendMsg(sock, msg);
}

void NodeConnPool::SetPeerInfo(Socket* sock, Node const* local_node) {
  PeerInfoMsg msg(local_node->type, local_node->num_id);
  SendMsg(sock, msg);
}

// Puts a stream back for reuse, or closes it if it was marked expired or is too old. With the
// default of 900 s, one connected 901 s ago is closed here, while a stream without a connect time
// does not age. The age is checked on release, so a stream in use is not cut off.
void NodeConnPool::ReleaseStreamSocket(Socket* stream) {
  auto* s = static_cast<PooledSocket*>(stream);
  const uint64_t max_age_ms = FallbackMs(app);
  {
    // `expired` is set by the route expiry under `mutex`.
    MutexLock lock(mutex);
    if (!s->expired && (s->create_time.IsZero() || s->create_time.ElapsedMS() <= max_age_ms)) {
      ++avail_conns;
      s->available = true;
      SignalOne();
      return;
    }
  }
  // Called after the block above has released the mutex, which this method locks itself.
  // avail_conns was not raised, matching a stream still in use.
  InvalidateSpecificStreamSocket(stream);
}

// Ends and deletes the stream, so it must already be out of the pool's lists. Errors of the
// shutdown are swallowed, because the connection is being given up anyway and the delete has to be
// reached.
void NodeConnPool::CloseStream(PooledSocket* s, char const* function) {
  try {
    s->ShutdownAndRecvDisconnect(kShutdownWaitMs);
  } catch (SocketException const&) {
  } catch (std::exception const& e) {
    NIMB_LOG_AS(LogTopic::general, kLogInfo, function,
                "Catch an unknown exception err='{}' peer={}@{}", e.what(),
                NodeTypeToStr(owner.type), s->peer_name);
  }
  NIMB_LOG_AS(LogTopic::general, kLogCtx, function,
              "Disconnected to node. peer={}@{} local_conn_addr={} type={}",
              NodeTypeToStr(owner.type), s->peer_name, s->local_endpoint,
              static_cast<int>(s->sock_type));
  delete s;
}

// Expects a stream in use: estab_conns is lowered but avail_conns is not, so CollectAndClose takes
// idle streams off that count beforehand. The destructor may pass idle ones, as the pool hands out
// nothing more. Null is ignored.
void NodeConnPool::InvalidateSpecificStreamSocket(Socket* stream) {
  if (stream == nullptr) return;
  auto* s = static_cast<PooledSocket*>(stream);
  {
    MutexLock lock(mutex);
    auto it = std::find(streams.begin(), streams.end(), s);
    // A stream this list does not hold is logged and left untouched: neither the counters change
    // nor is it deleted. Special streams are kept elsewhere and must not be passed here.
    if (it == streams.end()) {
      NIMB_LOG(LogTopic::general, kLogErr,
               "Tried to remove a socket not found in the pool. peer={} local_conn_addr={}",
               s->peer_name, s->local_endpoint);
      return;
    }
    --estab_conns;
    streams.erase(it);
    // The freed slot lets a waiting AcquireTcpSocket connect a new stream; it need not wait for
    // the shutdown below.
    SignalOne();
  }
  CloseStream(s, "InvalidateSpecificStreamSocket");
}

void NodeConnPool::InvalidateStreamSocket(Socket* stream) {
  // For a stream that failed in use: the idle ones to the same peer are dropped too, so the next
  // acquire connects afresh. The failed stream is not idle, hence the separate call for it.
  InvalidateAllAvailableStreams(false);
  InvalidateSpecificStreamSocket(stream);
}

// Closes the idle streams that `pick` selects and returns their number. They are made unavailable
// under the mutex, so no other thread can acquire or collect them, and closed after it is
// released. `pick` runs with the mutex held and must not lock it.
template <typename Pick>
uint32_t NodeConnPool::CollectAndClose(Pick pick, char const* function) {
  std::vector<PooledSocket*> picked;
  {
    MutexLock lock(mutex);
    if (avail_conns > 0) {
      NIMB_LOG_AS(LogTopic::general, kLogCtx, function, "Currently available connections: {}",
                  avail_conns);
    }
    for (PooledSocket* s : streams) {
      if (!s->available || !pick(s)) continue;
      s->available = false;
      --avail_conns;
      picked.push_back(s);
    }
  }
  for (PooledSocket* s : picked) InvalidateSpecificStreamSocket(s);
  return static_cast<uint32_t>(picked.size());
}

uint32_t NodeConnPool::InvalidateAllAvailableStreams(bool idle_only) {
  // With idle_only, a stream handed out since the last reset of its flag is spared; otherwise each
  // idle stream goes.
  return CollectAndClose([&](PooledSocket* s) { return !idle_only || !s->recently_used; },
                         "InvalidateAllAvailableStreams");
}

void NodeConnPool::InvalidateConnStreamSocket(Socket* stream) {
  // The addresses are read from the stream here, so this has to come before the next call, which
  // deletes it.
  InvalidateSameAddrSocketStreams(stream->local_ip, stream->peer_ip, stream->sock_type);
  InvalidateSpecificStreamSocket(stream);
}

int NodeConnPool::InvalidateSameAddrSocketStreams(IpAddr local, IpAddr peer, NicAddrType type) {
  CollectAndClose(
      [&](PooledSocket* s) {
        // Streams not used since the last reset do not match, even on the same address pair; they
        // are left to the idle sweep.
        return s->recently_used && s->sock_type == type && SameAddr(s->local_ip, local) &&
               SameAddr(s->peer_ip, peer);
      },
      "InvalidateSameAddrSocketStreams");
  return 0;
}

uint32_t NodeConnPool::InvalidateAllNicsErrStreams(std::set<SimpleNicAddress> const& local_err,
                                                   std::set<SimpleNicAddress> const& peer_err) {
  return CollectAndClose(
      [&](PooledSocket* s) {
        // One failed end is enough. Address and type are looked up together, so an error of an
        // RDMA NIC does not close TCP streams over the same address.
        return s->recently_used &&
               (local_err.count(SimpleNicAddress(s->local_ip, s->sock_type)) != 0 ||
                peer_err.count(SimpleNicAddress(s->peer_ip, s->sock_type)) != 0);
      },
      "InvalidateAllNicsErrStreams");
}

uint32_t NodeConnPool::DisconnAndResetNicsErrStreams(std::set<SimpleNicAddress> const& local_err,
                                                     std::set<SimpleNicAddress> const& peer_err) {
  return InvalidateAllNicsErrStreams(local_err, peer_err);
}

void NodeConnPool::ResetStreamsIdleFlag() {
  // Special streams start a new period too, so that one not handed out
  // during it is closed by the next sweep.
  MutexLock lock(mutex);
  auto reset = [](std::list<PooledSocket*> const& list) {
    for (PooledSocket* s : list) {
      // A stream in use keeps its flag and so survives the first sweep after its return.
      if (s->available) s->recently_used = false;
    }
  };
  reset(streams);
  for (auto const& [cidr, list] : special_streams) reset(list);
}

// A stream is closed after a whole period without use: the sweep after its last use finds the flag
// set, spares it and clears the flag, and the following sweep closes it unless it was handed out
// in between. The reset must therefore come after the closing.
uint32_t NodeConnPool::DisconnAndResetIdleStreams() {
  const uint32_t closed =
      InvalidateAllAvailableStreams(true) + InvalidateAllAvailableSpecialStreams(true);
  ResetStreamsIdleFlag();
  return closed;
}

// Callers may walk the list without the mutex: UpdateNics installs a new list rather than changing
// this one. The NICs' states and marks can still change while it is being read.
std::shared_ptr<std::list<NicAddress>> NodeConnPool::nic_list_ptr() {
  MutexLock lock(mutex);
  return peer_nics;
}

std::list<NicAddress> NodeConnPool::nic_list() {
  std::shared_ptr<std::list<NicAddress>> nics = nic_list_ptr();
  if (nics == nullptr) return {};
  return std::list<NicAddress>(nics->begin(), nics->end());
}

// Takes the list over and leaves the caller's pointer null.
void NodeConnPool::InitLocalNicList(std::shared_ptr<std::list<NicAddress>>& list) {
  MutexLock lock(mutex);
  local_nics = std::move(list);
  list.reset();
}

// Compares with the owner's current normal pool, so it is also true for a pool the owner does not
// hold as conn_pool. Reads that pointer without a lock, which is why a pool leaves the detectors
// before the owner's pointers change.
bool NodeConnPool::IsSyncPool() const { return owner.conn_pool.get() != this; }

// For these node types UpdateNics carries reachability marks over to a new NIC list and reports
// NICs that went down.
bool NodeConnPool::IsEnableMultiChannelNode() const {
  return owner.type == NodeType::mds || owner.type == NodeType::oss || owner.type == NodeType::mgr;
}

std::string NodeConnPool::OwnerNodeToStr() const { return owner.ToStr(); }

bool NodeConnPool::GetFirstPeerName(NicAddrType type, std::string* name, bool* connected) {
  MutexLock lock(mutex);
  for (PooledSocket* s : streams) {
    if (!s->available || s->sock_type != type) continue;
    *name = s->peer_name;
    *connected = !s->create_time.IsZero();
    return true;
  }
  *name = "busy";
  *connected = false;
  return false;
}

unsigned short NodeConnPool::port_tcp() {
  MutexLock lock(mutex);
  return port;
}

uint32_t NodeConnPool::avail_count() {
  MutexLock lock(mutex);
  return avail_conns;
}

uint32_t NodeConnPool::waiting_count() {
  // `waiting` is the one counter guarded by cond_mutex, since a waiter changes it after giving up
  // the pool's mutex.
  MutexLock lock(cond_mutex);
  return waiting;
}

uint32_t NodeConnPool::estab_count() {
  MutexLock lock(mutex);
  return estab_conns;
}

size_t NodeConnPool::stream_count() {
  MutexLock lock(mutex);
  return streams.size();
}

// ---- NIC pairing, reachability, fail-over -------------------------------

std::list<NicAddress*> NodeConnPool::FindGoodLocalNics(NicAddress& peer, bool multi_channel) {
  std::shared_ptr<std::list<NicAddress>> locals;
  {
    MutexLock lock(mutex);
    locals = local_nics;
  }
  std::list<NicAddress*> good;
  // An empty result means that the peer NIC has no usable route. An entry that is null means
  // "connect without binding"; the others point into the shared local list.
  if (locals == nullptr) return good;
  const std::string peer_cidr = Cidr(app, peer.ip);
  for (NicAddress& local : *locals) {
    if (local.state.load() != NIC_STATE_UP || local.type != peer.type) continue;
    if (app != nullptr && app->unbound_tcp_routing) {
      // With unbound routing the CIDRs are not compared: one local TCP NIC that is up is enough to
      // try a TCP peer NIC, unless that one runs over IB. Other peer NICs get no route in this
      // mode.
      if (peer.type == NICADDRTYPE_TCP && peer.protocol.load() != NIC_PROTOCOL_IB) {
        return {nullptr};
      }
      continue;
    }
    if (Cidr(app, local.ip) != peer_cidr) continue;
    // Without multi-channel a single match in the peer's CIDR settles the question, and the stream
    // is not bound to it. Marks are then left to the caller to check.
    if (!multi_channel) return {nullptr};
    if (peer.IsUnreachable(&local)) continue;
    good.push_back(&local);
  }
  return good;
}

// Tests one marked pair with a real connect that is closed at once. True means the mark has been
// dealt with, false that it stays for a later pass. Must be called without the mutex, since it
// connects and its helpers lock.
bool NodeConnPool::CheckPair(NicAddress& peer, NicAddress* local) {
  std::string local_text = "0.0.0.0";
  if (local != nullptr) {
    if (Cidr(app, local->ip) != Cidr(app, peer.ip)) return false;
    // A pair whose local NIC is not up is settled without a probe: FindGoodLocalNics skips such a
    // NIC anyway. If the pair still fails once the NIC is back, the next connect marks it again.
    if (local->state.load() != NIC_STATE_UP) {
      DeleteUnreachable(peer, local);
      return true;
    }
    local_text = local->ip.ToStr();
  } else if (FindGoodLocalNics(peer, false).empty()) {
    NIMB_LOG(LogTopic::general, kLogWarn, "Not find good local nic cidr={}", Cidr(app, peer.ip));
    return false;
  }

  unsigned short to_port;
  std::shared_ptr<std::list<NicAddress>> from;
  {
    // Copies port and list together, so the probe runs without the mutex and acquires are not held
    // up by it.
    MutexLock lock(mutex);
    to_port = port;
    from = local_nics;
  }
  const std::list<NicAddress> from_nics = from != nullptr ? *from : std::list<NicAddress>{};
  const std::string peer_text = SocketTk::EndpointAddrToStr(&peer.ip, to_port);
  std::unique_ptr<PooledSocket> sock;
  try {
    if (peer.type == NICADDRTYPE_TCP) {
      auto tcp = std::make_unique<StandardSocket>(peer.ip.IsIpv6() ? AF_INET6 : AF_INET,
                                                  SOCK_STREAM, 0, from_nics);
      tcp->set_conn_timeout_ms(kProbeConnectMs);
      ApplySocketOptionsPreConnect(tcp.get());
      sock = std::move(tcp);
    } else if (peer.type == NICADDRTYPE_RDMA) {
      auto rdma = RDMASocket::create(from_nics);
      ApplySocketOptionsPreConnect(rdma.get());
      sock = std::move(rdma);
    } else {
      NIMB_LOG(LogTopic::general, kLogWarn, "Not support nic_type={}", peer.TypeToStr());
      return false;
    }
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogDbg,
             "Failed to init socket when detect peer nic. peer={} err={}", peer_text, e.what());
    return false;
  }
  try {
    BindToLocalNic(sock.get(), local);
    sock->Connect(peer.ip, to_port);
    // A failure here counts as a failed probe too, so the mark is removed only after connect and
    // shutdown have both gone through.
    sock->ShutdownAndRecvDisconnect(kShutdownWaitMs);
  } catch (SocketException const& e) {
    NIMB_LOG(LogTopic::general, kLogDbg,
             "Failed to connnect to node with {} when detect peer nic. peer={} local={} err={}",
             peer.TypeToStr(), peer_text, local_text, e.what());
    return false;
  }
  DeleteUnreachable(peer, local);
  NIMB_LOG(LogTopic::general, kLogInfo, "{}: {} -> {} is recovered", peer.TypeToStr(), local_text,
           peer_text);
  return true;
}

void NodeConnPool::DeleteUnreachable(NicAddress& peer, NicAddress* local) {
  MutexLock lock(mutex);
  if (peer_nics == nullptr) return;
  // The current list only decides whether the address still belongs to this pool; the mark is
  // taken off the NIC object passed in. Nothing happens when the NIC is gone from the list.
  for (NicAddress const& nic : *peer_nics) {
    if (nic.type != peer.type || !SameAddr(nic.ip, peer.ip)) continue;
    peer.RemoveUnreachable(local);
    return;
  }
}

// Probes over RDMA from each local RDMA NIC that is up, and one success is enough for "up". No
// local list, no such NIC or only failed connects give "down". The state is returned, not stored.
NicState NodeConnPool::DetectPeerNicStatus(NicAddress const& peer) {
  unsigned short to_port;
  std::shared_ptr<std::list<NicAddress>> from;
  {
    MutexLock lock(mutex);
    to_port = port;
    from = local_nics;
  }
  if (from == nullptr) return NIC_STATE_DOWN;
  const std::string peer_text = SocketTk::EndpointAddrToStr(&peer.ip, to_port);
  for (NicAddress& local : *from) {
    if (local.state.load() != NIC_STATE_UP || local.type != NICADDRTYPE_RDMA) continue;
    std::unique_ptr<RDMASocket> sock;
    try {
      sock = RDMASocket::create(*from);
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogDbg,
               "Failed to init socket when detect peer nic. peer={}, err={}", peer_text, e.what());
      continue;
    }
    try {
      ApplySocketOptionsPreConnect(sock.get());
      unsigned int ipv4;
      std::memcpy(&ipv4, local.ip.addr, 4);
      sock->BindToIp(ipv4, 0);
      sock->Connect(peer.ip, to_port);
      sock->ShutdownAndRecvDisconnect(kShutdownWaitMs);
      return NIC_STATE_UP;
    } catch (SocketException const& e) {
      NIMB_LOG(LogTopic::general, kLogDbg,
               "Failed to connnect to node with rdma when detect peer nic. peer={}, err={}",
               peer_text, e.what());
    }
  }
  return NIC_STATE_DOWN;
}

void NodeConnPool::UpdateNicsStatus(NicAddress& nic, NicState state) {
  MutexLock lock(mutex);
  if (peer_nics == nullptr) return;
  for (NicAddress& mine : *peer_nics) {
    if (mine.type == nic.type && SameAddr(mine.ip, nic.ip)) {
      mine.state.store(state);
      return;
    }
  }
}

// Finds the routes worth keeping, then marks the streams on others. Peer NICs are walked in order
// of preference up to the first with a stable local NIC. With reachable peers A and B and a local
// NIC unchanged for 6000 ms, A alone is kept and streams to B expire; had it changed 2000 ms ago,
// both would be kept.
uint32_t NodeConnPool::ExpireLowPriorityStreams() {
  std::shared_ptr<std::list<NicAddress>> nics = nic_list_ptr();
  std::shared_ptr<std::list<NicAddress>> locals;
  {
    MutexLock lock(mutex);
    locals = local_nics;
  }
  Candidates candidates;
  if (nics != nullptr && locals != nullptr) {
    for (NicAddress& nic : *nics) {
      if (!NicPassesFilters(nic, kLogCtx, "ExpireLowPriorityStreams")) continue;
      const std::string peer_cidr = Cidr(app, nic.ip);
      std::unordered_set<NicAddress*> set;
      bool stable = false;
      for (NicAddress& local : *locals) {
        if (local.state.load() != NIC_STATE_UP || local.type != nic.type) continue;
        if (nic.IsUnreachable(&local) || Cidr(app, local.ip) != peer_cidr) continue;
        set.insert(&local);
        if (MsSince(local.StateTime()) >= kStableMs) {
          // Local NICs after the first stable one are not added, so streams bound to them expire
          // as well. Unstable ones found earlier stay in the set.
          stable = true;
          break;
        }
      }
      if (stable || !set.empty()) candidates.emplace_back(&nic, std::move(set));
      if (stable) break;
    }
  }
  return ExpireLowPriorityStreams(candidates);
}

// Marks streams in use and idle ones alike without closing them; ReleaseStreamSocket closes a
// marked stream when it comes back. With no candidates, every stream bound to a local NIC is
// marked. The result also counts streams marked before.
uint32_t NodeConnPool::ExpireLowPriorityStreams(Candidates& candidates) {
  MutexLock lock(mutex);
  if (avail_conns > 0) {
    NIMB_LOG(LogTopic::general, kLogCtx, "Currently available connections: {}", avail_conns);
  }
  uint32_t marked = 0;
  for (PooledSocket* s : streams) {
    if (s->local_nic == nullptr) continue;
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](auto const& c) {
      return c.first->type == s->peer_nic.type && SameAddr(c.first->ip, s->peer_nic.ip);
    });
    if (it != candidates.end() && it->second.count(s->local_nic) != 0) {
      // Lifts an earlier mark when the stream's route is among the good ones again before the
      // stream was closed.
      s->expired = false;
      continue;
    }
    NIMB_LOG(LogTopic::general, kLogCtx, "SetExpiredForce {} {}=>{}", s->local_nic->TypeToStr(),
             s->local_nic->ip.ToStr(), s->peer_nic.ip.ToStr());
    s->expired = true;
    ++marked;
  }
  return marked;
}

// ---- per-CIDR special streams ------------------------------------------

PooledSocket* NodeConnPool::AcquireSpecialSocket(std::string cidr) {
  // Special streams stand outside the limit: they touch neither estab_conns nor avail_conns, so
  // this method does not wait. A failed connect gives null, unlike the exception of
  // AcquireTcpSocket.
  Node const* local_node = app != nullptr ? app->local_node() : nullptr;
  std::shared_ptr<std::list<NicAddress>> nics;
  std::shared_ptr<std::list<NicAddress>> from;
  unsigned short to_port;
  {
    MutexLock lock(mutex);
    auto entry = special_streams.find(cidr);
    if (entry != special_streams.end()) {
      for (PooledSocket* s : entry->second) {
        if (!s->available) continue;
        s->available = false;
        s->recently_used = true;
        NIMB_LOG(LogTopic::general, kLogCtx,
                 "Get pool sock local={} peer={} cidr={} create_time={}(s)", s->local_endpoint,
                 s->peer_name, cidr, AgeSecs(s));
        return s;
      }
    }
    nics = peer_nics;
    from = local_nics;
    to_port = port;
  }
  const std::list<NicAddress> from_nics = from != nullptr ? *from : std::list<NicAddress>{};
  PooledSocket* s = ConnectByNics(nics, to_port, local_node, from_nics, &cidr);
  if (s == nullptr) return nullptr;
  // The mutex was free during the connect, so two threads may each have made a stream for one
  // CIDR; both are kept in its list.
  MutexLock lock(mutex);
  special_streams[cidr].push_back(s);
  error_state.set_conn_success(SocketTk::IpaddrToStr(&s->peer_ip), s->sock_type);
  NIMB_LOG(LogTopic::general, kLogCtx, "Get new sock local={} peer={} cidr={}", s->local_endpoint,
           s->peer_name, cidr);
  return s;
}

void NodeConnPool::ReleaseSpecialStreamSocket(std::string cidr, Socket* stream) {
  auto* s = static_cast<PooledSocket*>(stream);
  const uint64_t max_age_ms = FallbackMs(app);
  // The same age and expiry rule as for normal streams, with the test turned round: this is the
  // case for closing.
  if (s->expired || (!s->create_time.IsZero() && s->create_time.ElapsedMS() > max_age_ms)) {
    InvalidateSpecificSpecialStreamSocket(cidr, stream);
    return;
  }
  MutexLock lock(mutex);
  // No signal is needed, as nobody waits for special streams.
  s->available = true;
}

// `cidr` must be the text the stream was acquired with, because the search covers that list alone.
// A stream not found there is logged and not deleted.
void NodeConnPool::InvalidateSpecificSpecialStreamSocket(std::string cidr, Socket* stream) {
  auto* s = static_cast<PooledSocket*>(stream);
  {
    MutexLock lock(mutex);
    auto entry = special_streams.find(cidr);
    auto it = entry != special_streams.end()
                  ? std::find(entry->second.begin(), entry->second.end(), s)
                  : std::list<PooledSocket*>::iterator{};
    // The missing entry is tested first: `it` is then a default iterator that must not be compared
    // with a list's end.
    if (entry == special_streams.end() || it == entry->second.end()) {
      NIMB_LOG(LogTopic::general, kLogErr,
               "Tried to remove a socket not found in the pool. peer={}", s->peer_name);
      return;
    }
    entry->second.erase(it);
  }
  CloseStream(s, "InvalidateSpecificSpecialStreamSocket");
}

void NodeConnPool::InvalidateSpecialStreamSocket(std::string cidr, Socket* stream) {
  // Handles the idle streams of all CIDRs, not just the one given; the failed stream is in use and
  // needs its own call.
  InvalidateAllAvailableSpecialStreams(false);
  InvalidateSpecificSpecialStreamSocket(std::move(cidr), stream);
}

// Follows CollectAndClose: mark under the mutex, close after it. The CIDR is stored with each
// stream because closing looks the stream up by it.
uint32_t NodeConnPool::InvalidateAllAvailableSpecialStreams(bool idle_only) {
  std::vector<std::pair<std::string, PooledSocket*>> picked;
  {
    MutexLock lock(mutex);
    for (auto& [cidr, list] : special_streams) {
      for (PooledSocket* s : list) {
        if (!s->available || (idle_only && s->recently_used)) continue;
        s->available = false;
        picked.emplace_back(cidr, s);
      }
    }
  }
  for (auto& [cidr, s] : picked) InvalidateSpecificSpecialStreamSocket(cidr, s);
  return static_cast<uint32_t>(picked.size());
}

// ---- NIC update and report -----------------------------------------------

void NodeConnPool::UpdateNics(unsigned short new_port, std::list<NicAddress>& nics,
                              std::set<NicAddress*>& down) {
  bool port_changed = false;
  size_t marks_taken = 0;
  {
    MutexLock lock(mutex);
    if (new_port != 0 && new_port != port) {
      port = new_port;
      port_changed = true;
    }
    // A new list is built and swapped in, so threads still walking the old one through their
    // shared pointer are not disturbed.
    auto fresh = std::make_shared<std::list<NicAddress>>(nics.begin(), nics.end());
    if (IsEnableMultiChannelNode() && peer_nics != nullptr) {
      for (NicAddress& nic : *fresh) {
        auto current = std::find_if(peer_nics->begin(), peer_nics->end(), [&](NicAddress& c) {
          return c.type == nic.type && SameAddr(c.ip, nic.ip);
        });
        if (current == peer_nics->end()) continue;
        if (nic.state.load() == NIC_STATE_UP) {
          // A NIC that is up in the new list inherits the marks of its old entry; otherwise a
          // registration would make known broken pairs look usable again.
          marks_taken += nic.CopyUnreachableOf(*current);
        } else if (current->state.load() == NIC_STATE_UP) {
          // Reports the change from up to down once: a NIC that was down before, or is new to the
          // list, is not added. The pointer leads into `fresh`, which lives on as peer_nics.
          down.insert(&nic);
        }
      }
    }
    peer_nics = std::move(fresh);
  }
  // Carried-over marks are probed again by the NIC detector.
  NicDetectorV2* detector = app != nullptr ? app->GetNicDetector() : nullptr;
  if (detector != nullptr && marks_taken > 0) JoinNicDetector(detector);
  // Idle streams were connected to the old port. They are closed after the mutex is released,
  // since both calls lock it.
  if (port_changed) {
    InvalidateAllAvailableStreams(false);
    InvalidateAllAvailableSpecialStreams(false);
  }
}

std::string NodeConnPool::SocketConn(bool detail, bool ages) {
  MutexLock lock(mutex);
  std::string out = fmt::format("max_conn={} estab_conns={} avail_conns={}\n", max_conn,
                                estab_conns, avail_conns);
  if (!detail) return out;
  struct Route {
    unsigned count = 0;
    unsigned avail = 0;
    std::string ages;
  };
  std::map<std::string, Route> routes;
  for (PooledSocket* s : streams) {
    // Streams with the same local address and peer name share one line: three of them with one
    // idle end in "3 1", followed by their ages if asked for. The mutex is held throughout, so
    // these lines agree with the totals above.
    Route& r = routes[fmt::format("{} to {}", SocketTk::IpaddrToStr(&s->local_ip), s->peer_name)];
    ++r.count;
    if (s->available) ++r.avail;
    if (ages) r.ages += fmt::format("{} ", AgeSecs(s));
  }
  for (auto const& [key, r] : routes) {
    out += fmt::format("{} {} {} {}\n", key, r.count, r.avail, r.ages);
  }
  return out;
}
