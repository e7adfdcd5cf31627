/*
 * Pins the wire payloads of the management requests byte by byte, along with their type numbers,
 * feature masks, flag removal and log text. A table of cases drives the first test: each case
 * builds a message, compares its payload with a hex golden, decodes the golden into an empty
 * message and encodes that again. Feature flags travel in the header, not in the payload, so a
 * test has to set them on the receiving message before it decodes. The later tests cover malformed
 * input and defaults outside the table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msgs/create_groups_snapshot_msg.h"
#include "msgs/down_osd_msg.h"
#include "msgs/get_all_mgr_ip_msg.h"
#include "msgs/get_groups_snapshot_msg.h"
#include "msgs/get_mirror_groups_msg.h"
#include "msgs/get_nodes_msg.h"
#include "msgs/get_osd_mappings_msg.h"
#include "msgs/get_osd_states_msg.h"
#include "msgs/get_pool_msg.h"
#include "msgs/get_s3_info_msg.h"
#include "msgs/get_standby_groups_msg.h"
#include "msgs/get_states_and_mirror_groups_msg.h"
#include "msgs/heartbeat_request_msg.h"
#include "msgs/payload_test_util.h"
#include "msgs/recycle_msg.h"
#include "msgs/set_mirror_group_msg.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace {

// The recycle-information query as its sender builds it.
std::unique_ptr<recycle::RecycleMsg> RecycleQuery(uint32_t op, std::string path = "") {
  auto m = std::make_unique<recycle::RecycleMsg>(op);
  m->path = std::move(path);
  m->active = true;
  // Appears in the goldens as eight ff bytes, which pins the field's width at 64 bits.
  m->expire_time = -1;
  return m;
}

// Both members that make messages are factories because a NetMessage cannot be copied and the test
// needs two fresh receivers per case. The golden holds the payload alone, without the 40-byte
// header.
struct Case {
  char const* name;
  std::function<std::unique_ptr<NetMessage>()> build;
  std::function<std::unique_ptr<NetMessage>()> empty;
  char const* golden;
};

template <typename M>
std::unique_ptr<NetMessage> Empty() {
  return std::make_unique<M>();
}

// Takes the concrete type and returns the base pointer, so a case can set the flags in one
// expression. They must be in place before encoding, because they select which fields are written.
template <typename M>
std::unique_ptr<NetMessage> WithFeatures(std::unique_ptr<M> m, uint16_t features) {
  m->msgFeatureFlags = features;
  return m;
}

std::unique_ptr<NetMessage> EmptyRecycle() { return std::make_unique<recycle::RecycleMsg>(); }

// Integers are little-endian: the page size 5000 is 0x1388 and appears as 88 13 00 00. It is sent
// under feature 0x10, which 0x17 contains and 0x87 lacks. Snapshot text is a length, the
// characters, a terminator and zeros up to a multiple of four, so lengths 0, 2 and 3 all give
// 12-byte payloads.
const std::vector<Case> kCases = {
    {"GetNodes plain",
     [] { return WithFeatures(std::make_unique<GetNodesMsg>(NodeType::mds), 0x87); },
     Empty<GetNodesMsg>, "01 00 00 00"},
    {"GetNodes paged",
     [] { return WithFeatures(std::make_unique<GetNodesMsg>(NodeType::client, 0, 5000), 0x17); },
     Empty<GetNodesMsg>, "03 00 00 00 00 00 00 00 88 13 00 00"},
    {"GetMirrorGroups", [] { return std::make_unique<GetMirrorGroupsMsg>(NodeType::oss); },
     Empty<GetMirrorGroupsMsg>, "02 00 00 00"},
    {"GetOsdStates", [] { return std::make_unique<GetOsdStatesMsg>(NodeType::mds); },
     Empty<GetOsdStatesMsg>, "01 00 00 00"},
    {"GetStatesAndMirrorGroups",
     [] { return WithFeatures(std::make_unique<GetStatesAndMirrorGroupsMsg>(NodeType::oss), 0x2); },
     Empty<GetStatesAndMirrorGroupsMsg>, "02 00 00 00"},
    {"GetGroupsSnapshot", [] { return std::make_unique<GetGroupsSnapshotMsg>(NodeType::oss); },
     Empty<GetGroupsSnapshotMsg>, "02 00 00 00"},
    {"DownOsd osd",
     [] {
       auto m = std::make_unique<DownOsdMsg>();
       m->osd_id = 7;
       // Must not reach the wire: under feature 0x1 the golden is just the 16-bit osd_id.
       m->node_type = 9;
       return WithFeatures(std::move(m), 0x1);
     },
     Empty<DownOsdMsg>, "07 00"},
    {"DownOsd node",
     [] {
       auto m = std::make_unique<DownOsdMsg>();
       // Without feature 0x1 this value stays off the wire, and the golden holds node_type and
       // node_id as two 32-bit words.
       m->osd_id = 7;
       m->node_type = 2;
       m->node_id = 5;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<DownOsdMsg>, "02 00 00 00 05 00 00 00"},
    {"Recycle op 1", [] { return RecycleQuery(1); }, EmptyRecycle, "01 00 00 00 00 00 00 00"},
    {"Recycle op 0", [] { return RecycleQuery(0, "/r"); }, EmptyRecycle,
     "00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 2f 72 00 01 ff ff ff ff ff ff ff ff 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"Recycle op 3",
     [] {
       auto m = RecycleQuery(3, "");
       // The fields get different values so that a swap would show in the golden: codever -2
       // becomes fe ff ff ff, and value becomes 11 00 00 00.
       m->codever = -2;
       m->value = 0x11;
       m->inode_used = 1;
       m->space_used = 2;
       m->threads = 3;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     EmptyRecycle,
     "03 00 00 00 fe ff ff ff 11 00 00 00 00 00 00 00 00 01 ff ff ff ff ff ff ff ff 01 00 00 00 "
     "00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00"},
    {"Recycle op 9", [] { return RecycleQuery(9); }, EmptyRecycle, "09 00 00 00"},
    {"SetMirrorGroup",
     [] { return std::make_unique<SetMirrorGroupMsg>(NodeType::oss, 3, 4, 0, true); },
     Empty<SetMirrorGroupMsg>, "02 00 00 00 03 00 04 00 00 00 01 00 00 00 00 00"},
    {"SetMirrorGroup ack",
     [] {
       auto m = std::make_unique<SetMirrorGroupMsg>(NodeType::mds, 1, 2, 6, true);
       // The ack is sent as its length, its bytes and a terminator that the length does not count:
       // 02 00 00 00 61 62 00. An empty ack still takes five bytes, as the case before this one
       // shows.
       m->SetAckID("ab", 2);
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<SetMirrorGroupMsg>, "01 00 00 00 01 00 02 00 06 00 01 02 00 00 00 61 62 00"},
    {"CreateGroupsSnapshot 2",
     [] { return std::make_unique<CreateGroupsSnapshotMsg>(NodeType::oss, "ab"); },
     Empty<CreateGroupsSnapshotMsg>, "02 00 00 00 02 00 00 00 61 62 00 00"},
    {"CreateGroupsSnapshot 3",
     [] { return std::make_unique<CreateGroupsSnapshotMsg>(NodeType::oss, "abc"); },
     Empty<CreateGroupsSnapshotMsg>, "02 00 00 00 03 00 00 00 61 62 63 00"},
    {"CreateGroupsSnapshot 0",
     [] { return std::make_unique<CreateGroupsSnapshotMsg>(NodeType::oss, ""); },
     Empty<CreateGroupsSnapshotMsg>, "02 00 00 00 00 00 00 00 00 00 00 00"},
};

TEST(MgmtMsgsTest, GoldenPayloadsRoundTripAndTruncation) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NetMessage> sent = c.build();
    EXPECT_EQ(Hex(Payload(*sent)), c.golden);
    // Declared before the receivers so that it outlives them, since a decoded message may keep
    // pointers into the buffer.
    std::vector<char> bytes = Unhex(c.golden);
    std::unique_ptr<NetMessage> in = c.empty();
    // Without this the two bytes of the "DownOsd osd" case would be read as the eight-byte node
    // form.
    in->msgFeatureFlags = sent->msgFeatureFlags;
    ASSERT_TRUE(in->DecodePayload(bytes.data(), bytes.size()));
    // Encoding the decoded message again compares every field on the wire at once, without naming
    // the fields of each class.
    EXPECT_EQ(Hex(Payload(*in)), c.golden);
    std::unique_ptr<NetMessage> cut = c.empty();
    cut->msgFeatureFlags = sent->msgFeatureFlags;
    // One missing byte at the end must already be refused, so the last field is bounds-checked
    // too.
    EXPECT_FALSE(cut->DecodePayload(bytes.data(), bytes.size() - 1));
  }
}

TEST(MgmtMsgsTest, TypesMasksAndEmptyPayloads) {
  struct Row {
    std::unique_ptr<NetMessage> msg;
    uint16_t type;
    uint32_t mask;
    size_t payload;
  };
  // A plain array, because a Row owns its message and can only be moved, while a vector's
  // initializer list would have to copy it. The sizes are those of default messages with no
  // feature set: DownOsd therefore counts 8 bytes for its node form, and RecycleMsg 46 for its
  // long form with an empty path.
  Row rows[] = {
      {std::make_unique<GetNodesMsg>(), 1017, 0x1ff, 4},
      {std::make_unique<HeartbeatRequestMsg>(), 1019, 0x3f, 0},
      {std::make_unique<GetOsdMappingsMsg>(), 1025, 0, 0},
      {std::make_unique<SetMirrorGroupMsg>(), 1045, 0, 16},
      {std::make_unique<GetMirrorGroupsMsg>(), 1047, 0, 4},
      {std::make_unique<GetOsdStatesMsg>(), 1049, 0, 4},
      {std::make_unique<GetStatesAndMirrorGroupsMsg>(), 1053, 0x3, 4},
      {std::make_unique<GetPoolMsg>(), 1066, 0, 0},
      {std::make_unique<GetStandbyGroupsMsg>(), 1079, 0, 0},
      {std::make_unique<CreateGroupsSnapshotMsg>(), 1109, 0, 12},
      {std::make_unique<GetGroupsSnapshotMsg>(), 1111, 0, 4},
      {std::make_unique<DownOsdMsg>(), 1135, 0x1, 8},
      {std::make_unique<GetS3InfoMsg>(), 1145, 0x1f, 0},
      {std::make_unique<GetAllMgrIpMsg>(), 1173, 0x1, 0},
      {std::make_unique<recycle::RecycleMsg>(), 1198, 0, 46},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.msg->msgType, r.type);
    EXPECT_EQ(r.msg->GetFeatureMask(), r.mask);
    EXPECT_EQ(Payload(*r.msg).size(), r.payload);
    // RecycleMsg has its own text, which RecycleText checks; the others fall back to the base
    // class text.
    if (r.type != 1198) {
      EXPECT_EQ(r.msg->ToStr(), "NoMsgDetails");
    }
  }
}

// The start value 0x1d is 0x10 + 0x08 + 0x04 + 0x01. The three removals clear 0x04, 0x01 and 0x08
// in turn, and 0x10 must survive them.
TEST(MgmtMsgsTest, HeartbeatFlagRemoval) {
  HeartbeatRequestMsg m;
  m.msgFeatureFlags = 0x1d;
  m.RemoveSyncNicFlag();
  EXPECT_EQ(m.msgFeatureFlags, 0x19);
  m.RemoveIpv6Flag();
  EXPECT_EQ(m.msgFeatureFlags, 0x18);
  m.RemoveVersionInfo();
  EXPECT_EQ(m.msgFeatureFlags, 0x10);
  // Removing a flag that is already gone changes nothing, so the hooks must clear their bit and
  // not toggle it.
  m.RemoveSyncNicFlag();
  m.RemoveIpv6Flag();
  m.RemoveVersionInfo();
  EXPECT_EQ(m.msgFeatureFlags, 0x10);
  EXPECT_TRUE(Payload(m).empty());
}

TEST(MgmtMsgsTest, ShortAndHostilePayloads) {
  // A paged GetNodes payload of 8 bytes keeps the cursor and zeroes the page.
  std::vector<char> paged = Unhex("03 00 00 00 09 00 00 00");
  GetNodesMsg nodes;
  nodes.msgFeatureFlags = 0x10;
  // A failed decode does not roll back: fields read before the data ran out keep their new values,
  // so a caller must check the result before using them.
  EXPECT_FALSE(nodes.DecodePayload(paged.data(), paged.size()));
  EXPECT_EQ(nodes.cursor, 9u);
  EXPECT_EQ(nodes.page_size, 0u);

  // The 16-byte form with an empty ack, less its final terminator byte.
  std::vector<char> mirror15 = Unhex("02 00 00 00 03 00 04 00 00 00 01 00 00 00 00");
  SetMirrorGroupMsg group;
  EXPECT_FALSE(group.DecodePayload(mirror15.data(), mirror15.size()));

  // Length fields of the largest 32-bit value fail without reading past the
  // payload (ASan watches the reads).
  std::vector<char> huge_ack = Unhex("02 00 00 00 03 00 04 00 00 00 01 ff ff ff ff 00");
  // A length of 0xffffffff plus one for the terminator wraps to 0 in 32 bits, so the bounds check
  // must not depend on such a sum.
  SetMirrorGroupMsg g2;
  EXPECT_FALSE(g2.DecodePayload(huge_ack.data(), huge_ack.size()));
  std::vector<char> huge_text = Unhex("02 00 00 00 ff ff ff ff 00 00 00 00");
  CreateGroupsSnapshotMsg snap;
  EXPECT_FALSE(snap.DecodePayload(huge_text.data(), huge_text.size()));

  // Recycle: op 2 needs its u32; an unknown op needs only the op; the path
  // needs its terminator; any non-zero active byte is true.
  recycle::RecycleMsg r;
  std::vector<char> op2 = Unhex("02 00 00 00 01 00 00");
  EXPECT_FALSE(r.DecodePayload(op2.data(), op2.size()));
  std::vector<char> op7 = Unhex("07 00 00 00");
  EXPECT_TRUE(r.DecodePayload(op7.data(), op7.size()));
  std::vector<char> op0 = Payload(*RecycleQuery(0, "/r"));
  // Byte 19 is the active flag: op, codever, value and path length take 16 bytes, then come "/r"
  // and its terminator at offsets 16 to 18.
  op0[19] = 5;
  EXPECT_TRUE(r.DecodePayload(op0.data(), op0.size()));
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.path, "/r");
  // Overwrites the path's terminator while the length stays correct, so the length alone is not
  // enough for acceptance.
  op0[18] = 'x';
  EXPECT_FALSE(r.DecodePayload(op0.data(), op0.size()));
}

TEST(MgmtMsgsTest, DownOsdFillsOnlyItsForm) {
  std::vector<char> osd = Unhex("07 00");
  DownOsdMsg m;
  // Selects the two-byte form; the second message below leaves the flag clear and gets the node
  // form. In both, the fields of the other form keep their zero defaults.
  m.msgFeatureFlags = 0x1;
  ASSERT_TRUE(m.DecodePayload(osd.data(), osd.size()));
  EXPECT_EQ(m.osd_id, 7);
  EXPECT_EQ(m.node_type, 0u);
  EXPECT_EQ(m.node_id, 0u);
  std::vector<char> node = Unhex("02 00 00 00 05 00 00 00");
  DownOsdMsg n;
  ASSERT_TRUE(n.DecodePayload(node.data(), node.size()));
  EXPECT_EQ(n.osd_id, 0);
  EXPECT_EQ(n.node_type, 2u);
  EXPECT_EQ(n.node_id, 5u);
}

// The text lists fields that op 1 does not send, so it describes the object and not its payload.
TEST(MgmtMsgsTest, RecycleText) {
  EXPECT_EQ(RecycleQuery(1)->ToStr(),
            "(op=1, msg='(codever=0 path= active=true expire_time=-1 inode_used=0 space_used=0 "
            "threads=0)')");
  auto m = RecycleQuery(4294967295u, "/x");
  m->codever = -3;
  m->active = false;
  // Above the signed 32-bit range: printed as signed it would read -294967296.
  m->threads = 4000000000u;
  m->space_used = -9;
  EXPECT_EQ(m->ToStr(),
            "(op=4294967295, msg='(codever=-3 path=/x active=false expire_time=-1 inode_used=0 "
            "space_used=-9 threads=4000000000)')");
}

}  // namespace
