// CmdWorkTime: the "--worktime" command. It asks one service for the
// requests it has been processing for at least a minimum time and prints
// the answer as an aligned table.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "tool/cmd.h"

class CmdWorkTime : public Cmd {
 public:
  CmdWorkTime() : Cmd(false) {}

  // 0 table (or help) printed, 1 argument error, 3 request failed or a
  // malformed answer.
  int Execute() override;
  static void PrintHelp();

  bool QueryWorkTime(NodeInfo& info);
  // Prints the header and the rows, every column but the last right-aligned
  // to its widest text plus 3; a text longer than 64 bytes is printed whole
  // after 3 blanks but widens no column. Once the padding would pass 3 bytes
  // per byte of the answer, the remaining lines print each text after 3
  // blanks only, so the table stays within 7 times the answer's size.
  // Control characters of the texts are printed in their visible form
  // (StringTk::EscapeControlChars), in place. A row whose width differs from
  // the header's prints only the "BUG!!! ..." line and gives false.
  static bool DumpTime(std::vector<std::string>& header, std::list<std::vector<std::string>>& rows);

  uint32_t min_work_ms = 5000;
};
