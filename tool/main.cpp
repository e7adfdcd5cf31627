// Process entry of nimbstat.
#include "tool/program.h"

int main(int argc, char** argv) { return Program::main(argc, argv); }
