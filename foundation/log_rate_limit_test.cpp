/*
 * Feeds LogRateLimit made-up times and checks each answer along with the reported count, so no
 * test has to sleep.
 */
#include "foundation/log_rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using std::chrono::milliseconds;

// One call of Allow: when (ms after the start), and what it must answer.
struct RateStep {
  int at_ms;
  bool allowed;
  uint64_t held_back;
};

TEST(LogRateLimitTest, LetsTheFirstLinesOfEachWindowThroughAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<RateStep> steps;
  } const cases[] = {
      {"a burst within one window",
       {{0, true, 0}, {1, true, 0}, {2, false, 0}, {3, false, 0}, {999, false, 0}}},
      {"the next window reports what was held back",
       {{0, true, 0},
        {0, true, 0},
        {0, false, 0},
        {0, false, 0},
        {1000, true, 2},
        {1000, true, 0},
        {1000, false, 0},
        {2500, true, 1}}},
      {"a quiet stretch holds nothing back", {{0, true, 0}, {5000, true, 0}, {9000, true, 0}}},
      // The window starts with its first line, not on a fixed grid.
      {"windows start with their first line",
       {{0, true, 0},
        {0, true, 0},
        {1500, true, 0},
        {1600, true, 0},
        {2400, false, 0},
        {2500, true, 1}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own limiter of 2 lines per 1000 ms. In the last case the window opened at
    // 1500 is still running at 2400, so that line is held back; at 2500 a new one opens and
    // reports 1.
    LogRateLimit limit(2, milliseconds(1000));
    const LogRateLimit::Clock::time_point start{std::chrono::hours(1)};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      RateStep const& s = c.steps[i];
      // No step expects 99, so the check fails if Allow leaves held_back unset, also when it
      // refuses the line.
      uint64_t held_back = 99;
      EXPECT_EQ(limit.Allow(start + milliseconds(s.at_ms), held_back), s.allowed) << "step " << i;
      EXPECT_EQ(held_back, s.held_back) << "step " << i;
    }
  }
}

}  // namespace
