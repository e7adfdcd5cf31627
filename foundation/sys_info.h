// SysInfo: facts about the host the process runs on.
#pragma once

class SysInfo {
 public:
  SysInfo() = delete;

  // The number of online CPUs; 4 (after an ERR line) when the system cannot
  // tell.
  static int NrOnlineCPU();
};
