// The device socket mutator: a gRPC socket mutator that binds every socket
// of a channel to one local network device (SO_BINDTODEVICE), so that etcd
// traffic leaves through the interface whose subnet holds the endpoint.
//
// gRPC takes a mutator through grpc::ChannelArguments::SetSocketMutator but
// installs no header for building one; the declarations below give the
// mutator record and its operation table the layout the library uses. The
// channel arguments own the new mutator and release it through
// MyMutateDestroy when the last channel that uses it is gone.
#pragma once

#include <grpc/support/sync.h>

#include <string>

// How gRPC uses a socket that it hands to a mutator.
enum grpc_fd_usage {
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
  GRPC_FD_CLIENT_CONNECTION_USAGE,
};

struct grpc_mutate_socket_info {
  int fd;
  grpc_fd_usage usage;
};

struct grpc_socket_mutator;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

// Provided by the gRPC core library: sets the table and one reference.
void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);

namespace etcd {

// A mutator carrying the name of the device its sockets are bound to.
struct DeviceSocketMutator {
  grpc_socket_mutator base;  // first: gRPC sees only this part
  std::string device;
};

// A new mutator for `device` with one reference, owned by whoever takes it
// (grpc::ChannelArguments::SetSocketMutator).
grpc_socket_mutator* NewDeviceSocketMutator(const std::string& device);

// Binds the socket to the mutator's device; true when setsockopt succeeds.
bool MyMutateFd2(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
// Every two mutators compare equal.
int MyMutateCompare(grpc_socket_mutator* a, grpc_socket_mutator* b);
// Frees the device name and the mutator; nothing for null.
void MyMutateDestroy(grpc_socket_mutator* mutator);

}  // namespace etcd
