// Socket: the abstract connection endpoint of the transport (kernel TCP, UDP
// and unix-domain sockets, RDMA connections made by the RDMA plug-in).
// The order of the virtual operations below is also the contract with the
// plug-in's socket objects, which answer the same table: never reorder,
// insert or remove a virtual operation here or in the base classes.
// A socket owns its strings and its copy of the local NIC list; Accept
// returns a new socket that the caller owns.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <list>
#include <string>

#include "net/channel.h"
#include "net/ip_addr.h"
#include "net/nic_address.h"
#include "net/socket_stats.h"

class Socket : public Channel {
 public:
  Socket() = default;
  Socket(Socket const&) = delete;
  Socket& operator=(Socket const&) = delete;
  ~Socket() override = default;  // slots 0, 1

  // slot 2: GetFD (from Pollable)
  virtual void Connect(const char* host, unsigned short port) = 0;  // slot 3
  virtual void Connect(const sockaddr* addr, socklen_t len) = 0;    // slot 4
  virtual void BindToAddr(unsigned short port) = 0;                 // slot 5
  virtual void Listen() = 0;                                        // slot 6
  virtual Socket* Accept(sockaddr* addr, socklen_t* len) = 0;       // slot 7
  virtual void Shutdown() = 0;                                      // slot 8
  virtual void ShutdownAndRecvDisconnect(int timeoutMS) = 0;        // slot 9
  virtual bool first_used() = 0;                                    // slot 10
  virtual void set_conn_timeout_ms(int /*ms*/) {}                   // slot 11
  // slots 12 to 15: GPU-direct transfers, performed only by RDMA sockets.
  virtual void read(const void* a, const void* b, unsigned long c, unsigned int d, unsigned long e,
                    unsigned int f) = 0;
  virtual void write(const void* a, const void* b, unsigned long c, unsigned int d, unsigned long e,
                     unsigned int f) = 0;
  virtual void readv(const char* a, unsigned int b, const unsigned long* c, const unsigned long* d,
                     unsigned int e, const unsigned long* f, unsigned long g) = 0;
  virtual void writev(const char* a, unsigned int b, const unsigned long* c, const unsigned long* d,
                      unsigned int e, const unsigned long* f, unsigned long g) = 0;
  virtual ssize_t Send(const void* buf, size_t len, int flags) = 0;  // slot 16
  virtual ssize_t Sendto(const void* buf, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen) = 0;                                 // slot 17
  virtual ssize_t Recv(void* buf, size_t len, int flags) = 0;                  // slot 18
  virtual ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMS) = 0;  // slot 19

  // BindToAddr(port).
  void Bind(unsigned short port) { BindToAddr(port); }
  // Connects to an IpAddr; a link-local IPv6 peer gets the scope of the
  // first IPv6 entry of local_nics (0 when there is none).
  void Connect(const IpAddr& ip, unsigned short port);
  // Resolves `host` (first result only), names the peer after the canonical
  // name (or the host text) and the port, then connects.
  void Connect(const char* host, unsigned short port, int family, int socktype);
  // Receives exactly `len` bytes; each wait is bounded by timeoutMS, with no
  // overall deadline. Returns len.
  size_t RecvExactT(void* buf, size_t len, int flags, int timeoutMS);

  static SocketStats fake_stats_;

  // Socket state, in declaration order (see the header comment).
  SocketStats* stats = &fake_stats_;
  NicAddrType sock_type = NICADDRTYPE_TCP;
  IpAddr peer_ip;
  std::string peer_name;
  // Copy of the local NIC list given at construction.
  std::list<NicAddress> local_nics;
  // CIDR name of the local NIC a datagram socket was bound to (datagram server only).
  std::string cidr_name;
  // Local address and its text of a pooled stream, set by the pool.
  IpAddr local_ip;
  std::string local_endpoint;
  // The peer NIC a pooled stream goes to, and the local NIC it was bound to (not owned).
  NicAddress peer_nic;
  NicAddress* local_nic = nullptr;
};
