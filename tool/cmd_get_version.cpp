#include "tool/cmd_get_version.h"

#include <boost/thread/lock_guard.hpp>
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
  std::string version;
  {
    boost::lock_guard<boost::mutex> lock(node->node_mutex);
    version = node->version_str;
  }
  CmdPrintLine("Version: {}", version);
  return 0;
}
