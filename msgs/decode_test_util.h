// Helpers of the decode-memory tests: a test application whose settings
// come from command-line style arguments (the decode budget among them),
// made the calling thread's application for a scope; HeapPeak, the largest
// heap in use while a piece of code runs, read from the address sanitizer's
// allocator (Supported() is false in a build without it); a payload writer;
// and the two checks of a hostile payload: refused at a small budget, or
// failed before anything is built. Test-only; included by *_test.cpp files.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/pthread.h"
#include "testing/log_capture.h"
#include "testing/test_app.h"

#if defined(__SANITIZE_ADDRESS__)
#define NIMB_HEAP_PEAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMB_HEAP_PEAK 1
#endif
#endif

#ifdef NIMB_HEAP_PEAK
// The address sanitizer's allocator interface (its header does not come
// with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes();
}
#endif

namespace decode_test {

class ScopedSettings {
 public:
  explicit ScopedSettings(std::vector<std::string> args = {}) {
    std::vector<std::string> words{"tests"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    config_ = std::make_unique<Config>(static_cast<int>(argv.size()), argv.data());
    app_.config = config_.get();
    app_.MakeCurrent();
  }
  ~ScopedSettings() { pthread_setspecific(PThread::appKey, nullptr); }
  ScopedSettings(ScopedSettings const&) = delete;
  ScopedSettings& operator=(ScopedSettings const&) = delete;

  TestApp& app() { return app_; }
  // Sets the decode budget to any value, one below the range that loading
  // accepts included.
  void SetBudget(uint64_t bytes) { config_->conn_max_decode_mem.SetUnlocked(bytes); }

 private:
  std::unique_ptr<Config> config_;
  TestApp app_;
};

class HeapPeak {
 public:
  static bool Supported() {
#ifdef NIMB_HEAP_PEAK
    return true;
#else
    return false;
#endif
  }

  // Bytes by which the heap in use grew at its highest while `fn` ran.
  template <typename Fn>
  static uint64_t Of(Fn&& fn) {
#ifdef NIMB_HEAP_PEAK
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
      return true;
    }();
    (void)installed;
    const uint64_t base = __sanitizer_get_current_allocated_bytes();
    Peak().store(base);
    Active().store(true);
    fn();
    Active().store(false);
    return Peak().load() - base;
#else
    fn();
    return 0;
#endif
  }

 private:
#ifdef NIMB_HEAP_PEAK
  static std::atomic<bool>& Active() {
    static std::atomic<bool> active{false};
    return active;
  }
  static std::atomic<uint64_t>& Peak() {
    static std::atomic<uint64_t> peak{0};
    return peak;
  }
  // The allocator takes the two hooks together; frees need no bookkeeping.
  static void OnFree(const volatile void*) {}
  static void OnMalloc(const volatile void*, size_t) {
    if (!Active().load(std::memory_order_relaxed)) return;
    // The hook runs once the block is counted.
    const uint64_t now = __sanitizer_get_current_allocated_bytes();
    uint64_t seen = Peak().load(std::memory_order_relaxed);
    while (now > seen && !Peak().compare_exchange_weak(seen, now)) {
    }
  }
#endif
};

// A payload written word by word, little-endian.
struct Payload {
  std::vector<char> bytes;
  template <typename T>
  Payload& Put(T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    bytes.insert(bytes.end(), b, b + sizeof v);
    return *this;
  }
  Payload& Zeros(size_t n) {
    bytes.resize(bytes.size() + n, 0);
    return *this;
  }
  // A list of n items of `width` zero bytes each: size, count, items.
  Payload& ZeroItems(uint32_t n, uint32_t width) {
    return Put<uint32_t>(8 + n * width).Put<uint32_t>(n).Zeros(size_t{n} * width);
  }
  Payload& EmptyList() { return ZeroItems(0, 1); }
};

template <typename Msg>
bool DecodeMsg(std::vector<char> const& bytes) {
  Msg m;
  return m.DecodePayload(bytes.data(), bytes.size());
}

// A hostile payload and the decode that must refuse it (true: decoded).
struct HostileCase {
  const char* name;
  Payload payload;
  std::function<bool(std::vector<char> const&)> decode;
};

constexpr uint64_t kSmallBudget = uint64_t{1} << 20;

// Under a budget of 1 MiB the decode fails with the budget's log line, and
// the heap grows by no more than the budget and a quarter.
inline void ExpectStopsAtSmallBudget(HostileCase const& c) {
  SCOPED_TRACE(c.name);
  LogCapture log(5);
  ScopedSettings settings({"--conn_max_decode_mem=1M"});
  bool ok = true;
  const uint64_t peak = HeapPeak::Of([&] { ok = c.decode(c.payload.bytes); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.LinesWith("Refused to decode msg over the memory budget. budget=1048576 ").size(),
            1u);
  if (HeapPeak::Supported()) {
    EXPECT_LE(peak, kSmallBudget + kSmallBudget / 4);
  }
}

// Under the default budget the decode fails, and the heap grows by no more
// than 64 KiB: nothing was built for what the payload announced.
inline void ExpectFailsWithoutBuilding(HostileCase const& c) {
  SCOPED_TRACE(c.name);
  LogCapture log(5);
  bool ok = true;
  const uint64_t peak = HeapPeak::Of([&] { ok = c.decode(c.payload.bytes); });
  EXPECT_FALSE(ok);
  if (HeapPeak::Supported()) {
    EXPECT_LE(peak, uint64_t{64} << 10);
  }
}

// A count that the payload's bytes cannot back fails the decode before any
// memory is charged for it or built: under the default budget the heap grows
// by no more than 64 KiB and nothing is refused; under a budget of
// `allowed` bytes (what the payload's fields before the count are entitled
// to) the decode fails without the budget's refusal, so the count was
// checked before anything was charged for it.
inline void ExpectFailsBeforeCharging(HostileCase const& c, uint64_t allowed = 0) {
  SCOPED_TRACE(c.name);
  {
    LogCapture log(5);
    bool ok = true;
    const uint64_t peak = HeapPeak::Of([&] { ok = c.decode(c.payload.bytes); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.LinesWith("memory budget").empty());
    if (HeapPeak::Supported()) {
      EXPECT_LE(peak, uint64_t{64} << 10);
    }
  }
  LogCapture log(5);
  ScopedSettings settings;
  settings.SetBudget(allowed);
  EXPECT_FALSE(c.decode(c.payload.bytes));
  EXPECT_TRUE(log.LinesWith("memory budget").empty()) << "charged past " << allowed << " bytes";
}

}  // namespace decode_test
