// CmdHelp: the "--help" and "--helpall" commands, and the general usage
// text that the application prints when no command option was given.
#pragma once

#include "tool/cmd.h"

struct RunCmdsElem;

class CmdHelp : public Cmd {
 public:
  explicit CmdHelp(bool show_hidden) : Cmd(false), show_hidden(show_hidden) {}

  // "--help": the detailed help of a command option still among the
  // arguments, else the general help. "--helpall": every row's detailed
  // help (hidden rows only with "--hidden"). Always 0.
  int Execute() override;

  static void PrintGeneralHelp();
  static void PrintSpecificHelp(RunCmdsElem const& row);
  static void PrintSpecificHelpHeader() {}

  bool show_hidden;
};
