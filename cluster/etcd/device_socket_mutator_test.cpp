/*
 * Exercises the mutator mostly through its operation table, as gRPC would: the result of a bind is
 * compared with the device the kernel reports for the socket, and mutators for different devices
 * must compare equal.
 */
#include "cluster/etcd/device_socket_mutator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace etcd {
namespace {

// The device a socket is bound to, "" when none.
std::string BoundDevice(int fd) {
  char name[64] = {};
  socklen_t len = sizeof(name);
  // The "?" keeps a failed query apart from an unbound socket, which gives an empty name.
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

TEST(DeviceSocketMutatorTest, BindsTheSocketToItsDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to a device needs root";
  struct Case {
    const char* device;
    bool ok;
    const char* bound;
  };
  // A refused bind must also leave the socket unbound, hence the empty name in the second row.
  const Case cases[] = {
      {"lo", true, "lo"},
      {"nimb-no-such0", false, ""},
  };
  for (const Case& c : cases) {
    grpc_socket_mutator* mutator = NewDeviceSocketMutator(c.device);
    ASSERT_EQ(mutator->vtable->mutate_fd, nullptr);
    ASSERT_EQ(mutator->vtable->mutate_fd_2, &MyMutateFd2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    grpc_mutate_socket_info info{fd, GRPC_FD_CLIENT_CONNECTION_USAGE};
    EXPECT_EQ(mutator->vtable->mutate_fd_2(&info, mutator), c.ok) << c.device;
    EXPECT_EQ(BoundDevice(fd), c.bound) << c.device;
    close(fd);
    mutator->vtable->destroy(mutator);
  }
}

TEST(DeviceSocketMutatorTest, AnyTwoMutatorsCompareEqual) {
  grpc_socket_mutator* a = NewDeviceSocketMutator("lo");
  grpc_socket_mutator* b = NewDeviceSocketMutator("eth9");
  EXPECT_EQ(a->vtable->compare(a, b), 0);
  EXPECT_EQ(MyMutateCompare(b, a), 0);
  MyMutateDestroy(a);
  MyMutateDestroy(b);
  // Deleting a null pointer has no effect, so this call must simply return.
  MyMutateDestroy(nullptr);
}

}  // namespace
}  // namespace etcd
