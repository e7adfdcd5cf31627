// Program: the process entry's globals. `app` points to the application
// object; the process entry sets it before the application runs and clears
// it after the application is deleted. Components that are not running in a
// thread of the application (or that must not depend on the calling thread)
// reach the application through it. The process entry itself, Program::main,
// belongs to the program (tool/program.h).
#pragma once

class AbstractApp;

namespace Program {

inline AbstractApp* app = nullptr;

}  // namespace Program
