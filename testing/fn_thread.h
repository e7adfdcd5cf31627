// FnThread: a module thread for the tests whose body is a function; Run()
// calls it once. The test owns the thread, starts and joins it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "foundation/pthread.h"

class FnThread : public PThread {
 public:
  FnThread(std::string name, std::function<void()> body)
      : PThread(std::move(name)), body_(std::move(body)) {}
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};
