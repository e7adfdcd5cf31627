// CmdGetVersion: the "--version" command; prints the local node's version.
#pragma once

#include "tool/cmd.h"

class CmdGetVersion : public Cmd {
 public:
  CmdGetVersion() : Cmd(false) {}

  // 1 when arguments are left over, else prints "Version: <text>" and 0.
  int Execute() override;
  static void PrintHelp();
};
