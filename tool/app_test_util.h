// Test helper shared by the application tests.
#pragma once

#include <signal.h>

// Saves the actions of the stop signals (SIGINT, SIGTERM) on construction
// and puts them back on destruction, so that a test that installs the
// application's handlers leaves the process as it found it.
class SavedStopSignals {
 public:
  SavedStopSignals() {
    sigaction(SIGINT, nullptr, &old_int_);
    sigaction(SIGTERM, nullptr, &old_term_);
  }
  ~SavedStopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  SavedStopSignals(SavedStopSignals const&) = delete;
  SavedStopSignals& operator=(SavedStopSignals const&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};
