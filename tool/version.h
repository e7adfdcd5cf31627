// The status tool's build version: the version text shown by "--version",
// logged at start-up and announced as the local node's version, and the
// 32-bit version number derived from it (top byte 4, then the first three
// numbers of the text, most significant first).
#pragma once

#include <cstdint>

inline constexpr char kToolVersionStr[] = "6.13.2.0.202612152100.b7e41c9";
inline constexpr uint32_t kToolVersionNum = (4u << 24) | (6u << 16) | (13u << 8) | 2u;
