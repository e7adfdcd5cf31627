// Assert: reports a broken expectation as an INFO line of the process logger
// and lets the program go on. It never aborts and never throws.
#pragma once

#include <string>

void Assert(bool condition, std::string description);
