/*
 * Turns lists of results into scripted replies for the wire peer, and turns the frames the peer
 * recorded back into plain request structs. The answering methods build one action per list entry
 * and hand the batch to the peer under the request's message type. The reading methods walk the
 * peer's records afresh on each call, so no decoded request is kept here and a later call can
 * return more than an earlier one.
 */
#include "testing/mgmt_fake.h"

#include <utility>

#include "msgs/create_groups_snapshot_msg.h"
#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/set_mirror_group_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"

namespace {

constexpr size_t kHeaderSize = 40;

// Decodes the payload of a received frame into `msg`.
bool DecodeFrame(WirePeer::Received const& m, NetMessage& msg) {
  // Without this check the unsigned subtraction below would wrap for a short frame: 39 - 40
  // becomes a huge length. A frame of exactly 40 bytes passes and decodes an empty payload.
  if (m.frame.size() < kHeaderSize) return false;
  return msg.DecodePayload(m.frame.data() + kHeaderSize, m.frame.size() - kHeaderSize);
}

// The received requests of type Msg, each decoded and handed to `fill`
// (after `decoded` is set) while its frame lives.
template <typename Msg, typename Out, typename Fill>
std::vector<Out> DecodeAll(WirePeer const& peer, Fill fill) {
  std::vector<Out> out;
  for (auto const& m : peer.Messages()) {
    if (m.type != Msg::kType) continue;
    // Made anew for each frame, so no field of one request carries over into the next.
    Msg msg;
    Out r;
    // A frame that fails to decode still yields an entry, so the size of the result is the number
    // of requests of this type, good or bad.
    r.decoded = DecodeFrame(m, msg);
    fill(msg, r);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

MgmtFake::MgmtFake(std::vector<std::string> addrs) : peer_(std::move(addrs)) {}

WirePeer::Action MgmtFake::SetMirrorGroupReply(SetMirrorGroupAnswer const& answer) {
  return WirePeer::Action::Reply(
      SetMirrorGroupRespMsg(static_cast<uint32_t>(answer.result), answer.group_id));
}

WirePeer::Action MgmtFake::GroupsSnapshotReply(NimbErr result) {
  return WirePeer::Action::Reply(CreateGroupsSnapshotRespMsg(static_cast<uint32_t>(result)));
}

void MgmtFake::AnswerSetMirrorGroup(std::vector<SetMirrorGroupAnswer> const& answers) {
  std::vector<WirePeer::Action> actions;
  for (auto const& a : answers) actions.push_back(SetMirrorGroupReply(a));
  peer_.Script(SetMirrorGroupMsg::kType, std::move(actions));
}

void MgmtFake::AnswerGroupsSnapshot(std::vector<NimbErr> const& results) {
  std::vector<WirePeer::Action> actions;
  for (NimbErr r : results) actions.push_back(GroupsSnapshotReply(r));
  peer_.Script(CreateGroupsSnapshotMsg::kType, std::move(actions));
}

std::vector<MgmtFake::SetMirrorGroupRequest> MgmtFake::SetMirrorGroupRequests() const {
  return DecodeAll<SetMirrorGroupMsg, SetMirrorGroupRequest>(
      peer_, [](SetMirrorGroupMsg const& msg, SetMirrorGroupRequest& r) {
        r.node_type = msg.node_type;
        r.master_id = msg.master_id;
        r.slave_id = msg.slave_id;
        r.group_id = msg.group_id;
        r.flag = msg.flag;
        // The decoded id points into the frame: copied while the frame lives.
        if (r.decoded) r.ack_id.assign(msg.ackID, msg.ackIDLen);
      });
}

std::vector<MgmtFake::GroupsSnapshotRequest> MgmtFake::GroupsSnapshotRequests() const {
  return DecodeAll<CreateGroupsSnapshotMsg, GroupsSnapshotRequest>(
      peer_, [](CreateGroupsSnapshotMsg const& msg, GroupsSnapshotRequest& r) {
        r.node_type = msg.node_type;
        r.group_ids = msg.text;
      });
}
