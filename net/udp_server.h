// UDPServer and RegistrationUDPServer: the two datagram servers of a process.
// UDPServer ("DGramLis") is an application's datagram module and accepts
// acknowledgements and wake-up datagrams; RegistrationUDPServer ("regudp")
// runs while a process looks for its master management node and accepts the
// management nodes' heartbeats as well. Everything else (sockets, receive
// loop, datagram checks, sends) is AbstractUDPServer's.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "net/abstract_udp_server.h"

class UDPServer : public AbstractUDPServer {
 public:
  UDPServer(NetFilter* netFilter, const std::list<NicAddress>& nics, AcknowledgmentStore* ackStore,
            uint16_t port, bool portShift, uint16_t portShiftMax, std::string localIp);

  // Ack and Dump.
  bool HandlesType(uint16_t type) const override;
  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override;
  // ERR, naming the sender and the type.
  void RejectType(sockaddr* from, uint16_t type) override;
};

class RegistrationUDPServer : public AbstractUDPServer {
 public:
  // A non-zero `portShift` binds exactly `port`, without address reuse, and
  // reads the bound port back.
  RegistrationUDPServer(NetFilter* netFilter, const std::list<NicAddress>& nics,
                        AcknowledgmentStore* ackStore, uint16_t port, uint16_t portShift);

  // Heartbeat, Ack and Dump.
  bool HandlesType(uint16_t type) const override;
  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override;
  // WARN, naming the sender and the type.
  void RejectType(sockaddr* from, uint16_t type) override;
};
