// RDMASocket: an RDMA stream. Its objects and their code come from the RDMA
// plug-in library "libnimb-rdma.so", which is loaded once at start-up; when it
// is missing, RDMA is unavailable and everything else works. The plug-in's
// socket objects answer slots 0 to 19 of the Socket table and the further
// slots declared here, in this order. The static operations wrap the
// plug-in's entry table.
#pragma once

#include <list>
#include <memory>

#include "net/nic_address.h"
#include "net/pooled_socket.h"

class RDMASocket;

// The data symbol "rdma_socket_impl" of the plug-in: five entry points, in order.
struct RdmaSocketImpl {
  bool (*rdma_devices_exist)();
  void (*rdma_fork_init_once)();
  RDMASocket* (*rdma_socket_create)(const std::list<NicAddress>& localNics);
  bool (*query_hca_state)(void* hcaContext);
  bool (*query_hca_link_layer)(void* hcaContext);
};

class RDMASocket : public PooledSocket {
 public:
  ~RDMASocket() override = default;

  using Socket::Connect;
  // RDMA sockets are not bound to a port: does nothing.
  void BindToAddr(unsigned short port) override;

  // slot 20: bind to an IPv4 address (network byte order) and port.
  virtual void BindToIp(unsigned int ipv4, unsigned short port) = 0;
  // slots 21 to 23 are the plug-in's own; the system never calls them.
  virtual void PluginSlot21() {}
  virtual void PluginSlot22() {}
  virtual void PluginSlot23() {}
  // slot 24
  virtual void SetBuffers(unsigned int count, unsigned int size) = 0;
  // slot 25
  virtual void SetTos(unsigned char tos) = 0;
  // slot 26: the HCA context behind a bound socket, for QueryHcaState/QueryHcaLinkLayer.
  virtual void* GetHcaContext() = 0;

  // True when the plug-in is loaded; otherwise logs the load error (INFO) and returns false.
  static bool IsRDMAAvailable();
  static bool RDMADevicesExist();
  static void RDMAForkInitOnce();
  // A new plug-in socket; throws std::logic_error without the plug-in.
  static std::unique_ptr<RDMASocket> create(const std::list<NicAddress>& localNics);
  // Null context: down. Throws std::logic_error without the plug-in.
  static NicState QueryHcaState(void* hcaContext);
  // NIC_PROTOCOL_ROCE or NIC_PROTOCOL_IB; a null context gives IB.
  static int32_t QueryHcaLinkLayer(void* hcaContext);

 protected:
  RDMASocket() { sock_type = NICADDRTYPE_RDMA; }
};
