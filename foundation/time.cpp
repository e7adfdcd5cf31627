/*
 * Takes monotonic stamps and measures elapsed time as the difference between a stored stamp and a
 * fresh reading. Both classes share the subtraction in Between and differ in the clock they pass
 * to ClockNow. A stamp is meaningful only against its own clock, so TimeFine overrides every
 * method that reads one.
 */
#include "foundation/time.h"

namespace {

// (to - from) in units of 1/per_sec seconds, computed in unsigned arithmetic
// so that no stamp can overflow a signed value.
uint32_t Between(timespec const& from, timespec const& to, uint64_t per_sec) {
  uint64_t const secs = static_cast<uint64_t>(to.tv_sec) - static_cast<uint64_t>(from.tv_sec);
  // From 10.9 s to 12.1 s this is -800000000; in milliseconds 2000 - 800 gives 1200, the unsigned
  // wrap cancelling out.
  int64_t const nsecs = static_cast<int64_t>(to.tv_nsec - from.tv_nsec);
  int64_t const ns_per_unit = static_cast<int64_t>(1000000000 / per_sec);
  return static_cast<uint32_t>(secs * per_sec + static_cast<uint64_t>(nsecs / ns_per_unit));
}

}  // namespace

Time::Time() : stamp_(ClockNow(CLOCK_MONOTONIC_COARSE)) {}

Time::Time(ZeroTag) : stamp_{0, 0} {}

void Time::SetToNow() { stamp_ = ClockNow(CLOCK_MONOTONIC_COARSE); }

uint32_t Time::ElapsedMS() const { return MSBetween(stamp_, ClockNow(CLOCK_MONOTONIC_COARSE)); }

uint32_t Time::ElapsedMicro() const {
  return MicroBetween(stamp_, ClockNow(CLOCK_MONOTONIC_COARSE));
}

void Time::MoveBackMS(long ms) {
  long ns = stamp_.tv_nsec - (ms % 1000) * 1000000;
  stamp_.tv_sec -= ms / 1000;
  // Borrow a second: 5.2 s moved back 1500 ms passes through 4 s and -300000000 ns to 3.7 s.
  if (ns < 0) {
    ns += 1000000000;
    stamp_.tv_sec -= 1;
  }
  stamp_.tv_nsec = ns;
}

std::string Time::Print(unsigned int us) {
  if (us < 1000) return std::to_string(us) + "us";
  if (us < 1000000) return std::to_string(us / 1000) + "ms";
  return std::to_string(us / 1000000) + "." + std::to_string(us / 100000 % 10) + "s";
}

timespec Time::ClockNow(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts;
}

uint32_t Time::MSBetween(timespec const& from, timespec const& to) {
  return Between(from, to, 1000);
}

uint32_t Time::MicroBetween(timespec const& from, timespec const& to) {
  return Between(from, to, 1000000);
}

// The zero base avoids a coarse reading that would be overwritten at once.
TimeFine::TimeFine() : Time(kZero) { stamp_ = ClockNow(CLOCK_MONOTONIC); }

TimeFine::TimeFine(ZeroTag) : Time(kZero) {}

void TimeFine::SetToNow() { stamp_ = ClockNow(CLOCK_MONOTONIC); }

uint32_t TimeFine::ElapsedMS() const { return MSBetween(stamp_, ClockNow(CLOCK_MONOTONIC)); }

uint32_t TimeFine::ElapsedMicro() const { return MicroBetween(stamp_, ClockNow(CLOCK_MONOTONIC)); }
