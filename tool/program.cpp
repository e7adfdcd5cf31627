// Program::main of nimbstat: the whole process lifetime.
#include "foundation/program.h"

#include <pthread.h>

#include "tool/app.h"

int Program::main(int argc, char** argv) {
  AbstractApp::did_runtime_check_ = true;
  App* app = new App(argc, argv);
  Program::app = app;
  app->SetID(pthread_self());
  PThread::RunStatic(app);
  const int result = app->result_code();
  delete app;
  Program::app = nullptr;
  return result;
}
