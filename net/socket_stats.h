// SocketStats: the byte counters that sockets add their transfers to. One
// record, Socket::fake_stats_, is shared by every socket; nothing reads it.
#pragma once

#include <atomic>
#include <cstdint>

struct SocketStats {
  std::atomic<uint64_t> counters[7] = {};

  static constexpr int kBytesSent = 4;
  static constexpr int kBytesReceived = 5;

  void AddSent(uint64_t n) { counters[kBytesSent].fetch_add(n, std::memory_order_relaxed); }
  void AddReceived(uint64_t n) { counters[kBytesReceived].fetch_add(n, std::memory_order_relaxed); }
};
