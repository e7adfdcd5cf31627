/*
 * Asks one service whether it is alive and turns the outcome into the exit code. Execute() takes
 * the options it knows out of the shared argument map, so anything still in the map before the
 * first request is an error. The control request goes first because its answer supplies the node
 * number that the messages of the second request print. Both send helpers also read the peer text
 * that Execute() stores in peer_.
 */
#include "tool/cmd_check_alive.h"

#include <iostream>
#include <utility>

#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/op_code_kv.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/reply.h"
#include "net/req_resp_args.h"
#include "tool/cmd_print.h"

namespace {

constexpr char kExampleIp[] = "192.168.1.10";

}  // namespace

// The command-line test compares this text byte for byte, so a change here needs the same change
// in its kCheckAliveHelp.
void CmdCheckAlive::PrintHelp() {
  const std::string ip = kExampleIp;
  std::cout << "arguments:" << std::endl;
  std::cout << " --ip=<ip1,ip2,ip3>            IPs for single node." << std::endl;
  std::cout << " --type=<type>                 Type(mds/oss/mgr)." << std::endl;
  std::cout << " --port=<port>                 Specify both tcp and udp port." << std::endl;
  std::cout << " --osd_id=<osd_id>             Just for oss." << std::endl;
  std::cout << std::endl;
  std::cout << " # nimbstat --checkalive --ip=" << ip << " --type=mds --port=7001" << std::endl;
  std::cout << " # nimbstat --checkalive --ip=" << ip << " --type=oss --port=7002 --osd_id=4000"
            << std::endl;
  std::cout << std::endl;
  std::cout << "Result:" << std::endl;
  std::cout << "  Node(ip=" << ip << " type=mds port=7001) osd_id=0 is OK" << std::endl;
  std::cout << "Or:" << std::endl;
  std::cout << "  Failed to send control msg to node(ip=" << ip << " type=mds port=7001)"
            << std::endl;
  std::cout << "  Failed to send normal msg to node(node_id=0 ip=" << ip
            << " type=mds port=7001) osd_id=0" << std::endl;
  std::cout << "  Node(ip=" << ip << " type=mds port=7001) osd_id=0 is not OK" << std::endl;
  std::cout << std::endl;
}

int CmdCheckAlive::Execute() {
  KvMap* args = kv_map();
  // Configuration options do not reach this map, so "--checkalive --log_level=4" also ends here
  // with the help and 0.
  if (args->empty()) {
    PrintHelp();
    return 0;
  }
  NodeInfo info;
  if (!ParseToNode(args, info, true, need_udp)) return 1;
  peer_ = info.NodeToStr();
  const NodeType type = info.node->type;
  // ParseToNode accepts "client" and "agent" as types too, so they are turned away here, before a
  // request is sent.
  if (type != NodeType::mds && type != NodeType::oss && type != NodeType::mgr) {
    CmdPrintLine("Not support type: node({})", peer_);
    return 1;
  }
  if (type == NodeType::oss) {
    std::string text;
    // Taken out of the map for a storage service only. With --type=mds an "--osd_id=3" stays
    // behind and CheckInvalidArgs refuses it.
    if (!FetchAndSet(args, "--osd_id", text, true)) return 1;
    // A number above the 16-bit range names no OSD; refuse it rather than
    // asking about another one.
    if (!StringTk::IsDigital(text) || StringTk::StrToUInt64(text.c_str()) > 65535) {
      CmdPrintLine("Invalid value {} for {}", text, "--osd_id");
      return 1;
    }
    // The check above keeps the cast from wrapping: 65535 passes, 65536 would have become 0. A
    // written 0 gets through and fails later in SendNormalMsg, giving exit code 3 instead of 1.
    osd_id = static_cast<uint16_t>(StringTk::StrToUInt64(text.c_str()));
  }
  if (CheckInvalidArgs(args)) return 1;

  bool alive = SendControlMsg(info);
  if (type != NodeType::mgr) {
    // The test request goes out even after a failed control request, for
    // its messages.
    const bool normal = SendNormalMsg(info);
    alive = alive && normal;
  }
  if (alive) {
    std::cout << "Node(" << peer_ << ") osd_id=" << osd_id << " is OK" << std::endl;
    return 0;
  }
  std::cout << "Node(" << peer_ << ") osd_id=" << osd_id << " is not OK" << std::endl;
  return 3;
}

bool CmdCheckAlive::SendControlMsg(NodeInfo& info) {
  if (!info.node) {
    CmdPrintLine("Failed to send control msg to node({})", "nullptr");
    return false;
  }
  GetNodeInfoMsg request;
  Reply reply;
  const NimbErr result = SendReqTestAlive(*info.node, &request, GetNodeInfoRespMsg::kType, reply);
  if (result == NimbErr::OK) {
    // Kept in the node for the messages of SendNormalMsg; after a failed control request they
    // print the number the node already had.
    info.node->num_id = static_cast<GetNodeInfoRespMsg*>(reply.msg())->nodeNumID;
    return true;
  }
  if (result == NimbErr::MgrNotMaster && info.node->type == NodeType::mgr) {
    return true;  // a standby management service is alive
  }
  CmdPrintLine("Failed to send control msg to node({})", peer_);
  return false;
}

bool CmdCheckAlive::SendNormalMsg(NodeInfo& info) {
  Node& node = *info.node;
  if (node.type == NodeType::oss && osd_id == 0) {
    CmdPrintLine("Invalid osd id {} for node(node_id={} {})", osd_id, node.num_id, peer_);
    return false;
  }
  StatStoragePathMsg request(osd_id);
  request.msgTargetID = osd_id;
  Reply reply;
  if (!MsgLib::SendReq(node, request, StatStoragePathRespMsg::kType, reply, rpc_timeout)) {
    CmdPrintLine("Failed to send normal msg to node(node_id={} {}) osd_id={}", node.num_id, peer_,
                 osd_id);
    return false;
  }
  // UnknownOsd is the one result that counts as a failure. Any other result, even an error code,
  // shows that the service handled the request.
  if (static_cast<StatStoragePathRespMsg*>(reply.msg())->result ==
      static_cast<uint32_t>(NimbErr::UnknownOsd)) {
    CmdPrintLine("Invalid osd id {} for node(node_id={} {})", osd_id, node.num_id, peer_);
    return false;
  }
  return true;
}

NimbErr CmdCheckAlive::SendReqTestAlive(Node& node, NetMessage* request, unsigned response_type,
                                        Reply& reply) {
  // Calls the executor directly because SendControlMsg needs the exact error: MgrNotMaster from a
  // management service still means alive.
  ReqRespArgs args{};
  args.local_node = nullptr;
  args.node = &node;
  args.req_msg = request;
  args.resp_type = response_type;
  args.timeout_cfg = rpc_timeout;
  NimbErr result = MsgLib::executor_->SendReqComm(&args);
  // Other errors, such as MgrNotMaster, are answers in themselves and are not repeated. The second
  // attempt's result is final.
  if (result == NimbErr::RpcSendFailed) {
    NIMB_LOG(LogTopic::general, kLogDbg, "Retrying rpc peer={} msg={}", node.ToStr(),
             OpCodeKV::toStr(request->msgType));
    result = MsgLib::executor_->SendReqComm(&args);
  }
  reply = std::move(args.reply);
  return result;
}
