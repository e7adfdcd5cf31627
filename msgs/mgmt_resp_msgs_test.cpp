// The management service's answers that the management queries decode.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/down_osd_resp_msg.h"
#include "msgs/get_osd_mappings_resp_msg.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/get_states_and_mirror_groups_resp_msg.h"
#include "msgs/group_lists_resp_msg.h"
#include "msgs/msg_factory_test_util.h"
#include "msgs/op_code_kv.h"
#include "msgs/recycle_resp_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"
#include "msgs/wire_test_util.h"

namespace {

using wiretest::Bytes;

// Drops the 40-byte header that precedes the payload in an encoded message.
Bytes Payload(NetMessage const& m) {
  Bytes all = wiretest::EncodeToBytes(m);
  return Bytes(all.begin() + 40, all.end());
}

// Bypasses the header, so the feature flags of m stay as the caller left them.
bool Decode(NetMessage& m, Bytes const& payload) {
  return m.DecodePayload(reinterpret_cast<char const*>(payload.data()), payload.size());
}

// A list is a size word, a count and the items, and the size includes both leading words: two
// 16-bit items give 4 + 4 + 4 = 12, and one 32-bit item gives 12 as well.
TEST(MgmtRespMsgsTest, IntegerListsCarrySizeCountAndItems) {
  GetOsdMappingsRespMsg out;
  out.osd_ids = {1, 0x0203};
  out.node_ids = {0x04050607};
  const Bytes golden = {12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 3, 2,   // u16 list
                        12, 0, 0, 0, 1, 0, 0, 0, 7, 6, 5, 4};  // u32 list
  EXPECT_EQ(Payload(out), golden);

  GetOsdMappingsRespMsg in;
  ASSERT_TRUE(Decode(in, golden));
  EXPECT_EQ(in.osd_ids, out.osd_ids);
  EXPECT_EQ(in.node_ids, out.node_ids);

  // Every truncation fails.
  for (size_t n = 0; n < golden.size(); ++n) {
    // At n = 12 the first list is complete and the second is absent; that must fail too and not
    // pass as an empty list.
    GetOsdMappingsRespMsg cut;
    EXPECT_FALSE(Decode(cut, Bytes(golden.begin(), golden.begin() + n))) << n;
  }
}

TEST(MgmtRespMsgsTest, HostileListCountsFailBeforeReading) {
  // A count of 2^32-1 items behind a field that claims its size.
  Bytes bomb = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // For 16-bit items this count needs 2^33 + 6 bytes with the two leading words, more than a
  // 32-bit size word can state, so size and count cannot agree.
  GetOsdMappingsRespMsg m;
  m.osd_ids = {9};
  EXPECT_FALSE(Decode(m, bomb));
  // A size word that disagrees with the count.
  Bytes wrong_size = {14, 0, 0, 0, 2, 0, 0, 0, 1, 0, 3, 2, 0, 0};
  // Two 16-bit items make 12 bytes, but the size word says 14.
  EXPECT_FALSE(Decode(m, wrong_size));

  recycle::RecycleRespMsg r;
  // A leading word of 2^31 - 1 with nothing behind it.
  EXPECT_FALSE(Decode(r, Bytes{0xff, 0xff, 0xff, 0x7f}));
}

TEST(MgmtRespMsgsTest, RoundTripsOfTheListAnswers) {
  GetMirrorGroupsRespMsg g;
  g.group_ids = {5, 6};
  g.masters = {1, 3};
  g.slaves = {2, 4};
  GetStandbyGroupsRespMsg sg;
  // Decodes one class's payload with another class, which shows that the two answers share a
  // layout. Their type numbers, checked below, tell them apart.
  ASSERT_TRUE(Decode(sg, Payload(g)));
  EXPECT_EQ(sg.group_ids, g.group_ids);
  EXPECT_EQ(sg.masters, g.masters);
  EXPECT_EQ(sg.slaves, g.slaves);
  EXPECT_EQ(GetMirrorGroupsRespMsg().msgType, 1048);
  EXPECT_EQ(GetGroupsSnapshotRespMsg().msgType, 1112);
  EXPECT_EQ(GetStandbyGroupsRespMsg().msgType, 1080);

  GetOsdStatesRespMsg s;
  s.ids = {7};
  s.reach_states = {2};
  s.consistency_states = {1};
  GetOsdStatesRespMsg s2;
  ASSERT_TRUE(Decode(s2, Payload(s)));
  EXPECT_EQ(s2.reach_states, s.reach_states);
  EXPECT_EQ(s2.consistency_states, s.consistency_states);

  GetStatesAndMirrorGroupsRespMsg c;
  c.target_ids = {1};
  c.reach_states = {0};
  c.consistency_states = {2};
  c.group_ids = {3};
  c.masters = {1};
  c.slaves = {2};
  c.cidr_reach_text = "net1:0";
  GetStatesAndMirrorGroupsRespMsg c2;
  ASSERT_TRUE(Decode(c2, Payload(c)));
  EXPECT_EQ(c2.target_ids, c.target_ids);
  EXPECT_EQ(c2.slaves, c.slaves);
  EXPECT_EQ(c2.cidr_reach_text, "net1:0");

  DownOsdRespMsg d(20);
  DownOsdRespMsg d2;
  ASSERT_TRUE(Decode(d2, Payload(d)));
  EXPECT_EQ(d2.result, 20u);

  recycle::RecycleRespMsg r;
  recycle::Recycle rec;
  rec.codever = -1;
  rec.path = "/t";
  rec.active = true;
  // Needs more than 32 bits; cut to 32 it would come back as 0.
  rec.space_used = 1LL << 40;
  r.records[4] = rec;
  // A default record next to a filled one covers the empty path, and the keys go in out of
  // ascending order.
  r.records[2] = recycle::Recycle{};
  const Bytes rp = Payload(r);
  recycle::RecycleRespMsg r2;
  ASSERT_TRUE(Decode(r2, rp));
  ASSERT_EQ(r2.records.size(), 2u);
  EXPECT_EQ(r2.records.at(4).path, "/t");
  EXPECT_EQ(r2.records.at(4).codever, -1);
  EXPECT_TRUE(r2.records.at(4).active);
  EXPECT_EQ(r2.records.at(4).space_used, 1LL << 40);
  recycle::RecycleRespMsg cut;
  // Filled beforehand so that the failed decode can be seen to leave it alone. The records may
  // therefore be replaced only once the whole payload has been read.
  cut.records[1] = rec;
  EXPECT_FALSE(Decode(cut, Bytes(rp.begin(), rp.end() - 1)));
  EXPECT_EQ(cut.records.size(), 1u);  // left as it was
}

// The two answers of mirror-group creation: golden payloads, every
// truncation refused, and the test factory builds them from a received frame
// under their catalogue names.
TEST(MgmtRespMsgsTest, MirrorGroupCreationAnswers) {
  SetMirrorGroupRespMsg set(7, 0x0102);  // AlreadyExist, group 258
  // A 32-bit result followed by a 16-bit group id, low byte first: 0x0102 becomes 2, 1.
  const Bytes set_golden = {7, 0, 0, 0, 2, 1};
  EXPECT_EQ(Payload(set), set_golden);
  CreateGroupsSnapshotRespMsg snap(9);  // InUse
  const Bytes snap_golden = {9, 0, 0, 0};
  EXPECT_EQ(Payload(snap), snap_golden);

  // The prefix of four bytes holds the whole result but no group id, and is refused like the
  // shorter ones.
  for (size_t n = 0; n < set_golden.size(); ++n) {
    SetMirrorGroupRespMsg cut;
    EXPECT_FALSE(Decode(cut, Bytes(set_golden.begin(), set_golden.begin() + n))) << n;
  }
  for (size_t n = 0; n < snap_golden.size(); ++n) {
    CreateGroupsSnapshotRespMsg cut;
    EXPECT_FALSE(Decode(cut, Bytes(snap_golden.begin(), snap_golden.begin() + n))) << n;
  }

  TestMsgFactory factory;
  struct Row {
    uint16_t type;
    Bytes payload;
    const char* name;
  };
  for (Row const& r : {Row{1046, set_golden, "SetMirrorGroupResp"},
                       Row{1110, snap_golden, "CreateGroupsSnapshotResp"}}) {
    SCOPED_TRACE(r.name);
    // A local, writable buffer, because the factory takes a non-const pointer. It is declared
    // before the message, which may point into it and so must be destroyed first.
    Bytes frame = wiretest::Frame(r.type, r.payload);
    std::unique_ptr<NetMessage> msg(
        factory.ConstructFromRawBuf(reinterpret_cast<char*>(frame.data()), frame.size()));
    // The fuzz driver treats type 0 as a refused buffer, so this also shows that the frame was
    // accepted.
    ASSERT_EQ(msg->msgType, r.type);
    EXPECT_EQ(Payload(*msg), r.payload);
    EXPECT_EQ(OpCodeKV::toStr(r.type), r.name);
  }
  Bytes frame = wiretest::Frame(1046, set_golden);
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(frame.data()), frame.size()));
  // The factory returns the base type; the cast proves that the right class was built and gives
  // access to its fields.
  auto* got = dynamic_cast<SetMirrorGroupRespMsg*>(msg.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->result, 7u);
  EXPECT_EQ(got->group_id, 0x0102);
}

}  // namespace
