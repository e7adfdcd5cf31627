// Program::main: the process entry of nimbstat. It creates the App, stores
// it in Program::app (foundation/program.h), runs it in the calling (main)
// thread and returns the result the application stored; the App is deleted
// and Program::app cleared before it returns.
#pragma once

#include "foundation/program.h"

namespace Program {

int main(int argc, char** argv);

}  // namespace Program
