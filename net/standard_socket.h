// StandardSocket: a kernel socket (TCP, UDP, or one end of a socket pair)
// with a private epoll set, so that a receive with a time-out waits on this
// socket alone. Every failure is thrown as a socket exception whose message
// names the peer. The socket owns both descriptors and closes them when it
// is destroyed (without shutting the connection down first).
#pragma once

#include <netinet/in.h>

#include <functional>
#include <list>
#include <string>

#include "net/pooled_socket.h"

class StandardSocket : public PooledSocket {
 public:
  // A new kernel socket; the connect time-out comes from "timeout_sock_conn_ms"
  // when the calling thread has an application object, else 5000 ms.
  StandardSocket(int domain, int type, int protocol, const std::list<NicAddress>& localNics);
  // Takes over an existing descriptor (an accepted connection or one end of a
  // socket pair). When construction throws, closing `fd` is the caller's duty.
  StandardSocket(int fd, unsigned short domain, IpAddr peerIP, std::string peerName,
                 const std::list<NicAddress>& localNics);
  ~StandardSocket() override;

  // Two connected sockets, named "Localhost:PeerFD#<fd>", peer address the loopback address.
  static void CreateSocketPair(int domain, int type, int protocol,
                               const std::list<NicAddress>& localNics, StandardSocket** outA,
                               StandardSocket** outB);

  int GetFD() const override { return sock_fd; }
  void Connect(const char* host, unsigned short port) override;
  void Connect(const sockaddr* addr, socklen_t len) override;
  void BindToAddr(unsigned short port) override;
  void Listen() override;
  Socket* Accept(sockaddr* addr, socklen_t* len) override;
  void Shutdown() override;
  // Shuts the sending side down, then reads and discards until the peer
  // closes: waits end `timeoutMS` after the shutdown (negative: no limit)
  // and at most kDrainMaxBytes are read; either bound throws
  // SocketTimeoutException.
  void ShutdownAndRecvDisconnect(int timeoutMS) override;
  static constexpr size_t kDrainMaxBytes = 65536;
  void set_conn_timeout_ms(int ms) override { conn_timeout_ms = ms; }
  // GPU-direct transfers are not offered: each throws SocketException with
  // the refusal text ("tcp doesn't support gds" unless a subclass set its
  // own); write and writev are read and readv.
  void read(const void* a, const void* b, unsigned long c, unsigned int d, unsigned long e,
            unsigned int f) override;
  void write(const void* a, const void* b, unsigned long c, unsigned int d, unsigned long e,
             unsigned int f) override;
  void readv(const char* a, unsigned int b, const unsigned long* c, const unsigned long* d,
             unsigned int e, const unsigned long* f, unsigned long g) override;
  void writev(const char* a, unsigned int b, const unsigned long* c, const unsigned long* d,
              unsigned int e, const unsigned long* f, unsigned long g) override;
  ssize_t Send(const void* buf, size_t len, int flags) override;
  ssize_t Sendto(const void* buf, size_t len, int flags, const sockaddr* to,
                 socklen_t tolen) override;
  ssize_t Recv(void* buf, size_t len, int flags) override;
  ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMS) override;

  using Socket::Bind;
  using Socket::Connect;
  // Binds to one local address.
  void Bind(IpAddr& ip, unsigned short port);
  // Binds to the first free port of basePort .. basePort + portShift.
  void Bind(IpAddr& ip, unsigned short basePort, unsigned short portShift);
  // One datagram to an IpAddr; a link-local IPv6 peer without a scope id
  // tries the scopes of local_nics in turn and returns -1 when there is none.
  ssize_t Sendto(const void* buf, size_t len, int flags, IpAddr ip, unsigned short port,
                 int scopeId);
  ssize_t Broadcast(const void* buf, size_t len, int flags, in_addr* addr, unsigned short port);
  // Asked before the line about an empty datagram; false keeps it out of
  // the log (a datagram server passes the gate of the lines one received
  // datagram causes).
  using LineGate = std::function<bool()>;
  // Datagram receives; an empty datagram returns 0 and is logged at INFO.
  ssize_t Recvfrom(void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen,
                   LineGate const* gate = nullptr);
  ssize_t RecvfromT(void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen,
                    int timeoutMS, LineGate const* gate = nullptr);

  // Waits for readable data (or the peer's end of stream) on the socket
  // itself: true when readable, false after timeoutMS; throws on errors and
  // SocketInterruptedPollException when a signal interrupts the wait.
  bool WaitForIncomingData(int timeoutMS);

  // Socket options; each refusal throws SocketException with the option's prefix.
  void SetSendTimeo(unsigned int seconds);
  void SetRecvTimeo(unsigned int seconds);
  void SetSoKeepAlive(bool on);
  void SetSoBroadcast(bool on);
  void SetSoReuseAddr(bool on);
  int GetSoRcvBuf();
  // Raises SO_RCVBUF to at least `size` (asks for size / 2, the kernel doubles it).
  void SetSoRcvBuf(int size);
  void SetTcpNoDelay(bool on);
  void SetTcpCork(bool on);
  // Binds to the interface(s) holding the IPv4 address `ipText`.
  void SetSoBindToDevice(const char* ipText);

  unsigned short domain() const { return sock_domain; }
  bool is_datagram() const { return is_dgram; }
  int conn_timeout() const { return conn_timeout_ms; }
  int epoll_descriptor() const { return epoll_fd; }

 protected:
  // The text of the GPU-direct refusal; `text` must outlive the socket.
  void set_gds_refusal(char const* text) { gds_refusal_ = text; }

  int sock_fd = -1;
  unsigned short sock_domain = 0;
  bool is_dgram = false;
  int epoll_fd = -1;
  int conn_timeout_ms = 5000;

 private:
  char const* gds_refusal_ = "tcp doesn't support gds";
  // Set when the last stream receive filled all it asked for and nothing has
  // been sent since; RecvT then first reads without waiting.
  bool read_may_continue_ = false;

  void InitEpoll(bool closeSocketOnFailure);
  // Sets a boolean option passed as int 0 or 1; throws prefix + error text.
  void SetIntOption(int level, int name, int value, const char* prefix);
  // The epoll wait of RecvT/RecvfromT: returns the events, 0 on time-out,
  // -1 with errno set on failure (EINTR is retried with what is left of the
  // time-out).
  int WaitEpoll(int timeoutMS, uint32_t* events);
  // The end of Recv for the result `n` of recv(2): counts the bytes, or
  // throws for an error or, on a stream, an end of stream.
  ssize_t RecvResult(ssize_t n);
};
