/*
 * Tests the plug-in loader and the sockets it creates. The slot test pins the virtual table layout
 * that separately built plug-in objects rely on. The loader tests use their own instances, on a
 * missing path, a library without the table and a working test plug-in, while the later tests go
 * through the process-wide instance. Tests that need a built plug-in are compiled only when its
 * directory is defined; otherwise one skipped test stands in.
 */
#include "net/rdma_socket.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/named_exception.h"
#include "net/net_test_util.h"
#include "net/rdma_lib.h"
#include "testing/log_capture.h"
#include "testing/vtable_slot.h"

namespace {

using ::testing::HasSubstr;

// The slot numbers are the contract with the plug-in's socket objects.
TEST(SocketSlotTest, VirtualOperationsKeepTheirSlots) {
  // Under the Itanium C++ ABI a virtual destructor takes two entries, 0 and 1, so GetFD comes at
  // 2. The jump from 20 to 24 covers the three PluginSlot functions. Adding or reordering a
  // virtual function in the base classes shifts the later rows.
  struct Case {
    long slot;
    long expected;
  } cases[] = {
      {VtableSlot(&Pollable::GetFD), 2},
      {VtableSlot(static_cast<void (Socket::*)(const char*, unsigned short)>(&Socket::Connect)), 3},
      {VtableSlot(static_cast<void (Socket::*)(const sockaddr*, socklen_t)>(&Socket::Connect)), 4},
      {VtableSlot(&Socket::BindToAddr), 5},
      {VtableSlot(&Socket::Listen), 6},
      {VtableSlot(&Socket::Accept), 7},
      {VtableSlot(&Socket::Shutdown), 8},
      {VtableSlot(&Socket::ShutdownAndRecvDisconnect), 9},
      {VtableSlot(&Socket::first_used), 10},
      {VtableSlot(&Socket::set_conn_timeout_ms), 11},
      {VtableSlot(&Socket::read), 12},
      {VtableSlot(&Socket::write), 13},
      {VtableSlot(&Socket::readv), 14},
      {VtableSlot(&Socket::writev), 15},
      {VtableSlot(&Socket::Send), 16},
      {VtableSlot(
           static_cast<ssize_t (Socket::*)(const void*, size_t, int, const sockaddr*, socklen_t)>(
               &Socket::Sendto)),
       17},
      {VtableSlot(&Socket::Recv), 18},
      {VtableSlot(&Socket::RecvT), 19},
      {VtableSlot(&RDMASocket::BindToIp), 20},
      {VtableSlot(&RDMASocket::SetBuffers), 24},
      {VtableSlot(&RDMASocket::SetTos), 25},
      {VtableSlot(&RDMASocket::GetHcaContext), 26},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
}

// Returns the text of the std::logic_error that fn throws, or a fixed text when it returns
// normally, so one comparison checks both the throw and its message. Other exception types pass
// through and fail the test.
template <typename Fn>
std::string LogicErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (std::logic_error const& e) {
    return e.what();
  }
  return "no std::logic_error";
}

TEST(RdmaLibTest, AbsentLibrary) {
  RdmaLib lib("/nonexistent/libnimb-rdma.so");
  EXPECT_FALSE(lib.loaded());
  EXPECT_THAT(lib.load_error(), HasSubstr("No such file or directory"));

  LogCapture log(3);
  // Asked twice because the error is logged on each call, not just the first: two calls, two
  // lines.
  EXPECT_FALSE(lib.IsAvailable());
  EXPECT_FALSE(lib.IsAvailable());
  EXPECT_EQ(log.LinesWith("rdma_lib load err=" + lib.load_error()).size(), 2u);

  EXPECT_FALSE(lib.DevicesExist());
  EXPECT_NO_THROW(lib.ForkInitOnce());
  EXPECT_EQ(LogicErrorOf([&] { lib.Create({}); }),
            "rdma_socket_create called with no rdma support");
  EXPECT_EQ(lib.QueryHcaState(nullptr), NIC_STATE_DOWN);
  // Any non-null address serves as the context, since the call throws before using it.
  int context = 0;
  EXPECT_EQ(LogicErrorOf([&] { lib.QueryHcaState(&context); }),
            "query_hca_state called with no rdma support");
  EXPECT_EQ(lib.QueryHcaLinkLayer(nullptr), NIC_PROTOCOL_IB);
}

#ifdef NIMB_TEST_RDMA_DIR

const std::string kPlugin = std::string(NIMB_TEST_RDMA_DIR) + "/libnimb-rdma.so";
const std::string kNoTable = std::string(NIMB_TEST_RDMA_DIR) + "/libnimb-rdma-no-table.so";

// Here dlopen succeeds and dlsym fails, so the constructor has to close the library again itself.
TEST(RdmaLibTest, LibraryWithoutTheTableIsLikeAMissingOne) {
  RdmaLib lib(kNoTable.c_str());
  EXPECT_FALSE(lib.loaded());
  EXPECT_THAT(lib.load_error(), HasSubstr("undefined symbol: rdma_socket_impl"));
  LogCapture log(3);
  EXPECT_FALSE(lib.IsAvailable());
  EXPECT_EQ(log.LinesWith("rdma_lib load err=").size(), 1u);
  EXPECT_FALSE(lib.DevicesExist());
  EXPECT_EQ(LogicErrorOf([&] { lib.Create({}); }),
            "rdma_socket_create called with no rdma support");
  // Nothing of the library stays loaded.
  EXPECT_EQ(dlopen(kNoTable.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(RdmaLibTest, PluginEntries) {
  RdmaLib lib(kPlugin.c_str());
  ASSERT_TRUE(lib.loaded()) << lib.load_error();
  EXPECT_TRUE(lib.load_error().empty());
  LogCapture log(3);
  EXPECT_TRUE(lib.IsAvailable());
  EXPECT_TRUE(log.LinesWith("rdma_lib load err=").empty());
  EXPECT_TRUE(lib.DevicesExist());

  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the counter read here is
  // the one that lib's own call changes. The handle adds a reference, which the dlclose below
  // drops.
  void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto forkCalls = reinterpret_cast<int (*)()>(dlsym(handle, "nimb_test_rdma_fork_init_calls"));
  ASSERT_NE(forkCalls, nullptr);
  // Compared as a difference, so earlier calls in the process do not matter.
  int before = forkCalls();
  lib.ForkInitOnce();
  EXPECT_EQ(forkCalls(), before + 1);
  dlclose(handle);

  // The name serves as a marker: finding it in the socket shows that the NIC list passed through
  // the plug-in's create function.
  NicAddress nic;
  nic.SetName("eth7");
  std::unique_ptr<RDMASocket> sock = lib.Create({nic});
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->sock_type, NICADDRTYPE_RDMA);
  ASSERT_EQ(sock->local_nics.size(), 1u);
  EXPECT_STREQ(sock->local_nics.front().name, "eth7");
  EXPECT_TRUE(sock->first_used());

  sock->Bind(7000);  // RDMA sockets are not bound to a port
  // Still null after Bind, so the state query answers down without asking the plug-in.
  EXPECT_EQ(sock->GetHcaContext(), nullptr);
  EXPECT_EQ(lib.QueryHcaState(sock->GetHcaContext()), NIC_STATE_DOWN);

  in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to an address is what gives the socket its context; from here the queries reach the
  // plug-in's own functions.
  sock->BindToIp(lo.s_addr, 0);
  void* hca = sock->GetHcaContext();
  ASSERT_NE(hca, nullptr);
  EXPECT_EQ(lib.QueryHcaState(hca), NIC_STATE_UP);
  EXPECT_EQ(lib.QueryHcaLinkLayer(hca), NIC_PROTOCOL_ROCE);

  std::unique_ptr<RDMASocket> other = lib.Create({});
  in_addr foreign;
  // The address lies in a block reserved for documentation, so no local interface is expected to
  // have it and the bind must fail.
  inet_pton(AF_INET, "192.0.2.200", &foreign);
  EXPECT_THROW(other->BindToIp(foreign.s_addr, 0), SocketException);
}

TEST(RdmaSocketTest, ProcessLoadsThePluginAtStartUp) {
  // net_tests finds the test plug-in on its run path.
  EXPECT_TRUE(RDMASocket::IsRDMAAvailable()) << RdmaLib::Process().load_error();
  EXPECT_TRUE(RDMASocket::RDMADevicesExist());
  EXPECT_EQ(RDMASocket::QueryHcaState(nullptr), NIC_STATE_DOWN);
  EXPECT_EQ(RDMASocket::QueryHcaLinkLayer(nullptr), NIC_PROTOCOL_IB);
}

TEST(RdmaSocketTest, StreamThroughThePluginSocketTable) {
  net_test::Listener listener;
  std::unique_ptr<RDMASocket> sock = RDMASocket::create({});
  sock->SetBuffers(80, 16384);
  sock->SetTos(0);
  sock->Connect(net_test::Loopback4(), listener.port);
  EXPECT_EQ(sock->peer_name, "127.0.0.1:" + std::to_string(listener.port));
  auto server = listener.Accept();

  // Using the base reference shows that code knowing only Socket can drive a plug-in object.
  Socket& base = *sock;
  EXPECT_EQ(base.Send("rdma?", 5, 0), 5);
  // Six zeroed bytes keep the five received ones terminated for the string comparison.
  char buf[6] = {};
  EXPECT_EQ(server->RecvExactT(buf, 5, 0, 5000), 5u);
  EXPECT_STREQ(buf, "rdma?");
  server->Send("yes", 3, 0);
  EXPECT_EQ(base.RecvExactT(buf, 3, 0, 5000), 3u);
  // Only three bytes are compared, because the buffer now holds "yesa?", with the tail of the
  // first message.
  EXPECT_EQ(std::string(buf, 3), "yes");
  // Both messages are consumed, so a time-out of 0 has nothing to return and throws.
  EXPECT_THROW(base.RecvT(buf, 1, 0, 0), SocketTimeoutException);
}

#else

// Bears the name of the real test, so a build without the plug-in reports it as skipped.
TEST(RdmaLibTest, PluginEntries) {
  GTEST_SKIP() << "the test RDMA plug-in is not part of this build";
}

#endif

}  // namespace
