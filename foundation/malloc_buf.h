// MallocBuf: a byte buffer that came from malloc, realloc or posix_memalign,
// owned through std::unique_ptr and released with free when the owner lets
// go of it. Null means no buffer.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

using MallocBuf = std::unique_ptr<char, FreeDeleter>;
