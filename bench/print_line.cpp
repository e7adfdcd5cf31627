// The yardstick of the whole-process benchmark: a C++ program that prints one
// line and exits, built with the same compiler and flags as nimbstat.
#include <iostream>

int main() {
  std::cout << "Version: 0.0.0" << std::endl;
  return 0;
}
