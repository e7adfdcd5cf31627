// math::HsiehHash: Paul Hsieh's SuperFastHash, a 32-bit hash of a byte
// range. Peers compare its value (the connection authentication hash is
// built from it), so it is kept bit for bit: 16-bit words are read
// little-endian and the tail bytes count as signed, sign-extended values.
#pragma once

#include <cstdint>

namespace math {

// 0 for a null pointer or a length of 0 or less.
uint32_t HsiehHash(char const* data, int len);

}  // namespace math
