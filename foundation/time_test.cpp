#include "foundation/time.h"

#include <gtest/gtest.h>

namespace {

TEST(Time, PrintTable) {
  struct Case {
    unsigned int us;
    char const* text;
  } const cases[] = {
      {0, "0us"},        {999, "999us"},    {1000, "1ms"},     {999999, "999ms"},
      {1000000, "1.0s"}, {1234567, "1.2s"}, {1999999, "1.9s"}, {4294967295u, "4294.9s"},
  };
  for (auto const& c : cases) EXPECT_EQ(Time::Print(c.us), c.text) << c.us;
}

TEST(Time, ElapsedArithmetic) {
  struct Case {
    timespec from, to;
    uint32_t ms, us;
  } const cases[] = {
      // 1.2 s with a nanosecond borrow: 1200 ms, not 2200.
      {{10, 900000000}, {12, 100000000}, 1200, 1200000},
      {{5, 0}, {5, 999999}, 0, 999},
      {{5, 0}, {5, 1000000}, 1, 1000},
      // A negative nanosecond difference truncates toward zero: 0.999000001 s
      // reads as 1000 ms and 999001 us.
      {{7, 999999}, {8, 0}, 1000, 999001},
      // Taken modulo 2^32.
      {{0, 0}, {4294968, 0}, 4294968000u - 4294967296u, uint32_t(4294968000000ull)},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Time::MSBetween(c.from, c.to), c.ms);
    EXPECT_EQ(Time::MicroBetween(c.from, c.to), c.us);
  }
}

TEST(Time, ZeroStampAndCopies) {
  Time zero(Time::kZero);
  TimeFine fine_zero(Time::kZero);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(fine_zero.IsZero());
  TimeFine fine;
  EXPECT_FALSE(fine.IsZero());
  Time copy = zero;
  EXPECT_TRUE(copy == zero);
  copy.SetToNow();
  EXPECT_FALSE(copy.IsZero());
  EXPECT_FALSE(copy == zero);
  // A zero stamp is far in the past of the precise clock.
  EXPECT_GT(fine_zero.ElapsedMicro(), 0u);
}

TEST(Time, FineClockMeasuresASleep) {
  TimeFine t;
  timespec nap{0, 20 * 1000 * 1000};
  nanosleep(&nap, nullptr);
  // Lower bounds only: a sleep never ends early.
  EXPECT_GE(t.ElapsedMicro(), 20000u);
  EXPECT_GE(t.ElapsedMS(), 20u);
}

}  // namespace
