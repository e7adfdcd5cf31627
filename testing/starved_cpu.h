// StarvedCpu: one CPU of the process's set kept apart, so that a test can
// make a chosen thread late on purpose. Starve() moves a thread onto that
// CPU at idle priority (SCHED_IDLE); while Hog() is on, two busy threads of
// normal priority hold the CPU in turns (with one, the scheduler lets a
// starved thread in at the first slice it is owed), and a starved thread
// that wakes there waits until Release() ends them or Restore() gives it
// its place back. The
// creating thread keeps off that CPU from construction to destruction, and
// so do the threads it starts in between.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

class StarvedCpu {
 public:
  // Throws std::runtime_error when the process may use fewer than two CPUs
  // or its CPU set cannot be changed.
  StarvedCpu();
  // Releases the CPU and gives the creating thread its CPU set back.
  ~StarvedCpu();
  StarvedCpu(const StarvedCpu&) = delete;
  StarvedCpu& operator=(const StarvedCpu&) = delete;

  int cpu() const { return cpu_; }
  // Moves `thread` (running or sleeping) onto the CPU at idle priority;
  // false when the system refuses (a thread that has ended, for one).
  bool Starve(pthread_t thread);
  // Gives a starved thread normal priority and the creator's CPU set back
  // (nothing for a thread that has ended).
  void Restore(pthread_t thread);
  // Starts the busy threads; idempotent.
  void Hog();
  // Ends the busy threads; idempotent.
  void Release();

 private:
  int cpu_ = -1;
  pthread_t creator_;
  cpu_set_t creator_set_;
  std::atomic<bool> hogging_{false};
  std::vector<std::thread> hogs_;
};
