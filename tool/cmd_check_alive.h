// CmdCheckAlive: the "--checkalive" command. It asks one management,
// metadata or storage service whether it is alive: a control request that
// any service answers from its network layer, then, for metadata and
// storage services, a test request that must pass the service's request
// handling (and, on a storage service, reach the named OSD).
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"
#include "tool/cmd.h"

class NetMessage;
class Reply;

class CmdCheckAlive : public Cmd {
 public:
  CmdCheckAlive() : Cmd(false) {}

  // 0 alive (or help printed), 1 argument error or unsupported node type,
  // 3 not alive.
  int Execute() override;
  static void PrintHelp();

  bool SendControlMsg(NodeInfo& info);
  bool SendNormalMsg(NodeInfo& info);
  // One exchange through the executor, repeated once when it could not be
  // sent. Whatever the result, what it answered goes to `reply`.
  NimbErr SendReqTestAlive(Node& node, NetMessage* request, unsigned response_type, Reply& reply);

  uint16_t osd_id = 0;

 private:
  std::string peer_;  // the peer description of NodeInfo::NodeToStr
};
