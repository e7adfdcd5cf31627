// Helpers of the datagram tests: a factory that also builds the messages a
// datagram server may meet (an acknowledgeable request, a heartbeat-typed, an
// uncatalogued message and one that counts its payload decodes), a plain UDP
// peer on a loopback address, a condition wait, and a running server that is
// stopped and joined at the end.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgs/msg_factory_test_util.h"
#include "msgs/set_mirror_group_msg.h"
#include "msgs/simple_msg.h"
#include "net/abstract_udp_server.h"
#include "net/msg_lib_executor.h"
#include "net/net_test_util.h"
#include "net/standard_socket.h"

namespace dgram_test {

// Types 1020 and 60001 get a payload-less message with the base Process.
constexpr uint16_t kHeartbeat = 1020;
constexpr uint16_t kUncatalogued = 60001;
// Type 60002 gets a message that counts how often a payload is decoded.
constexpr uint16_t kCounted = 60002;

// Any payload; every decode adds one to `decodes`.
class CountedMsg : public SimpleMsg {
 public:
  explicit CountedMsg(std::atomic<int>* decodes = nullptr)
      : SimpleMsg(kCounted), decodes_(decodes) {}
  bool DecodePayload(char const*, unsigned long) override {
    if (decodes_ != nullptr) ++*decodes_;
    return true;
  }

 private:
  std::atomic<int>* decodes_;
};

class DgramFactory : public TestMsgFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case SetMirrorGroupMsg::kType:
        return new SetMirrorGroupMsg();
      case kHeartbeat:
      case kUncatalogued:
        return new SimpleMsg(type);
      case kCounted:
        return new CountedMsg(&counted_decodes);
      default:
        return TestMsgFactory::ConstructFromMsgType(type);
    }
  }

  // Payload decodes of type kCounted by this factory.
  std::atomic<int> counted_decodes{0};
};

using net_test::WaitFor;

inline std::vector<char> Encode(NetMessage& msg) { return MsgLib::executor_->CreateMsgBuf(msg); }

// A UDP socket bound to one IPv4 loopback address (port 0: any free port).
class UdpPeer {
 public:
  explicit UdpPeer(std::string const& ip = "127.0.0.1", unsigned short want_port = 0)
      : sock(AF_INET, SOCK_DGRAM, 0, {}) {
    IpAddr addr = net_test::Ip(ip.c_str());
    sock.Bind(addr, want_port);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(sock.GetFD(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }

  // An empty `buf` goes out as an empty datagram (the socket's own Sendto
  // sends nothing for 0 bytes).
  void SendTo(std::vector<char> const& buf, unsigned short to_port,
              std::string const& to_ip = "127.0.0.1") {
    if (buf.empty()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(to_port);
      IpAddr ip = net_test::Ip(to_ip.c_str());
      std::memcpy(&to.sin_addr, ip.addr, 4);
      ASSERT_EQ(sendto(sock.GetFD(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
      return;
    }
    sock.Sendto(buf.data(), buf.size(), 0, net_test::Ip(to_ip.c_str()), to_port, -1);
  }

  // One datagram, or none within timeout_ms.
  std::optional<std::vector<char>> Recv(int timeout_ms = 10000) {
    std::vector<char> buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    try {
      const ssize_t n = sock.RecvfromT(buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len, timeout_ms);
      buf.resize(static_cast<size_t>(n));
      return buf;
    } catch (SocketTimeoutException const&) {
      return std::nullopt;
    }
  }

  StandardSocket sock;
  unsigned short port = 0;
};

// Starts `server` and, at the end of the scope, stops it the way the
// application does: SelfTerminate, SendDummyToSelf, join.
class Running {
 public:
  explicit Running(AbstractUDPServer& server) : server_(server) { server_.Start(); }
  ~Running() {
    server_.SelfTerminate();
    server_.SendDummyToSelf();
    server_.Join();
  }
  Running(Running const&) = delete;
  Running& operator=(Running const&) = delete;

 private:
  AbstractUDPServer& server_;
};

}  // namespace dgram_test
