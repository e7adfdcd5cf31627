/*
 * Runs path sockets against the real kernel, mostly with socket files in a temporary directory.
 * The tests compare exact exception texts, pass messages between one listener and two clients, and
 * check that GPU-direct calls are refused. Where a call must throw, ADD_FAILURE follows it
 * directly, so a missing exception fails the test.
 */
#include "net/named_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config_test_util.h"
#include "foundation/named_exception.h"

namespace {

using config_test::TempDir;

// Gives an empty string when the file cannot be opened, so comparing with non-empty content also
// proves that the file still exists.
std::string ReadFile(std::string const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Construction touches nothing on disk: the path does not exist here, and the names and address
// are already set.
TEST(NamedSocketTest, ConstructionNamesThePeerAfterThePath) {
  TempDir dir;
  const std::string p = dir.Path("s");
  NamedSocket s(p, {});
  EXPECT_EQ(s.peer_name, "localhost:" + p);
  EXPECT_EQ(s.sock_type, NICADDRTYPE_NAMEDSOCK);
  EXPECT_EQ(s.domain(), AF_UNIX);
  EXPECT_EQ(s.peer_ip.type, IPV4);
  EXPECT_EQ(s.peer_ip.ToStr(), "255.255.255.255");
  EXPECT_EQ(s.socket_path(), p);
}

TEST(NamedSocketTest, ConnectFailuresNameThePathAndTheSystemError) {
  TempDir dir;
  const std::string not_a_socket = dir.Write("plain", "data");
  // The first two errors come from the kernel: no such file, and a plain file with no listener
  // behind it. The third comes from the length check, as the directory plus 107 characters exceeds
  // the limit of 107.
  struct Case {
    std::string path;
    int err;
  } const cases[] = {
      {dir.Path("nobody-listens"), ENOENT},
      {not_a_socket, ECONNREFUSED},
      {dir.Path(std::string(NamedSocket::kMaxPathLen, 'x')), ENAMETOOLONG},
  };
  for (auto const& c : cases) {
    NamedSocket s(c.path, {});
    try {
      // The host name is never resolved; if it were, the message would not name the path.
      s.Connect("ignored.example", 1);
      ADD_FAILURE() << c.path << " connected";
    } catch (SocketConnectException const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unable to connect to: " + c.path + ". SysErr: " + std::strerror(c.err));
    }
  }
}

TEST(NamedSocketTest, BindingToAnExistingPathFailsAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string p = dir.Write("taken", "keep me");
  NamedSocket s(p, {});
  try {
    // Goes through the general Bind with a port, yet the message must name the path, which shows
    // that the call ended in BindToPath.
    s.Bind(4321);
    ADD_FAILURE() << "bound";
  } catch (SocketException const& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to bind to named socket: " + p + ". SysErr: " + std::strerror(EADDRINUSE));
  }
  EXPECT_EQ(ReadFile(p), "keep me");

  const std::string too_long = dir.Path(std::string(NamedSocket::kMaxPathLen, 'y'));
  NamedSocket t(too_long, {});
  try {
    t.BindToPath();
    ADD_FAILURE() << "bound";
  } catch (SocketException const& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to bind to named socket: " + too_long +
                                         ". SysErr: " + std::strerror(ENAMETOOLONG));
  }
}

// Both clients connect before the first Accept and wait in the listener's queue. Accept takes them
// in order of arrival, so the loop must visit by_host before by_addr for the two ends to match.
TEST(NamedSocketTest, AnyConnectReachesThePathAndTheAcceptedPeerIsNamedAfterIt) {
  TempDir dir;
  const std::string p = dir.Path("listen");
  auto listener = std::make_unique<NamedSocket>(p, std::list<NicAddress>{});
  listener->Bind(9999);  // the port plays no part
  EXPECT_EQ(listener->peer_name, "Listen(named socket: " + p + ")");
  listener->Listen();

  NamedSocket by_host(p, {});
  by_host.Connect("no-such-host.invalid", 80);
  // An all-zero address of another family: passing it to the kernel would not reach the listener.
  sockaddr_in sa{};
  NamedSocket by_addr(p, {});
  by_addr.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));

  for (NamedSocket* client : {&by_host, &by_addr}) {
    std::unique_ptr<Socket> accepted(listener->Accept(nullptr, nullptr));
    // The cast proves that Accept made a NamedSocket and not a plain StandardSocket.
    auto* named = dynamic_cast<NamedSocket*>(accepted.get());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->peer_name, "localhost:" + p);
    EXPECT_EQ(named->sock_type, NICADDRTYPE_NAMEDSOCK);
    EXPECT_EQ(named->peer_ip.ToStr(), "255.255.255.255");
    EXPECT_EQ(named->socket_path(), p);

    // Sending and receiving are the standard socket's.
    client->Send("ping", 4, 0);
    char buf[4];
    EXPECT_EQ(named->RecvExactT(buf, 4, 0, 5000), 4u);
    EXPECT_EQ(std::string(buf, 4), "ping");
    named->Send("pong", 4, 0);
    EXPECT_EQ(client->RecvExactT(buf, 4, 0, 5000), 4u);
    EXPECT_EQ(std::string(buf, 4), "pong");
  }
  // The socket never removes its path.
  listener.reset();
  EXPECT_TRUE(std::filesystem::is_socket(p));
}

TEST(NamedSocketTest, GpuDirectTransfersAreRefused) {
  // The path need not exist, because the refusal comes without any connection.
  NamedSocket s("/nonexistent/s", {});
  auto expect_refused = [](auto const& op) {
    try {
      op();
      ADD_FAILURE() << "not refused";
    } catch (SocketException const& e) {
      EXPECT_EQ(std::string(e.what()), "Named socket doesn't support gds");
    }
  };
  expect_refused([&] { s.read(nullptr, nullptr, 0, 0, 0, 0); });
  expect_refused([&] { s.write(nullptr, nullptr, 0, 0, 0, 0); });
  expect_refused([&] { s.readv(nullptr, 0, nullptr, nullptr, 0, nullptr, 0); });
  expect_refused([&] { s.writev(nullptr, 0, nullptr, nullptr, 0, nullptr, 0); });
}

}  // namespace
