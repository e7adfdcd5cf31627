// RoutedMsgLibExecutor: the process's request executor once the cluster
// state is linked in. Besides the plain exchanges of MsgLibExecutor it sends
// a request to a node named only by id, or by the id of a mirror group of
// such nodes (SendReqToNode), and to the node serving a storage target, named
// by its OSD id or by a mirror or standby group of OSDs (SendReqToOsd). The
// id is resolved through the stores the caller names in the target record;
// a target whose recorded state says it is down, or a mirror target in a
// state that must not be served, is refused without a send; a failed
// exchange is repeated once, and a node that asks for a retry is asked again
// after a pause.
//
// The executor keeps no state between calls; the stores are read under their
// own locks, one lookup at a time, so any number of threads may route at
// once. Every unit that includes this header installs the routed executor as
// MsgLib::executor_ from its static initialisers: whoever can name a routing
// target gets the executor that can route it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/nimb_err.h"
#include "net/msg_lib_executor.h"

class MirrorMapper;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class StandbyMapper;

// The target of SendReqToNode. The stores are borrowed.
struct ReqRespNode {
  // The node id, or the mirror-group id when `mirror_mapper` is set.
  uint32_t node_id = 0;
  // The registry of the nodes of the target's type.
  NodeStoreServers* node_store = nullptr;
  // States keyed by the low 16 bits of the node id; null skips the checks.
  OsdStateStore* state_store = nullptr;
  // Out: the target's states, written when the state store knows it.
  int32_t reach_state = 0;
  int32_t consistency_state = 0;
  MirrorMapper* mirror_mapper = nullptr;
  // Take the group's slave member instead of its master.
  bool use_slave = false;
};

// The target of SendReqToOsd. The stores are borrowed.
struct ReqRespOsd {
  // The OSD id, or a mirror-group or standby-group id.
  uint16_t osd_id = 0;
  OsdMapper* osd_mapper = nullptr;
  // The registry of the storage nodes.
  NodeStoreServers* node_store = nullptr;
  // OSD states; null skips the checks.
  OsdStateStore* state_store = nullptr;
  // Out: the target's states, written when the state store knows it.
  int32_t reach_state = 0;
  int32_t consistency_state = 0;
  // When set, `osd_id` is a mirror-group id.
  MirrorMapper* mirror_mapper = nullptr;
  // When set and `mirror_mapper` is not, `osd_id` is a standby-group id.
  StandbyMapper* standby_mapper = nullptr;
  bool use_slave = false;
};

class RoutedMsgLibExecutor : public MsgLibExecutor {
 public:
  // The pause before a node that answered TryAgain is asked again.
  static constexpr std::chrono::milliseconds kTryAgainPause{2000};

  RoutedMsgLibExecutor() = default;
  ~RoutedMsgLibExecutor() = default;
  RoutedMsgLibExecutor(RoutedMsgLibExecutor const&) = delete;
  RoutedMsgLibExecutor& operator=(RoutedMsgLibExecutor const&) = delete;

  // `args` is prepared as for SendReqComm. Its node is used when the caller
  // set it (the group mapping and the state checks still apply to the id);
  // otherwise the registry's node is put there for the exchange and the
  // field is null again afterwards. On success the reply is in `args`.
  NimbErr SendReqToNode(ReqRespNode* target, ReqRespArgs* args) override;
  // As above; the node is always the one serving the resolved OSD, and the
  // request's msgTargetID is set to that OSD id.
  NimbErr SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args) override;

 protected:
  // Waits before a node that answered TryAgain is asked again.
  virtual void PauseBeforeTryAgain();

 private:
  // One attempt: resolve, check, exchange. `sent` tells whether the
  // exchange ran (only its result is repeated); `peer` receives the
  // resolved id.
  NimbErr NodePass(ReqRespNode& target, ReqRespArgs& args, bool* sent, uint32_t* peer);
  NimbErr OsdPass(ReqRespOsd& target, ReqRespArgs& args, bool* sent, uint16_t* osd);
  // The exchange with `node`, which is in `args` only for its length.
  NimbErr ExchangeWith(ReqRespArgs& args, Node* node, bool* sent);
};

namespace MsgLib {
// The plain executor that the routed one replaced. It stays alive: a thread
// may have read the pointer before it was replaced.
extern IMsgLibExecutor* replaced_executor_;

// Makes a RoutedMsgLibExecutor the process's executor, once.
struct RoutedExecutorInit {
  RoutedExecutorInit();
};
static RoutedExecutorInit routed_executor_init_;
}  // namespace MsgLib
