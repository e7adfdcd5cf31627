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

// A cell longer than this does not widen its column: it is printed whole
// after 3 blanks, while the other lines keep the width of the shorter cells.
// So no one cell pads every other line of the table, and a line is never
// padded by more than this (plus 3) per column. The cells of a service's
// table (times, worker and operation names, numbers) are far shorter.
constexpr size_t kMaxAligningWidth = 64;
// Narrow cells can still make a column's padding a large multiple of the
// answer (a column widened by one cell pads every empty cell below it): the
// padding of the whole table is kept within this many bytes per byte of the
// answer (see DumpTime).
constexpr size_t kPaddingPerAnswerByte = 3;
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
  for (auto const& row : rows) {
    if (row.size() != n) {
      std::cout << "BUG!!! The data items is not equal to header items" << std::endl;
      return false;
    }
  }
  if (n == 0) return true;
  // The texts come from the peer: their control characters are printed in
  // a visible form, and the widths are those of the printed texts.
  std::vector<size_t> width(n);
  // The answer's own size: every cell takes at least its text and one byte
  // on the wire.
  size_t answer_bytes = 0;
  auto take_line = [&](std::vector<std::string>& items) {
    for (size_t i = 0; i < n; ++i) {
      answer_bytes += items[i].size() + 1;
      const size_t first = StringTk::FindControlChar(items[i]);
      if (first != std::string::npos) items[i] = StringTk::EscapeControlChars(items[i], first);
      if (items[i].size() <= kMaxAligningWidth) width[i] = std::max(width[i], items[i].size());
    }
  };
  take_line(header);
  for (auto& row : rows) take_line(row);
  for (auto& w : width) w += 3;
  // Lines are aligned while their padding (the blanks beyond the 3 before
  // each text) stays within kPaddingPerAnswerByte times the answer's size;
  // the lines after that are printed with the 3 blanks only. Without padding
  // a cell of L bytes prints at most 4L + 3 (an escaped byte takes 4) and a
  // line adds its end, so the cells print at most 4 bytes for each of their
  // answer's bytes: the whole table stays within 7 times the answer.
  size_t padding_left = kPaddingPerAnswerByte * answer_bytes;
  auto padding_of = [&](std::vector<std::string> const& items) {
    size_t padding = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (width[i] > items[i].size() + 3) padding += width[i] - (items[i].size() + 3);
    }
    return padding;
  };
  bool aligned = true;
  auto print_line = [&](std::vector<std::string> const& items) {
    if (aligned) {
      const size_t padding = padding_of(items);
      aligned = padding <= padding_left;
      if (aligned) padding_left -= padding;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      // A cell that widened no column still keeps its 3 blanks.
      const size_t field = aligned ? std::max(width[i], items[i].size() + 3) : items[i].size() + 3;
      std::cout << std::setw(static_cast<int>(field)) << items[i];
    }
    std::cout << "   " << items[n - 1] << std::endl;
  };
  print_line(header);
  for (auto const& row : rows) print_line(row);
  return true;
}
