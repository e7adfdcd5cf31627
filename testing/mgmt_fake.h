// MgmtFake: a scripted management service for tests, over a WirePeer that
// listens on one port of the given loopback addresses. It answers the
// requests that cluster code sends to the master management node from
// scripts of results, in order, and hands back the requests it received,
// decoded. A request type whose script is used up gets the peer's default
// action (for these types: the stream is closed, so the exchange fails).
// The fake owns its peer; `peer()` reaches the peer's other scripts and
// records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "testing/wire_peer.h"

class MgmtFake {
 public:
  struct SetMirrorGroupAnswer {
    NimbErr result = NimbErr::OK;
    uint16_t group_id = 0;  // the id the service set
  };
  // A received SetMirrorGroupMsg; `decoded` is false when its payload did
  // not decode (the other fields are then not meaningful).
  struct SetMirrorGroupRequest {
    bool decoded = false;
    uint32_t node_type = 0;
    uint16_t master_id = 0;
    uint16_t slave_id = 0;
    uint16_t group_id = 0;
    bool flag = false;
    std::string ack_id;
  };
  struct GroupsSnapshotRequest {
    bool decoded = false;
    uint32_t node_type = 0;
    std::string group_ids;
  };

  explicit MgmtFake(std::vector<std::string> addrs = {"127.0.0.1"});

  WirePeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }

  // Answers to the next SetMirrorGroupMsg (1045) and CreateGroupsSnapshotMsg
  // (1109) requests, appended to what is scripted already.
  void AnswerSetMirrorGroup(std::vector<SetMirrorGroupAnswer> const& answers);
  void AnswerGroupsSnapshot(std::vector<NimbErr> const& results);

  // The requests received so far, in arrival order.
  std::vector<SetMirrorGroupRequest> SetMirrorGroupRequests() const;
  std::vector<GroupsSnapshotRequest> GroupsSnapshotRequests() const;

  // The replies themselves, for scripts of the peer mixed with other actions.
  static WirePeer::Action SetMirrorGroupReply(SetMirrorGroupAnswer const& answer);
  static WirePeer::Action GroupsSnapshotReply(NimbErr result);

 private:
  WirePeer peer_;
};
