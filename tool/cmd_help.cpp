/*
 * Prints either the general usage text or the help callbacks of rows in the command table, which
 * it reads but never changes.
 */
#include "tool/cmd_help.h"

#include <iostream>

#include "tool/run_cmds.h"

void CmdHelp::PrintGeneralHelp() {
  std::cout << " # nimbstat --help" << std::endl;
  std::cout << std::endl;
  std::cout << "arguments:" << std::endl;
  std::cout << "--------------------------------------------" << std::endl;
  std::cout << "options:" << std::endl;
  std::cout << " --version             Get local version" << std::endl;
  std::cout << " --checkalive          Check service work status (mds, oss, mgr)" << std::endl;
  std::cout << " --worktime            Fetch service processing work time (mds, oss, mgr)"
            << std::endl;
  std::cout << std::endl;
}

void CmdHelp::PrintSpecificHelp(RunCmdsElem const& row) {
  // A row may have no help: "--help --helpall" finds a row, prints nothing and still gives 0.
  if (row.print_help != nullptr) row.print_help();
}

int CmdHelp::Execute() {
  KvMap* args = kv_map();
  if (!show_hidden) {
    RunCmdsElem const* row = DetermineRunCmd(*args);
    if (row != nullptr) {
      PrintSpecificHelpHeader();
      PrintSpecificHelp(*row);
    } else {
      PrintGeneralHelp();
    }
    return 0;
  }
  const bool with_hidden = args->count("--hidden") != 0;
  // The table has no stored length; a row with a null name ends it, so that row must stay last.
  for (RunCmdsElem const* row = __RunCmds; row->name != nullptr; ++row) {
    if (row->hidden && !with_hidden) continue;
    PrintSpecificHelp(*row);
  }
  return 0;
}
