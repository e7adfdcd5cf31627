// Program::main of nimbstat: the whole process lifetime.
#include "foundation/program.h"

#include <memory>

#include "tool/app.h"

int Program::main(int argc, char** argv) {
  AbstractApp::did_runtime_check_ = true;
  auto app = std::make_unique<App>(argc, argv);
  Program::app = app.get();
  PThread::RunStatic(app.get());
  const int result = app->result_code();
  app.reset();
  Program::app = nullptr;
  return result;
}
