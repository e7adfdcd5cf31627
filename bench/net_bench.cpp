// Request/response round trip on loopback: GetNodeInfoMsg answered by
// GetNodeInfoRespMsg through the executor's SendReq to the wire-protocol test
// peer, against a raw ping-pong of the same byte counts over plain blocking
// sockets in the same run (one thread answering each request with a blocking
// recv and send), which is the physical limit here. Both report the median
// round trip of their iterations (median_us); the goal is SendReq within
// 1.15x of the raw ping-pong. BM_RawPingPongEpoll reads the reply the way
// the transport does (a wait in epoll_wait, the header, then the rest), which
// shows what those system calls take by themselves; BM_RawPingPongEpollPeek
// adds the executor's look for bytes left after the reply.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/pthread.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "net/local_node.h"
#include "net/msg_lib_executor.h"
#include "net/nic_address.h"
#include "net/node.h"
#include "net/reply.h"
#include "net/socket_tk.h"
#include "testing/test_app.h"
#include "testing/wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The application the executor and the pools reach through the thread's
// application key: default settings, the tool's factory, one local TCP NIC
// (127.0.0.1) and a client local node.
struct BenchApp {
  BenchApp() : local("bench-ctl", 0, 0, 0) {
    std::string word = "net_bench";
    char* argv[] = {word.data()};
    config = std::make_unique<Config>(1, argv);
    app.config = config.get();
    app.msg_factory = &factory;
    local.type = NodeType::client;
    app.local = &local;
    auto nics = std::make_shared<std::list<NicAddress>>(1);
    SocketTk::IpstrToAddr("127.0.0.1", &nics->front().ip);
    app.local_nics = nics;
    app.MakeCurrent();
  }

  std::unique_ptr<Config> config;
  NetMessageFactory factory;
  LocalNode local;
  TestApp app;
};

void ReportMedian(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  auto mid = samples_us.begin() + static_cast<long>(samples_us.size() / 2);
  std::nth_element(samples_us.begin(), mid, samples_us.end());
  state.counters["median_us"] = *mid;
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_SendReqNodeInfo(benchmark::State& state) {
  BenchApp env;
  WirePeer peer;
  peer.set_node_num_id(17);
  std::list<NicAddress> nics(1);
  SocketTk::IpstrToAddr("127.0.0.1", &nics.front().ip);
  Node node("bench-peer", 17, 0, peer.port(), nics, nullptr);
  node.type = NodeType::mds;
  const RpcTimeoutCfg timeout{10000, false, true};
  GetNodeInfoMsg req0;

  std::vector<double> samples;
  samples.reserve(1 << 20);
  bool warm = false;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    GetNodeInfoMsg req;
    Reply reply;
    const bool ok = MsgLib::SendReq(node, req, GetNodeInfoRespMsg::kType, reply, timeout);
    const bool right = ok && static_cast<GetNodeInfoRespMsg*>(reply.msg())->nodeNumID == 17;
    if (!right) {
      state.SkipWithError("SendReq failed");
      break;
    }
    // The first exchange opens the stream; the rest reuse it.
    if (warm) samples.push_back(MicrosSince(start));
    warm = true;
  }
  ReportMedian(state, samples);
  state.counters["request_bytes"] =
      static_cast<double>(MsgLib::executor_->CreateMsgBuf(req0).size());
  state.counters["reply_bytes"] = static_cast<double>(peer.DefaultReply(6007).size());
}
BENCHMARK(BM_SendReqNodeInfo)->UseRealTime()->MinTime(2.0);

