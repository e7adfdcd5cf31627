// LogRateLimit: lets at most `max_lines` lines of one kind through per time
// window and counts the ones it holds back, so that a flood of equal events
// (a peer sending garbage, say) writes a bounded number of log lines and the
// next line let through can still tell how many were left out.
//
// A window opens with the first line after the previous window has passed;
// the caller passes the time, read from a monotonic clock. Not synchronised:
// one thread (or one lock held by the caller) uses a limiter.
#pragma once

#include <chrono>
#include <cstdint>

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LogRateLimit(uint32_t max_lines, Clock::duration window)
      : max_lines_(max_lines), window_(window) {}

  // Whether one more line may be written at `now`. `held_back` is set to the
  // number of lines held back since the last one let through when this one
  // is let through, and to 0 otherwise.
  bool Allow(Clock::time_point now, uint64_t& held_back) {
    held_back = 0;
    if (!open_ || now - window_start_ >= window_) {
      open_ = true;
      window_start_ = now;
      lines_in_window_ = 0;
    }
    if (lines_in_window_ >= max_lines_) {
      ++held_back_;
      return false;
    }
    ++lines_in_window_;
    held_back = held_back_;
    held_back_ = 0;
    return true;
  }

 private:
  const uint32_t max_lines_;
  const Clock::duration window_;
  bool open_ = false;
  Clock::time_point window_start_{};
  uint32_t lines_in_window_ = 0;
  uint64_t held_back_ = 0;
};
