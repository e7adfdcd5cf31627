// Time and TimeFine: monotonic time stamps that measure elapsed milliseconds
// and microseconds. `Time` reads the cheap coarse clock (resolution of the
// system tick), `TimeFine` the precise one. A stamp is a plain value owned
// by its user; the zero stamp (built from `Time::kZero`) means "not set".
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

class Time {
 public:
  struct ZeroTag {};
  static constexpr ZeroTag kZero{};

  // Takes a stamp from the coarse monotonic clock.
  Time();
  // The zero stamp; no clock is read.
  explicit Time(ZeroTag);
  virtual ~Time() = default;

  Time(Time const&) = default;
  Time& operator=(Time const&) = default;

  virtual void SetToNow();
  // Milliseconds and microseconds since the stamp, modulo 2^32.
  virtual uint32_t ElapsedMS() const;
  virtual uint32_t ElapsedMicro() const;

  bool IsZero() const { return stamp_.tv_sec == 0 && stamp_.tv_nsec == 0; }
  // The monotonic reading the stamp holds.
  timespec stamp() const { return stamp_; }
  // Moves the stamp `ms` milliseconds into the past.
  void MoveBackMS(long ms);
  bool operator==(Time const& o) const {
    return stamp_.tv_sec == o.stamp_.tv_sec && stamp_.tv_nsec == o.stamp_.tv_nsec;
  }

  // A duration in microseconds as a short text: "999us", "999ms", "1.2s"
  // (truncated, never rounded).
  static std::string Print(unsigned int us);

  // The elapsed-time arithmetic of both classes: the nanosecond difference
  // may be negative and its division truncates toward zero; the result is
  // taken modulo 2^32.
  static uint32_t MSBetween(timespec const& from, timespec const& to);
  static uint32_t MicroBetween(timespec const& from, timespec const& to);

  // One reading of `clock`.
  static timespec ClockNow(clockid_t clock);

 protected:
  timespec stamp_;
};

class TimeFine : public Time {
 public:
  // Takes a stamp from the precise monotonic clock.
  TimeFine();
  explicit TimeFine(ZeroTag);

  void SetToNow() override;
  uint32_t ElapsedMS() const override;
  uint32_t ElapsedMicro() const override;
};
