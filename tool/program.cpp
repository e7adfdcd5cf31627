/*
 * Runs the application in the calling thread, hence SetID with pthread_self(), and copies the
 * result out before deleting the App.
 */
#include "tool/program.h"

#include <pthread.h>

#include <memory>

#include "tool/app.h"

namespace Program {

int main(int argc, char** argv) {
  AbstractApp::did_runtime_check_ = true;
  auto app = std::make_unique<App>(argc, argv);
  Program::app = app.get();
  app->SetID(pthread_self());
  PThread::RunStatic(app.get());
  const int result = app->result_code();
  app.reset();
  Program::app = nullptr;
  return result;
}

}  // namespace Program
