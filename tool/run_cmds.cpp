/*
 * Holds the table of commands and the lookup that turns parsed options into one row of it.
 */
#include "tool/run_cmds.h"

#include "tool/cmd_check_alive.h"
#include "tool/cmd_get_version.h"
#include "tool/cmd_help.h"
#include "tool/cmd_work_time.h"

std::unique_ptr<Cmd> InstantiateHelp() { return std::make_unique<CmdHelp>(false); }
std::unique_ptr<Cmd> InstantiateHelpAll() { return std::make_unique<CmdHelp>(true); }

// The row with the null name must stay last, because the lookup has no other end mark.
RunCmdsElem const __RunCmds[] = {
    {"--help", InstantiateHelp, nullptr, false, false},
    {"--version", Instantiate<CmdGetVersion>, CmdGetVersion::PrintHelp, false, false},
    {"--checkalive", Instantiate<CmdCheckAlive>, CmdCheckAlive::PrintHelp, false, false},
    {"--worktime", Instantiate<CmdWorkTime>, CmdWorkTime::PrintHelp, false, false},
    {"--helpall", InstantiateHelpAll, nullptr, true, false},
    {nullptr, nullptr, nullptr, true, false},
};

// Table order decides, not command-line order: given --worktime and --help, the --help row is
// returned and --worktime stays in kv_map.
RunCmdsElem const* DetermineRunCmd(KvMap& kv_map) {
  for (RunCmdsElem const* row = __RunCmds; row->name != nullptr; ++row) {
    auto it = kv_map.find(row->name);
    if (it == kv_map.end()) continue;
    kv_map.erase(it);
    return row;
  }
  return nullptr;
}
