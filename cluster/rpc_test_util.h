// Test helpers for RPC<Resp>: a request executor that answers from a script,
// a scope that installs it as the process's executor and puts the process's
// own executor back afterwards, and an application object with a settable
// master management node. Test-only; included by *_test.cpp
// files of this folder and the folders above it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/nimb_err.h"
#include "msgs/net_message.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/rpc_timeout_cfg.h"
#include "testing/test_app.h"

// One scripted exchange: no answer (a transport failure), or an answer that
// carries `code` (a NimbErr, or whatever the answer class reads); `before`
// runs when the exchange starts.
struct RpcStep {
  RpcStep() = default;
  RpcStep(bool answered, NimbErr result, std::function<void()> before = {})
      : answered(answered), code(static_cast<uint32_t>(result)), before(std::move(before)) {}
  RpcStep(bool answered, uint32_t code, std::function<void()> before = {})
      : answered(answered), code(code), before(std::move(before)) {}

  bool answered = true;
  uint32_t code = 0;
  std::function<void()> before;
};

// Answers the node exchange of IMsgLibExecutor from `script` (the last step
// repeats), building each answer with `make_answer`, and records what it was
// asked. Like the real executor it hands a buffer to the caller in every
// case. Every other operation fails.
class ScriptedExecutor : public IMsgLibExecutor {
 public:
  using MakeAnswer = std::function<NetMessage*(RpcStep const&)>;

  explicit ScriptedExecutor(MakeAnswer make_answer) : make_answer_(std::move(make_answer)) {}

  NimbErr SendReqRaw(ReqRespArgs*) override { return NimbErr::InternalError; }
  bool SendReq(ReqRespArgs*) override { return false; }
  bool SendReq(Node& node, NetMessage* req, unsigned int resp_type, char** resp_buf,
               NetMessage** resp_msg, RpcTimeoutCfg timeout) override {
    RpcStep step = script.size() > 1 ? script.front() : script.back();
    if (script.size() > 1) script.pop_front();
    ++exchanges;
    nodes.push_back(node.num_id);
    requests.push_back(req);
    last_resp_type = resp_type;
    last_timeout = timeout;
    if (step.before) step.before();
    *resp_buf = static_cast<char*>(malloc(16));
    *resp_msg = step.answered ? make_answer_(step) : nullptr;
    return step.answered;
  }
  NimbErr SendReqToNode(ReqRespNode*, ReqRespArgs*) override { return NimbErr::InternalError; }
  NimbErr SendReqToOsd(ReqRespOsd*, ReqRespArgs*) override { return NimbErr::InternalError; }
  uint32_t RecvMsgBuf(Socket*, char**, RpcTimeoutCfg) override { return 0; }
  uint32_t RecvMsgBuf(Socket*, char*, unsigned long) override { return 0; }
  std::vector<char> CreateMsgBuf(NetMessage&) override { return {}; }
  NimbErr SendReqComm(ReqRespArgs*) override { return NimbErr::InternalError; }
  NimbErr HandleCommResp(ReqRespArgs*) override { return NimbErr::InternalError; }

  std::deque<RpcStep> script{RpcStep{}};
  int exchanges = 0;
  std::vector<uint32_t> nodes;
  std::vector<NetMessage*> requests;
  unsigned int last_resp_type = 0;
  RpcTimeoutCfg last_timeout;

 private:
  MakeAnswer make_answer_;
};

// Makes `executor` the process's executor for the life of the object.
class ExecutorSwap {
 public:
  explicit ExecutorSwap(IMsgLibExecutor* executor) : saved_(MsgLib::executor_) {
    MsgLib::executor_ = executor;
  }
  ~ExecutorSwap() { MsgLib::executor_ = saved_; }
  ExecutorSwap(ExecutorSwap const&) = delete;
  ExecutorSwap& operator=(ExecutorSwap const&) = delete;

 private:
  IMsgLibExecutor* saved_;
};

// An application object whose master management node is `master` (null for
// none); it counts the lookups and keeps the port it was asked for.
class MasterMgmtApp : public TestApp {
 public:
  std::shared_ptr<Node> RefMasterMgmt(int port) override {
    ++master_lookups;
    last_port = port;
    return master;
  }
  std::shared_ptr<Node> master;
  int master_lookups = 0;
  int last_port = -1;
};
