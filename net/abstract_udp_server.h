// AbstractUDPServer: the datagram endpoint of a cluster process. A module
// thread that owns the UDP sockets of one port (one per local TCP NIC with
// "enable_multi_channel", else one IPv6 wildcard socket), waits for datagrams
// on all of them with one epoll instance, turns each into a message through
// the application's factory and hands the valid ones to the subclass's
// HandleRequest on its own thread. The type is read from the header first:
// only the payloads of the types the subclass handles are decoded. The
// same sockets carry the process's outgoing datagrams: any thread may send,
// plain or acknowledged, to addresses and to nodes.
//
// The server owns its sockets and their buffers; the net filter and the
// acknowledgement store are borrowed from the application. Lock order: the
// send mutex before the socket-index mutex.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/acknowledgment_store.h"
#include "foundation/log_rate_limit.h"
#include "foundation/malloc_buf.h"
#include "foundation/mutex.h"
#include "foundation/pthread.h"
#include "foundation/thread_annotations.h"
#include "net/ip_addr.h"
#include "net/nic_address.h"
#include "net/poll_list.h"

class AbstractNodeMap;
class AcknowledgeableMsg;
class NetFilter;
class NetMessage;
class Node;
class StandardSocket;

// One datagram socket of a server with its two page-aligned buffers, all
// owned: deleting it closes the socket and frees the buffers.
struct UdpSocket {
  static constexpr size_t kBufLen = 65536;

  UdpSocket();
  ~UdpSocket();
  UdpSocket(UdpSocket const&) = delete;
  UdpSocket& operator=(UdpSocket const&) = delete;

  std::unique_ptr<StandardSocket> sock;
  MallocBuf send_buf;
  MallocBuf recv_buf;
};

class AbstractUDPServer : public PThread {
 public:
  // The peer-version gate of the sends to nodes, provided by the layer that
  // knows the node versions and installed at start-up. Without it every
  // message may go to every node unchanged.
  struct VersionGate {
    // Whether `msg` may be sent to a node of that version.
    bool (*node_support)(NetMessage* msg, std::string const& version) = nullptr;
    // Adjusts `msg` for a node of that version before it is encoded.
    void (*msg_pre_process)(NetMessage* msg, std::string const& version) = nullptr;
  };
  static VersionGate version_gate_;

  static constexpr uint32_t kDefaultRecvTimeoutMs = 4000;
  static constexpr int kMaxEvents = 512;
  static constexpr int kDefaultSendDelayMs = 750;
  // The lines of at most this many dropped datagrams (empty or invalid ones
  // and ones of a type the server does not handle) per window; the next
  // line after a window tells how many were held back.
  static constexpr uint32_t kInvalidMsgLogLines = 10;
  static constexpr std::chrono::seconds kInvalidMsgLogWindow{10};

  // Builds the server and binds all its sockets; throws ModuleInitException
  // when no socket can be created or `localIp` has no scope id. Port 0 asks
  // the system for a port; with `portShift` the first free port of
  // port .. port + portShiftMax is bound. `port` is in host byte order.
  AbstractUDPServer(const std::string& threadName, NetFilter* netFilter,
                    const std::list<NicAddress>& nics, AcknowledgmentStore* ackStore, uint16_t port,
                    bool portShift, uint16_t portShiftMax, std::string localIp);
  ~AbstractUDPServer() override;

