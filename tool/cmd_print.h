// CmdPrintLine: the commands' one-line messages on standard output, printed
// through the formatting library and ended with a separate newline.
#pragma once

#include <fmt/format.h>

#include <utility>

template <typename... Args>
void CmdPrintLine(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  fmt::print("\n");
}
