/*
 * Registers the application in a thread-specific slot, waits as its own thread until told to stop,
 * and turns a module exception into a record followed by a stop.
 */
#include "testing/test_app.h"

#include <pthread.h>

#include <stdexcept>

#include "foundation/named_exception.h"

TestApp::TestApp(std::string name) : AbstractApp(std::move(name)) {}

TestApp::~TestApp() {
  // Another application may have become current since, and its entry must stay.
  if (PThread::GetCurrentApp() == this) pthread_setspecific(PThread::appKey, nullptr);
}

void TestApp::MakeCurrent() {
  PThread::GetCurrentApp();  // creates the key once
  pthread_setspecific(PThread::appKey, this);
}

void TestApp::Run() {
  while (!WaitForSelfTerminateOrder(1000)) {
  }
}

void TestApp::StopModules() {
  stop_modules_calls_.fetch_add(1);
  SelfTerminate();
}

void TestApp::HandleModuleException(std::exception& e) {
  const char* thread_name = PThread::GetCurrentThreadName();
  {
    // Recorded before the stop is ordered, so whoever sees the stop can already read its cause.
    std::lock_guard<std::mutex> lock(failures_mutex_);
    failures_.push_back({thread_name, e.what(), dynamic_cast<SignalException*>(&e) != nullptr});
  }
  StopModules();
}

std::list<NicAddress> TestApp::sync_nic_list() {
  throw std::logic_error("TestApp keeps no sync NIC list");
}

std::vector<TestApp::ModuleFailure> TestApp::module_failures() const {
  std::lock_guard<std::mutex> lock(failures_mutex_);
  return failures_;
}
