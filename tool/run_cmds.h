// RunCmdsElem and __RunCmds: the status tool's command table. Each row maps
// a command-line option to a factory of its command and a printer of its
// detailed help; the application picks one row per run (DetermineRunCmd)
// and creates the command through the row's factory. The table is built
// during static initialisation and never changes.
#pragma once

#include <functional>
#include <memory>

#include "tool/cmd.h"

struct RunCmdsElem {
  // The option with its leading "--"; null ends the table.
  char const* name;
  std::function<std::unique_ptr<Cmd>()> factory;
  // Prints the row's detailed help; may be null.
  void (*print_help)();
  // Detailed help shown by "--helpall" only together with "--hidden".
  bool hidden;
  // The application starts its datagram module before the command.
  bool need_modules;
};

extern RunCmdsElem const __RunCmds[];

// The configuration's row choice: the first row, in table order, whose
// option is a key of `kv_map`; that entry is removed. Null when none is.
RunCmdsElem const* DetermineRunCmd(KvMap& kv_map);

std::unique_ptr<Cmd> InstantiateHelp();
std::unique_ptr<Cmd> InstantiateHelpAll();
template <typename T>
std::unique_ptr<Cmd> Instantiate() {
  return std::make_unique<T>();
}
