#include "tool/program.h"

#include "tool/app.h"

namespace Program {

int main(int argc, char** argv) {
  AbstractApp::did_runtime_check_ = true;
  App* app = new App(argc, argv);
  Program::app = app;
  PThread::RunStatic(app);
  const int result = app->result_code();
  delete app;
  Program::app = nullptr;
  return result;
}

}  // namespace Program
