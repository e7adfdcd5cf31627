// EnableCoreDump: raises the core-file size limit to unlimited and writes
// the core-file name pattern into the kernel's pattern file. Failures are
// only logged (ERR); an ordinary user cannot write the pattern file.
#pragma once

inline constexpr char kCorePatternPath[] = "/proc/sys/kernel/core_pattern";
inline constexpr char kCorePattern[] = "/var/cores/core.%h.%e.%p.%t";

// `pattern_path` is the file that receives the pattern; the application
// passes kCorePatternPath.
void EnableCoreDump(char const* pattern_path);
