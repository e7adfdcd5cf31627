// NamedSocket: a unix-domain stream socket addressed by a file-system path.
// It is a StandardSocket whose address operations are path operations: any
// Connect connects to the path, any bind binds to it, and Accept returns a
// new NamedSocket (owned by the caller) for the same path. Sending,
// receiving, time-outs and options are StandardSocket's. Its peer is named
// "localhost:" + path and its peer address is 255.255.255.255.
//
// The socket never removes its path from the file system: binding to a path
// that exists fails, and the owner of a listening socket removes the path.
#pragma once

#include <list>
#include <string>

#include "net/standard_socket.h"

class NamedSocket : public StandardSocket {
 public:
  // The longest path that fits the address (its terminating zero included).
  static constexpr size_t kMaxPathLen = 107;
  // Connect waits this long, whatever the connect time-out setting says.
  static constexpr int kConnectTimeoutMs = 5000;

  NamedSocket(std::string path, const std::list<NicAddress>& localNics);
  ~NamedSocket() override = default;

  // slot 20: binds to the path; the peer name becomes
  // "Listen(named socket: <path>)".
  virtual void BindToPath();
  // slot 21: connects to the path.
  virtual void ConnectToPath();

  // Both connect to the path; the arguments play no part.
  void Connect(const char* host, unsigned short port) override;
  void Connect(const sockaddr* addr, socklen_t len) override;
  // Binds to the path; the port plays no part.
  void BindToAddr(unsigned short port) override;
  Socket* Accept(sockaddr* addr, socklen_t* len) override;
  // The GPU-direct transfers are StandardSocket's, refused with "Named socket
  // doesn't support gds".

  using StandardSocket::Connect;

  const std::string& socket_path() const { return path; }

 protected:
  // Wraps an accepted descriptor of a listener on `listenerPath`.
  NamedSocket(int fd, unsigned short domain, std::string const& listenerPath,
              const std::list<NicAddress>& localNics);

  std::string path;
};
