/*
 * Keeps the highest-numbered CPU of the creator's set apart by taking it out of the creator's own
 * mask, then steers chosen threads and the busy ones onto it. The creator's original set is kept
 * for the whole lifetime, because Restore() and the destructor both hand it back.
 */
#include "testing/starved_cpu.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void Pin(pthread_t thread, cpu_set_t const& set, char const* what) {
  const int err = pthread_setaffinity_np(thread, sizeof(set), &set);
  // pthread calls return the error number instead of setting errno.
  if (err != 0) throw std::runtime_error(std::string(what) + ": " + strerror(err));
}

cpu_set_t Only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

}  // namespace

StarvedCpu::StarvedCpu() : creator_(pthread_self()) {
  const int err = pthread_getaffinity_np(creator_, sizeof(creator_set_), &creator_set_);
  if (err != 0) throw std::runtime_error(std::string("pthread_getaffinity_np: ") + strerror(err));
  if (CPU_COUNT(&creator_set_) < 2) throw std::runtime_error("fewer than two CPUs to use");
  // Walks down from the top and stops at the first hit: for the set {0,1,2,3}, cpu_ becomes 3 and
  // the creator keeps {0,1,2}.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpu_ < 0; --cpu) {
    if (CPU_ISSET(cpu, &creator_set_)) cpu_ = cpu;
  }
  cpu_set_t rest = creator_set_;
  CPU_CLR(cpu_, &rest);
  Pin(creator_, rest, "keeping off the starved CPU");
}

StarvedCpu::~StarvedCpu() {
  Release();
  pthread_setaffinity_np(creator_, sizeof(creator_set_), &creator_set_);
}

bool StarvedCpu::Starve(pthread_t thread) {
  const cpu_set_t only = Only(cpu_);
  const sched_param param{};
  // The priority is changed only once the move has succeeded.
  return pthread_setaffinity_np(thread, sizeof(only), &only) == 0 &&
         pthread_setschedparam(thread, SCHED_IDLE, &param) == 0;
}

void StarvedCpu::Restore(pthread_t thread) {
  const sched_param param{};
  pthread_setschedparam(thread, SCHED_OTHER, &param);
  pthread_setaffinity_np(thread, sizeof(creator_set_), &creator_set_);
}

void StarvedCpu::Hog() {
  if (!hogs_.empty()) return;
  hogging_.store(true);
  try {
    for (int i = 0; i < 2; ++i) {
      hogs_.emplace_back([this] {
        while (hogging_.load(std::memory_order_relaxed)) {
        }
      });
      // A new thread inherits its starter's mask, which may leave this CPU out, so each one is
      // pinned explicitly.
      Pin(hogs_.back().native_handle(), Only(cpu_), "pinning a busy thread");
    }
  } catch (...) {
    // Joins the threads already started; destroying a joinable std::thread would end the process.
    Release();
    throw;
  }
}

void StarvedCpu::Release() {
  hogging_.store(false);
  for (std::thread& hog : hogs_) hog.join();
  hogs_.clear();
}
