/*
 * Resolves a request's target and drives the exchange until its result is final. Both public sends
 * hand RunPasses a lambda that makes one whole attempt, so mapping, state check and node lookup
 * are redone on a repeat and can see changes in the stores. A pass reports through `sent` whether
 * the exchange ran; a result from before that point ends the loop at once. Otherwise AfterExchange
 * chooses between returning, repeating and pausing first. The retry flag lives in RunPasses,
 * outside the passes, so it survives from one to the next.
 */
#include "cluster/routed_msg_lib_executor.h"

#include <memory>
#include <mutex>
#include <thread>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "cluster/osd_mapper.h"
#include "cluster/osd_state_store.h"
#include "cluster/standby_mapper.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"
#include "msgs/net_message.h"
#include "msgs/op_code_kv.h"
#include "net/local_node.h"
#include "net/node.h"
#include "net/req_resp_args.h"

IMsgLibExecutor* MsgLib::replaced_executor_ = nullptr;

MsgLib::RoutedExecutorInit::RoutedExecutorInit() {
  static std::once_flag once;
  // Each including unit has its own static initialiser object, so this constructor can run many
  // times. Without the flag, a second run would save the routed executor as the replaced one and
  // install yet another.
  std::call_once(once, [] {
    replaced_executor_ = executor_;
    executor_ = new RoutedMsgLibExecutor();
  });
}

namespace {

// The member of `group` that the target asks for.
uint16_t Member(OsdGroup const& group, bool use_slave) {
  return use_slave ? group.slave_id : group.master_id;
}

// What a target's recorded state allows.
enum class Verdict { kGo, kDown, kMirrorRefused };

// Copies the state into the target's out fields and judges it: up and
// clean goes; else down is refused; else a mirror target goes only when
// dirty (or, where `dirty2_accepted`, in the second dirty state).
template <typename Target>
Verdict Judge(CombinedOsdState const& state, Target& target, bool dirty2_accepted) {
  // Written before any verdict, so a caller whose target is refused can still read the state that
  // caused it.
  target.reach_state = static_cast<int32_t>(state.reach_state);
  target.consistency_state = static_cast<int32_t>(state.consistency_state);
  if (state.reach_state == kOsdReachUp && state.consistency_state == kOsdConsistencyClean) {
    return Verdict::kGo;
  }
  if (state.reach_state == kOsdReachDown) return Verdict::kDown;
  const bool dirty = state.consistency_state == kOsdConsistencyDirty ||
                     (dirty2_accepted && state.consistency_state == kOsdConsistencyDirty2);
  // A mirror target that is pending but clean gets this far and is refused, because clean is not
  // dirty. The same state without a mirror mapper goes, and so does a standby group's member.
  if (target.mirror_mapper != nullptr && !dirty) return Verdict::kMirrorRefused;
  return Verdict::kGo;
}

// What the result of one routed exchange leads to.
enum class Next { kReturn, kRetry, kPause };

// Decides on the result `r` of an exchange; `retried` tells whether the one
// retry was used. Only the node form pauses and asks again on TryAgain.
// `peer` and `op` make the texts of the log lines (only when one is
// written), under `fn`.
template <typename PeerText, typename OpText>
Next AfterExchange(NimbErr& r, bool& retried, bool node_form, char const* fn, PeerText const& peer,
                   OpText const& op) {
  if (r == NimbErr::RpcSendFailed) {
    if (!retried) {
      if (node_form) {
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, fn, "Retrying rpc peer={} op={}", peer(),
                    op());
      } else {
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, fn, "Retrying rpc osd={} msg={}", peer(),
                    op());
      }
      // Not cleared again during the call. With the results RpcSendFailed, TryAgain, RpcSendFailed
      // in the node form, the first repeats, the second pauses, and the third finds the flag set
      // and is returned.
      retried = true;
      return Next::kRetry;
    }
    NIMB_LOG_AS(LogTopic::communication, kLogWarn, fn, "Retried rpc peer={} msg={} err={}", peer(),
                op(), r);
    return Next::kReturn;
  }
  // Leaves `retried` alone, so a pause does not cost the one retry. In the OSD form TryAgain falls
  // through and goes back to the caller.
  if (r == NimbErr::TryAgain && node_form) {
    NIMB_LOG_AS(LogTopic::communication, kLogDbg, fn, "Will retry peer={} msg_type={} err=EAGAIN",
                peer(), op());
    return Next::kPause;
  }
  if (retried) {
    NIMB_LOG_AS(LogTopic::communication, kLogDbg, fn, "Retried rpc peer={} msg={} err={}", peer(),
                op(), r);
  }
  // Converted only after the retry branch above, so a WouldBlock is reported as a send failure
  // without being repeated. `r` is a reference, which is how RunPasses comes to return the new
  // value.
  if (r == NimbErr::WouldBlock) r = NimbErr::RpcSendFailed;
  return Next::kReturn;
}

