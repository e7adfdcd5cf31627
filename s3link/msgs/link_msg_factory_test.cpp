/*
 * Checks LinkMsgFactory against a table of type numbers and against the tool's factory,
 * NetMessageFactory. The first two tests split the 16-bit type range between them: the 29 numbers
 * in kAnswers must give their own classes, and the other 65507 must give what the tool's factory
 * gives. The last test takes a whole frame through ConstructFromRawBuf, so that the choice of the
 * class and the decoding of its fields are tried together.
 */
#include "s3link/msgs/link_msg_factory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/down_osd_resp_msg.h"
#include "msgs/get_osd_mappings_resp_msg.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/get_states_and_mirror_groups_resp_msg.h"
#include "msgs/group_lists_resp_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/payload_test_util.h"
#include "msgs/recycle_resp_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_dentry_msg.h"
#include "msgs/set_dir_tiering_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"
#include "msgs/unlink_file_msg.h"
#include "msgs/wire_test_util.h"
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"

namespace link_factory_test {

using s3link::LinkMsgFactory;

// The number is written out and not taken from the class's kType: the factory switches on kType,
// so a changed constant would otherwise move both sides of the comparison and go unnoticed.
struct Answer {
  uint16_t type;  // the type number as it travels
  std::type_index cls;
};

// Every answer the factory builds, by the number the services send.
const std::vector<Answer> kAnswers = {
    // management service
    {1018, typeid(GetNodesRespMsg)},
    {1026, typeid(GetOsdMappingsRespMsg)},
    {1046, typeid(SetMirrorGroupRespMsg)},
    {1048, typeid(GetMirrorGroupsRespMsg)},
    {1050, typeid(GetOsdStatesRespMsg)},
    {1054, typeid(GetStatesAndMirrorGroupsRespMsg)},
    {1067, typeid(GetPoolRespMsg)},
    {1080, typeid(GetStandbyGroupsRespMsg)},
    {1110, typeid(CreateGroupsSnapshotRespMsg)},
    {1112, typeid(GetGroupsSnapshotRespMsg)},
    {1136, typeid(DownOsdRespMsg)},
    {1146, typeid(GetS3InfoRespMsg)},
    {1199, typeid(recycle::RecycleRespMsg)},
    // metadata service
    {2036, typeid(LocateOwnerMDSRespMsg)},
    {2046, typeid(GetEntryInfoRespMsg)},
    {2030, typeid(ListDirFromOffsetRespMsg)},
    {2002, typeid(MkDirRespMsg)},
    {2054, typeid(MkFileWithPatternRespMsg)},
    {2004, typeid(RmDirRespMsg)},
    {2008, typeid(UnlinkFileRespMsg)},
    {2050, typeid(SetDentryRespMsg)},
    {2048, typeid(SetDirPatternRespMsg)},
    {1156, typeid(SetDirTieringRespMsg)},
    {1187, typeid(SetFileS3InfoRespMsg)},
    {1191, typeid(SetFileHotSizeRespMsg)},
    {1227, typeid(LinkKvRespMsg)},
    // bucket link
    {2184, typeid(s3link::BucketLinkOpRespMsg)},
    {2190, typeid(s3link::BucketLinkFileOpRespMsg)},
    {2188, typeid(s3link::BucketLinkChunkOpRespMsg)},
};

TEST(LinkMsgFactoryTest, BuildsEveryAnswerAsItsClass) {
  LinkMsgFactory factory;
  NetMessageFactory tool;
  for (Answer const& a : kAnswers) {
    SCOPED_TRACE(a.type);
    // The factory returns a plain owning pointer; the unique_ptr deletes the object at the end of
    // each pass.
    std::unique_ptr<NetMessage> m(factory.ConstructFromMsgType(a.type));
    ASSERT_NE(m, nullptr);
    // typeid of the dereferenced pointer gives the dynamic class, and the comparison is exact: a
    // class derived from the expected one fails too.
    EXPECT_EQ(std::type_index(typeid(*m)), a.cls) << typeid(*m).name();
    // Also shows that the constructor handed its own number to the message base, which the class
    // comparison does not cover.
    EXPECT_EQ(m->msgType, a.type);
    // None of them is one the tool's factory already knows.
    std::unique_ptr<NetMessage> t(tool.ConstructFromMsgType(a.type));
    // An object with type 0 is how the tool's factory answers a number it does not know. A row
    // that it does know would need no case in LinkMsgFactory.
    EXPECT_EQ(t->msgType, 0);
  }
}

TEST(LinkMsgFactoryTest, EveryOtherTypeAsTheToolFactoryBuildsIt) {
  std::set<uint16_t> answers;
  for (Answer const& a : kAnswers) answers.insert(a.type);
  LinkMsgFactory factory;
  NetMessageFactory tool;
  // The counter is wider than the type: a uint16_t would wrap from 0xffff to 0 and the loop would
  // never end.
  for (uint32_t type = 0; type <= 0xffff; ++type) {
    if (answers.count(static_cast<uint16_t>(type)) != 0) continue;
    std::unique_ptr<NetMessage> m(factory.ConstructFromMsgType(static_cast<uint16_t>(type)));
    std::unique_ptr<NetMessage> t(tool.ConstructFromMsgType(static_cast<uint16_t>(type)));
    ASSERT_NE(m, nullptr) << type;
    // This fails for a case added to LinkMsgFactory without a row in kAnswers. ASSERT ends the
    // test at the first difference, which keeps one mistake from being reported for thousands of
    // types.
    ASSERT_EQ(std::type_index(typeid(*m)), std::type_index(typeid(*t))) << type;
    ASSERT_EQ(m->msgType, t->msgType) << type;
  }

  // The tool's own answers and datagrams stay built, and the requests of
  // the bucket link and the metadata and management services are not.
  for (uint16_t type : {1223, 2032, 4003, 4005, 4009, 6008}) {
    // The loop above only compares the two factories and would still pass if both lost a type;
    // here the numbers themselves are required.
    std::unique_ptr<NetMessage> m(factory.ConstructFromMsgType(type));
    EXPECT_EQ(m->msgType, type);
  }
  // All but 1020 and 5000 lie one below a number in kAnswers, as 2183 does below 2184, so an
  // answer class registered one too low shows up here.
  for (uint16_t type : {1017, 1045, 1145, 1155, 1186, 1190, 1226, 2001, 2029, 2035, 2045, 2183,
                        2187, 2189, 1020, 5000}) {
    std::unique_ptr<NetMessage> m(factory.ConstructFromMsgType(type));
    EXPECT_EQ(m->msgType, 0) << type;
  }
}

// A listing page of two entries as a metadata service sends it: result OK,
// next offset 5, names "a" and "bc", types 1 and 2, values (7, 8), (9, 10).
const char kListPagePayload[] =
    "00 00 00 00 05 00 00 00 00 00 00 00 "
    "0d 00 00 00 02 00 00 00 61 00 62 63 00 "
    "0a 00 00 00 02 00 00 00 01 02 "
    "18 00 00 00 02 00 00 00 07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 "
    "18 00 00 00 02 00 00 00 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00";

TEST(LinkMsgFactoryTest, DecodesAReceivedListingPage) {
  const std::vector<char> payload = testing_payload::Unhex(kListPagePayload);
  // The payload is copied because Unhex returns a vector of char and Frame takes Bytes.
  wiretest::Bytes frame = wiretest::Frame(ListDirFromOffsetRespMsg::kType,
                                          wiretest::Bytes(payload.begin(), payload.end()));
  LinkMsgFactory factory;
  std::unique_ptr<NetMessage> m(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(frame.data()), frame.size()));
  // The cast gives null for any other class, so the assertion after it has to come before the
  // fields are read.
  auto* page = dynamic_cast<ListDirFromOffsetRespMsg*>(m.get());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->msgType, 2030);
  // The length counts the whole frame, header included, and not the payload alone.
  EXPECT_EQ(page->msgLength, frame.size());
  EXPECT_EQ(page->RpcResult(), NimbErr::OK);
  EXPECT_EQ(page->next_offset, 5);
  EXPECT_EQ(page->names, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(page->entry_types, (std::list<uint8_t>{1, 2}));
  EXPECT_EQ(page->values_1, (std::list<uint64_t>{7, 8}));
  EXPECT_EQ(page->values_2, (std::list<uint64_t>{9, 10}));

  // The same page cut short inside the second value list is refused.
  frame.resize(frame.size() - 4);
  // The resize dropped 4 of the 8 bytes of the last value and left the bytes before them as they
  // were. reset() deletes the first message, so `page` must not be used from here on.
  m.reset(factory.ConstructFromRawBuf(reinterpret_cast<char*>(frame.data()), frame.size()));
  // Refusal also comes back as an object with type 0 and not as null, the same sign as for an
  // unknown type.
  EXPECT_EQ(m->msgType, 0);
}

}  // namespace link_factory_test
