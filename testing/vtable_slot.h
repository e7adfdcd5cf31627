// VtableSlot: the slot number of a virtual member function, for the tests
// that pin the order of virtual operations which code built elsewhere
// relies on (the RDMA plug-in's socket objects, the application interface).
// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset of
// its slot in the vtable. Test-only; needs GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

template <typename F>
long VtableSlot(F f) {
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  std::memcpy(words, &f, sizeof(words));
  EXPECT_EQ(words[0] & 1, 1u) << "not a virtual function";
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}
