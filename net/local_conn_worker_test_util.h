// Test helpers of the local connection tests: a message factory whose
// node-info request (6007) answers through the response context with a
// GetNodeInfoRespMsg and whose peer info (4011) is accepted, both recording
// what they saw; every other type is built as the test factory builds it
// (so StatStoragePathMsg has no handler and unknown types are refused).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/pthread.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/msg_factory_test_util.h"
#include "msgs/peer_info_msg.h"
#include "net/resp_ctx.h"
#include "net/socket.h"

namespace local_test {

// The numeric id that the node-info handler answers with.
constexpr uint32_t kAnsweredNodeId = 4711;

struct Seen {
  std::mutex mutex;
  // Thread name of every handled node-info request.
  std::vector<std::string> request_threads;
  // (node type, numeric id) of every peer info.
  std::vector<std::pair<uint32_t, uint32_t>> peer_infos;
  // Per handled node-info request: whether the context carried a record
  // and whether it came cleared.
  std::vector<std::pair<bool, bool>> records;

  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return request_threads;
  }
  std::vector<std::pair<uint32_t, uint32_t>> PeerInfos() {
    std::lock_guard<std::mutex> lock(mutex);
    return peer_infos;
  }
  std::vector<std::pair<bool, bool>> Records() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
};

class AnsweringNodeInfoMsg : public GetNodeInfoMsg {
 public:
  explicit AnsweringNodeInfoMsg(Seen* seen) : seen_(seen) {}

  bool Process(RespCtx& ctx) override {
    {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      seen_->request_threads.push_back(PThread::GetCurrentThreadName());
      MsgRecord* record = ctx.msg_record;
      bool cleared = record != nullptr;
      if (record != nullptr) {
        for (uint64_t& word : record->words) {
          cleared = cleared && word == 0;
          word = ~uint64_t{0};  // the next message must get a cleared record again
        }
      }
      seen_->records.emplace_back(record != nullptr, cleared);
    }
    GetNodeInfoRespMsg resp;
    resp.nodeNumID = kAnsweredNodeId;
    resp.firstText = "answered";
    const auto [fit, len] = resp.EncodeMessage(ctx.resp_buf, ctx.resp_buf_len);
    if (!fit) return false;
    ctx.sock->Send(ctx.resp_buf, len, 0);
    return true;
  }

 private:
  Seen* seen_;
};

class RecordingPeerInfoMsg : public PeerInfoMsg {
 public:
  explicit RecordingPeerInfoMsg(Seen* seen) : seen_(seen) {}

  bool Process(RespCtx&) override {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    seen_->peer_infos.emplace_back(nodeType, nodeNumID);
    return true;
  }

 private:
  Seen* seen_;
};

class AnsweringFactory : public AbstractNetMessageFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    if (type == GetNodeInfoMsg::kType) return new AnsweringNodeInfoMsg(&seen);
    if (type == PeerInfoMsg::kType) return new RecordingPeerInfoMsg(&seen);
    return others_.ConstructFromMsgType(type);
  }

  Seen seen;

 private:
  TestMsgFactory others_;
};

}  // namespace local_test
