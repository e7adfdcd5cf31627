#include "tool/cmd_work_time.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "config/cfg_convert.h"
#include "foundation/string_tk.h"
#include "msgs/query_work_time_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/reply.h"
#include "tool/cmd_print.h"

namespace {
constexpr char kExampleIp[] = "192.168.1.10";
}  // namespace

void CmdWorkTime::PrintHelp() {
  std::cout << "arguments:" << std::endl;
  std::cout << " --ip=<ip1,ip2,ip3>            IPs for single node." << std::endl;
  std::cout << " --port=<port>                 Specify both tcp and udp port." << std::endl;
  std::cout << " --time=<time>                 Specify min work time, default 5000ms (5s)."
            << std::endl;
  std::cout << std::endl;
  std::cout << " # nimbstat --worktime --ip=" << kExampleIp << " --port=7001 --time=0" << std::endl;
  std::cout << std::endl;
  std::cout << "Result:" << std::endl;
  std::cout << "          start_time      name    osd          op_type   used_ms   details"
            << std::endl;
  std::cout << "  Jan09 12:34:33.943    w0-3-2   1001   WriteLocalFile        87   "
               "fh=2BAD5CD9#60064651255AD peid=vard client=6001 osd=3 off=50331648 "
               "count=1048576 flags=36 user=0 group=0 proj=0"
            << std::endl;
  std::cout << "Or:" << std::endl;
  std::cout << "  Faied to send msg to node(ip=" << kExampleIp << " type=0 port=7004)" << std::endl;
  std::cout << std::endl;
}

int CmdWorkTime::Execute() {
  KvMap* args = kv_map();
  if (args->empty()) {
    PrintHelp();
    return 0;
  }
  NodeInfo info;
  if (!ParseToNode(args, info, false, need_udp)) return 1;
  std::string text;
  FetchAndSet(args, "--time", text, false);
  if (!text.empty()) {
    if (!StringTk::IsDigital(text)) {
      CmdPrintLine("Invalid value {} for {}", text, "--time");
      return 1;
    }
    cfg::Convert<unsigned int>(text, min_work_ms, CfgInType::Plain);
  }
  if (CheckInvalidArgs(args)) return 1;
  return QueryWorkTime(info) ? 0 : 3;
}

bool CmdWorkTime::QueryWorkTime(NodeInfo& info) {
  if (!info.node) {
    CmdPrintLine("Faied to send msg to node({})", "nullptr");
    return false;
  }
  QueryWorkTimeMsg request(min_work_ms);
  Reply reply;
  if (!MsgLib::SendReq(*info.node, request, QueryWorkTimeRespMsg::kType, reply, rpc_timeout)) {
    CmdPrintLine("Faied to send msg to node({})", info.NodeToStr());
    return false;
  }
  auto* answer = static_cast<QueryWorkTimeRespMsg*>(reply.msg());
  return DumpTime(answer->header, answer->rows);
}

bool CmdWorkTime::DumpTime(std::vector<std::string>& header,
                           std::list<std::vector<std::string>>& rows) {
  const size_t n = header.size();
  std::vector<size_t> width(n);
  for (size_t i = 0; i < n; ++i) width[i] = header[i].size();
  for (auto const& row : rows) {
    if (row.size() != n) {
      std::cout << "BUG!!! The data items is not equal to header items" << std::endl;
      return false;
    }
    for (size_t i = 0; i < n; ++i) width[i] = std::max(width[i], row[i].size());
  }
  if (n == 0) return true;
  for (auto& w : width) w += 3;
  auto print_line = [&](std::vector<std::string> const& items) {
    for (size_t i = 0; i + 1 < n; ++i) {
      std::cout << std::setw(static_cast<int>(width[i])) << items[i];
    }
    std::cout << "   " << items[n - 1] << std::endl;
  };
  print_line(header);
  for (auto const& row : rows) print_line(row);
  return true;
}