// Runs passes (`pass` tells whether it sent and to which id) until the
// result of an exchange is final; `pause` waits before a repeat that the
// peer asked for.
template <typename Id, typename Pass, typename PeerText, typename Pause>
NimbErr RunPasses(ReqRespArgs& args, bool node_form, char const* fn, Pass const& pass,
                  PeerText const& peer_text, Pause const& pause) {
  auto op = [&] { return OpCodeKV::toStr(args.req_msg->msgType); };
  bool retried = false;
  for (;;) {
    bool sent = false;
    // Filled by each pass, so the log names the member that this attempt contacted, which may
    // differ from the previous one after a switch-over.
    Id id = 0;
    NimbErr r = pass(&sent, &id);
    // Final even when the value looks repeatable: RpcSendFailed for a down target, or TryAgain
    // from the check against sending to oneself, reaches the caller with no retry and no pause.
    if (!sent) return r;
    switch (AfterExchange(
        r, retried, node_form, fn, [&] { return peer_text(id); }, op)) {
      case Next::kReturn:
        return r;
      case Next::kRetry:
        break;
      case Next::kPause:
        pause();
        break;
    }
  }
}

// Puts a node into the exchange's arguments and takes it out again.
class BorrowedNode {
 public:
  BorrowedNode(ReqRespArgs& args, Node* node) : args_(args) { args_.node = node; }
  // The reset matters to the next pass too: NodePass takes a non-null node for the caller's own,
  // and would skip the registry and use a pointer whose owner has been released.
  ~BorrowedNode() { args_.node = nullptr; }
  BorrowedNode(BorrowedNode const&) = delete;
  BorrowedNode& operator=(BorrowedNode const&) = delete;

 private:
  ReqRespArgs& args_;
};

constexpr char kNodeFn[] = "SendReqToNode";
constexpr char kOsdFn[] = "SendReqToOsd";

}  // namespace

NimbErr RoutedMsgLibExecutor::ExchangeWith(ReqRespArgs& args, Node* node, bool* sent) {
  BorrowedNode borrowed(args, node);
  *sent = true;
  return SendReqComm(&args);
}

void RoutedMsgLibExecutor::PauseBeforeTryAgain() { std::this_thread::sleep_for(kTryAgainPause); }

NimbErr RoutedMsgLibExecutor::NodePass(ReqRespNode& target, ReqRespArgs& args, bool* sent,
                                       uint32_t* peer) {
  *sent = false;
  NodeStoreServers& registry = *target.node_store;
  // At the points where this is called, a non-null node can only be the caller's, since the
  // registry's node is not yet in place. Its type then takes precedence over the registry's in the
  // log.
  auto type_text = [&] {
    return NodeTypeToStr(args.node != nullptr ? args.node->type.load() : registry.type());
  };
  uint32_t id = target.node_id;
  *peer = id;

  if (target.mirror_mapper != nullptr) {
    const uint16_t member =
        Member(target.mirror_mapper->Find(static_cast<uint16_t>(id)), target.use_slave);
    // Zero stands for a group or member that does not exist, so it must not go on as a node id.
    if (member == 0) {
      NIMB_LOG_AS(LogTopic::communication, kLogWarn, kNodeFn,
                  "Invalid node mirror group. peer_node_id={}, node_type={}", id, type_text());
      return NimbErr::UknownNode;
    }
    id = member;
    *peer = id;
    AbstractApp* app = PThread::GetCurrentApp();
    LocalNode const* local = app != nullptr ? app->local_node() : nullptr;
    // A slave member equal to the local node means the roles have changed. With no current app or
    // no local node the comparison is skipped.
    if (target.use_slave && local != nullptr && id == local->num_id) {
      NIMB_LOG_AS(LogTopic::communication, kLogWarn, kNodeFn,
                  "Failed to send to myself when forward to mirror, maybe master/slave "
                  "switch-overed");
      return NimbErr::TryAgain;
    }
  }

  if (target.state_store != nullptr) {
    CombinedOsdState state;
    if (!target.state_store->GetState(static_cast<uint16_t>(id), &state)) {
      NIMB_LOG_AS(LogTopic::communication, kLogDbg, kNodeFn,
                  "Node has unknown state. peer_node_id={}", id);
      return NimbErr::RpcSendFailed;
    }
    switch (Judge(state, target, true)) {
      case Verdict::kGo:
        break;
      case Verdict::kDown:
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, kNodeFn,
                    "Skipping comm with down node. peer_node_id={}, node_type={}", id, type_text());
        return NimbErr::RpcSendFailed;
      case Verdict::kMirrorRefused:
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, kNodeFn,
                    "Skipping comm with mirror node. peer_node_id={}, node_state={}, node_type={}",
                    id, OsdStateStore::StateToStr(state.consistency_state), type_text());
        return NimbErr::RpcSendFailed;
    }
  }

  // Reached only after the id passed its checks. The exchange bypasses ExchangeWith here, so the
  // caller's node stays in `args` afterwards.
  if (args.node != nullptr) {
    *sent = true;
    return SendReqComm(&args);
  }
  // This reference keeps the node alive during the exchange, as `args` holds only a raw pointer.
  std::shared_ptr<Node> node = registry.RefNode(id);
  if (node == nullptr) {
    NIMB_LOG_AS(LogTopic::communication, kLogWarn, kNodeFn,
                "Unknown node id. peer_node_id={}, node_type={}", id,
                NodeTypeToStr(registry.type()));
    return NimbErr::UknownNode;
  }
  return ExchangeWith(args, node.get(), sent);
}

