/*
 * Prints the version text of the local node obtained from App, after refusing leftover arguments
 * with exit code 1.
 */
#include "tool/cmd_get_version.h"

#include <iostream>
#include <string>

#include "net/local_node.h"
#include "tool/app.h"
#include "tool/cmd_print.h"

void CmdGetVersion::PrintHelp() {
  std::cout << "Exemple:" << std::endl;
  std::cout << "  # nimbcli --version" << std::endl;
}

int CmdGetVersion::Execute() {
  if (CheckInvalidArgs(kv_map())) return 1;
  LocalNode* node = App::Get()->local_node();
  CmdPrintLine("Version: {}", node->GetVersionStr());
  return 0;
}