// Sends or receives exactly `len` bytes; false when the stream failed.
bool SendAll(int fd, char const* p, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The same bytes from a raw blocking client to the test peer: the part of
// the SendReq figure that the peer's own service loop takes.
void BM_RawClientToWirePeer(benchmark::State& state) {
  BenchApp env;
  WirePeer peer;
  GetNodeInfoMsg req;
  const std::vector<char> out = MsgLib::executor_->CreateMsgBuf(req);
  std::vector<char> in(peer.DefaultReply(6007).size());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(peer.port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    state.SkipWithError("cannot connect");
    close(fd);
    return;
  }
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!SendAll(fd, out.data(), out.size()) || !RecvAll(fd, in.data(), in.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
    samples.push_back(MicrosSince(start));
  }
  ReportMedian(state, samples);
  close(fd);
}
BENCHMARK(BM_RawClientToWirePeer)->UseRealTime()->MinTime(2.0);

// The client's way of reading the reply: one blocking receive of the whole
// reply, or the transport's pattern (a wait in epoll_wait, the 40-byte
// header, then the rest without waiting), alone or followed by the
// executor's look for bytes left on the stream (poll with no wait).
enum class ReplyRead { kBlocking, kEpollHeaderBody, kEpollHeaderBodyPeek };

bool RecvReplyEpoll(int ep, int fd, char* p, size_t len) {
  epoll_event ev{};
  if (epoll_wait(ep, &ev, 1, 10000) != 1) return false;
  constexpr size_t kHeader = 40;
  if (!RecvAll(fd, p, kHeader)) return false;
  size_t got = kHeader;
  while (got < len) {
    const ssize_t n = recv(fd, p + got, len - got, MSG_DONTWAIT);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void RawPingPong(benchmark::State& state, ReplyRead how) {
  // The byte counts of the exchange above: a 40-byte request, the peer's
  // node-info reply.
  BenchApp env;
  WirePeer sizes;
  GetNodeInfoMsg req;
  const size_t request_len = MsgLib::executor_->CreateMsgBuf(req).size();
  const size_t reply_len = sizes.DefaultReply(6007).size();
  sizes.Stop();

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof(sa);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0) {
    state.SkipWithError("cannot listen");
    close(listener);
    return;
  }
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> in(request_len), out(reply_len, 'r');
    while (RecvAll(fd, in.data(), in.size()) && SendAll(fd, out.data(), out.size())) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    state.SkipWithError("cannot connect");
  } else {
    std::vector<char> out(request_len, 'q'), in(reply_len);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      const bool ok = SendAll(fd, out.data(), out.size()) &&
                      (how == ReplyRead::kBlocking ? RecvAll(fd, in.data(), in.size())
                                                   : RecvReplyEpoll(ep, fd, in.data(), in.size()));
      if (ok && how == ReplyRead::kEpollHeaderBodyPeek) {
        pollfd look{fd, POLLIN, 0};
        benchmark::DoNotOptimize(poll(&look, 1, 0));
      }
      if (!ok) {
        state.SkipWithError("ping-pong failed");
        break;
      }
      samples.push_back(MicrosSince(start));
    }
    ReportMedian(state, samples);
    state.counters["request_bytes"] = static_cast<double>(request_len);
    state.counters["reply_bytes"] = static_cast<double>(reply_len);
    close(ep);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  shutdown(listener, SHUT_RDWR);  // ends an accept that found no client
  server.join();
  close(listener);
}

void BM_RawPingPong(benchmark::State& state) { RawPingPong(state, ReplyRead::kBlocking); }
BENCHMARK(BM_RawPingPong)->UseRealTime()->MinTime(2.0);

// The raw ping-pong with the transport's way of reading the reply: how much
// of the SendReq figure the wait-then-read system calls take by themselves.
void BM_RawPingPongEpoll(benchmark::State& state) {
  RawPingPong(state, ReplyRead::kEpollHeaderBody);
}
BENCHMARK(BM_RawPingPongEpoll)->UseRealTime()->MinTime(2.0);

// The same with the look after each reply: the difference to
// BM_RawPingPongEpoll is what the look costs the SendReq figure.
void BM_RawPingPongEpollPeek(benchmark::State& state) {
  RawPingPong(state, ReplyRead::kEpollHeaderBodyPeek);
}
BENCHMARK(BM_RawPingPongEpollPeek)->UseRealTime()->MinTime(2.0);

}  // namespace