NimbErr RoutedMsgLibExecutor::SendReqToNode(ReqRespNode* target, ReqRespArgs* args) {
  return RunPasses<uint32_t>(
      *args, true, kNodeFn,
      [&](bool* sent, uint32_t* id) { return NodePass(*target, *args, sent, id); },
      [&](uint32_t id) { return target->node_store->ToStr(id); }, [&] { PauseBeforeTryAgain(); });
}

NimbErr RoutedMsgLibExecutor::OsdPass(ReqRespOsd& target, ReqRespArgs& args, bool* sent,
                                      uint16_t* osd) {
  *sent = false;
  uint16_t id = target.osd_id;
  *osd = id;

  if (target.mirror_mapper != nullptr || target.standby_mapper != nullptr) {
    const bool mirror = target.mirror_mapper != nullptr;
    const OsdGroup group =
        mirror ? target.mirror_mapper->Find(id) : target.standby_mapper->Find(id);
    const uint16_t member = Member(group, target.use_slave);
    if (member == 0) {
      if (mirror) {
        NIMB_LOG_AS(LogTopic::communication, kLogErr, kOsdFn,
                    "Invalid osd mirror group id. osd_id={}", id);
      } else {
        NIMB_LOG_AS(LogTopic::communication, kLogErr, kOsdFn,
                    "Invalid osd standby group id. osd_id={}", id);
      }
      return NimbErr::UnknownOsd;
    }
    id = member;
    *osd = id;
  }

  // Set again in each pass, starting from the target's own id and not from the message, so a
  // repeat can address a new master. It precedes the state check, so a refused request carries the
  // resolved id as well.
  args.req_msg->msgTargetID = id;

  if (target.state_store != nullptr) {
    CombinedOsdState state;
    if (!target.state_store->GetState(id, &state)) {
      // Separates an OSD that is mapped but has no recorded state, reported as a send failure,
      // from one that the mapper does not know either.
      if (target.osd_mapper->HasOsd(id)) {
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, kOsdFn, "Osd has unknown state. osd_id={}",
                    id);
        return NimbErr::RpcSendFailed;
      }
      return NimbErr::UnknownOsd;
    }
    switch (Judge(state, target, false)) {
      case Verdict::kGo:
        break;
      case Verdict::kDown:
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, kOsdFn,
                    "Skipping comm with down osd id. osd_id={}", id);
        return NimbErr::RpcSendFailed;
      case Verdict::kMirrorRefused:
        NIMB_LOG_AS(LogTopic::communication, kLogDbg, kOsdFn,
                    "Skipping comm with mirror osd id. osd_id={}, osd_state={}", id,
                    OsdStateStore::StateToStr(state.consistency_state));
        return NimbErr::RpcSendFailed;
    }
  }

  std::shared_ptr<Node> node = target.node_store->RefNodeByOsdID(id, target.osd_mapper, nullptr);
  if (node == nullptr) {
    NIMB_LOG_AS(LogTopic::communication, kLogWarn, kOsdFn,
                "Failed to resolve stor server. osd_id={}", id);
    return NimbErr::UknownNode;
  }
  return ExchangeWith(args, node.get(), sent);
}

NimbErr RoutedMsgLibExecutor::SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args) {
  // The pause is empty because the `false` for the node form keeps AfterExchange from asking for
  // one.
  return RunPasses<uint16_t>(
      *args, false, kOsdFn,
      [&](bool* sent, uint16_t* id) { return OsdPass(*target, *args, sent, id); },
      [](uint16_t id) { return id; }, [] {});
}
