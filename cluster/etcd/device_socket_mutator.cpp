/*
 * Builds the gRPC mutator that binds sockets to a named device; the library holds only the base
 * pointer and comes back through the table for binding and release.
 */
#include "cluster/etcd/device_socket_mutator.h"

#include <sys/socket.h>

namespace etcd {

namespace {

const grpc_socket_mutator_vtable kDeviceMutatorTable = {
    nullptr,
    MyMutateCompare,
    MyMutateDestroy,
    MyMutateFd2,
};

}  // namespace

grpc_socket_mutator* NewDeviceSocketMutator(const std::string& device) {
  auto* mutator = new DeviceSocketMutator{};
  mutator->device = device;
  grpc_socket_mutator_init(&mutator->base, &kDeviceMutatorTable);
  return &mutator->base;
}

bool MyMutateFd2(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator) {
  // The cast back works only while `base` sits at the start of DeviceSocketMutator;
  // MyMutateDestroy relies on the same layout.
  const auto* self = reinterpret_cast<const DeviceSocketMutator*>(mutator);
  return setsockopt(info->fd, SOL_SOCKET, SO_BINDTODEVICE, self->device.c_str(),
                    static_cast<socklen_t>(self->device.size())) == 0;
}

int MyMutateCompare(grpc_socket_mutator* /*a*/, grpc_socket_mutator* /*b*/) { return 0; }

void MyMutateDestroy(grpc_socket_mutator* mutator) {
  delete reinterpret_cast<DeviceSocketMutator*>(mutator);
}

}  // namespace etcd
