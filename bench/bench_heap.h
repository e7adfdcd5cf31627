// The heap in use, for benchmarks that report what a structure holds.
#pragma once

#include <malloc.h>

#include <cstdint>

// Bytes that malloc has handed out and not taken back (arena and mapped
// blocks, each with its header and rounding).
inline uint64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