  void Run() override;
  void ListenLoop();
  // Whether the server handles messages of `type`. The receive step asks
  // before it decodes anything but the header: the payload of a type the
  // server does not handle is never decoded. A server that does not say
  // takes every type.
  virtual bool HandlesType(uint16_t type) const;
  // Called on the server's thread for each valid datagram of a type it
  // handles; `msg` is borrowed.
  virtual void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) = 0;
  // Called on the server's thread for a datagram whose header is valid but
  // whose type the server does not handle, when the rate limit of the lines
  // about dropped datagrams lets its line through; nothing here.
  virtual void RejectType(sockaddr* from, uint16_t type);

  // Wakes a receive in progress with a Dump datagram to the server's own port.
  void SendDummyToSelf();
  // One datagram through a socket chosen for `addr` (`port` in host order);
  // a failed send advances the socket choice before the exception is passed on.
  ssize_t Sendto(const void* buf, size_t len, int flags, IpAddr addr, uint16_t port);
  UdpSocket* GetUdpSock(std::string cidr);
  void UdpSockIdxInc(std::string cidr);
  // The counter part of the next acknowledged send's ids. It comes from the
  // acknowledgement store, which every server of the process shares, so that
  // no two sends of the process get the same ids; a server without a store
  // counts on its own.
  uint32_t IncAckCounter();
  int32_t GetScopeIdByIP(std::string ip);
  static IpAddr StrToIPAddr(std::string ip, IpAddrType type);
  UdpSocket* InitSock(uint16_t port, bool portShift, uint16_t portShiftMax, std::string ip,
                      IpAddrType type);
  // False when a buffer cannot be allocated (the socket is then unusable).
  static bool InitBuffers(UdpSocket* sock);
  void HandleEpollEvents(UdpSocket* sock, int op);
  bool IsDGramFromSelf(sockaddr* from);
  void DeleteAllConns();

  // Sends to nodes (any thread).
  void SendBufToNode(Node& node, const char* buf, size_t len);
  void SendMsgToNode(Node& node, NetMessage* msg);
  void SendToNodes(const std::vector<std::shared_ptr<Node>>& nodes, NetMessage* msg, int retries,
                   int delayMs);
  void SendToNodes(AbstractNodeMap* nodes, NetMessage* msg, int retries, int delayMs);
  bool SendToNodesWithAck(const std::vector<std::shared_ptr<Node>>& nodes, AcknowledgeableMsg* msg,
                          bool logFailures, int waitMs, int attempts);
  bool SendToNodesWithAck(AbstractNodeMap* nodes, AcknowledgeableMsg* msg, bool logFailures,
                          int waitMs, int attempts);
  bool SendToNodeWithAck(const std::shared_ptr<Node>& node, AcknowledgeableMsg* msg,
                         bool logFailures, int waitMs, int attempts);

  // Whether the sender address `from` is one of the addresses of `nics`
  // (an IPv4-mapped IPv6 sender counts as its IPv4 address).
  static bool IsFromNics(sockaddr const* from, std::list<NicAddress> const& nics);
  // Reports a received Ack to the store, but only when it comes from the node
  // its id was sent to (or nobody awaits it); otherwise WARN and false.
  bool ReportAckFromPeer(std::string const& ack_id, sockaddr const* from);

  // Accessors.
  uint16_t port_host_order() const;
  size_t socket_count() const { return udp_sockets.size(); }
  std::vector<UdpSocket*> const& sockets() const { return udp_sockets; }
  uint32_t sock_index();
  IpAddr const& self_address() const { return self_addr; }
  // The sockets currently armed in epoll, by descriptor; changed only by
  // the server's own thread once it runs.
  PollList const& polled_sockets() const { return poll_list; }
  int32_t local_scope() const { return local_scope_id; }
  uint32_t recv_timeout() const { return recv_timeout_ms; }
  void set_recv_timeout(uint32_t ms) { recv_timeout_ms = ms; }
  void set_cidr_select(bool on) { cidr_select = on; }

 protected:
  void HandleNewData(UdpSocket* sock);
  // The WARN line of a dropped datagram, rate-limited.
  void LogInvalidMsg(sockaddr* from, socklen_t from_len, NetMessage const* msg, ssize_t n);
  // Whether the lines that the datagram being handled causes (its being
  // empty, its refusal, its rejection, a failed processing, a dropped ack)
  // are written. The rate
  // limit decides once per datagram, at its first line; when it lets the
  // datagram through, it first logs how many it held back. Server thread only.
  bool AllowDatagramLine();
  // Closes a socket and frees it; its slot keeps a null.
  void ReleaseSock(UdpSocket* sock);
  // The socket at sock_idx, or the next open one; null when none is open.
  // Caller holds sock_idx_mutex.
  UdpSocket* CurrentSockUnlocked() NIMB_REQUIRES(sock_idx_mutex);
  void AdvanceSockIdxUnlocked() NIMB_REQUIRES(sock_idx_mutex);

  NetFilter* net_filter;
  AcknowledgmentStore* ack_store;
  std::list<NicAddress> nic_list;
  std::vector<UdpSocket*> udp_sockets;
  uint32_t sock_idx NIMB_GUARDED_BY(sock_idx_mutex) = 0;
  uint16_t port = 0;  // network byte order
  IpAddr self_addr;
  // Lock order: send_mutex before sock_idx_mutex.
  Mutex sock_idx_mutex;
  Mutex send_mutex NIMB_ACQUIRED_BEFORE(sock_idx_mutex);
  std::map<std::string, std::pair<int32_t, int32_t>> cidr_socks NIMB_GUARDED_BY(sock_idx_mutex);
  bool cidr_select = false;
  uint32_t recv_timeout_ms = kDefaultRecvTimeoutMs;
  std::string local_ip;
  int32_t local_scope_id = -1;
  PollList poll_list;
  int epoll_fd = -1;
  std::atomic<uint32_t> ack_counter{0};
  // Used only by the server's own thread.
  LogRateLimit invalid_msg_log{kInvalidMsgLogLines, kInvalidMsgLogWindow};
  // The limit's answer for the datagram being handled; unset until its
  // first line.
  std::optional<bool> datagram_lines;
};
