// Program: the process entry's globals. `app` points to the application
// object; the process entry sets it before the application runs and clears
// it after the application is deleted. Components that are not running in a
// thread of the application (or that must not depend on the calling thread)
// reach the application through it. Program::main is the process entry and
// is defined by the program.
#pragma once

class AbstractApp;

struct Program {
  static inline AbstractApp* app = nullptr;

  static int main(int argc, char** argv);
};
