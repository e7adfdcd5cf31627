/*
 * Checks the bucket-link messages against fixed payloads and texts. kGolden holds the expected
 * bytes by name; MakeLink, OpMsg and Chunk build filled messages, which the tests encode and
 * compare as hex. The same bytes are then decoded, compared with what was sent, and decoded once
 * more with the last byte missing, which must fail. A link payload carries the version that gates
 * its fields, while chunk payloads depend on msgFeatureFlags, which a test has to set before
 * decoding.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgs/payload_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/msgs/bucket_link_chunk_op_msg.h"
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/msgs/bucket_link_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"
#include "testing/log_capture.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace s3link {
namespace {

// Golden payloads, written from the wire layouts of each message.
const std::map<std::string, std::string> kGolden = {
    {"Op7v7",
     "07 02 07 00 00 00 05 00 00 00 02 00 00 00 2f 64 00 02 01 09 00 00 00 03 00 00 00 02 "
     "01 00 00 00 70 00 03 00 00 00 2a 2e 78 00 02 01 04 00 00 00 05 01 00 00 00 65 00 00 "
     "00 00 00 00 02 02 00 00 00 2e 73 00 01 01 02 01 00 00 00 69 00 01 02 0a 00 00 00 00 "
     "00 00 00 0b 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 01 00 00 00 6d 00 0d 00 00 "
     "00 00 00 00 00 0e 00 00 00 00 00 00 00 0f 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
     "00 11 00 00 00 00 00 00 00 03 01 00 00 00 73 00 02 00 00 00 2d 2d 00 01 00 00 00 00 "
     "00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 05 "
     "00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 09 00 00 00 04 00 00 00 ff ff ff ff ff "
     "ff ff ff 01 00 00 00 74 00 01"},
    {"Op7v1",
     "07 02 01 00 00 00 05 00 00 00 02 00 00 00 2f 64 00 02 01 09 00 00 00 03 00 00 00 02 "
     "01 00 00 00 70 00 03 00 00 00 2a 2e 78 00 02 04 00 00 00 05 01 00 00 00 65 00 00 00 "
     "00 00 00 02 02 00 00 00 2e 73 00 01 02 01 00 00 00 69 00 01 02 0a 00 00 00 00 00 00 "
     "00 0b 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 01 00 00 00 6d 00 0e 00 00 00 00 "
     "00 00 00 0f 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00"},
    {"Op7v6",
     "07 02 06 00 00 00 05 00 00 00 02 00 00 00 2f 64 00 02 01 09 00 00 00 03 00 00 00 02 "
     "01 00 00 00 70 00 03 00 00 00 2a 2e 78 00 02 01 04 00 00 00 05 01 00 00 00 65 00 00 "
     "00 00 00 00 02 02 00 00 00 2e 73 00 01 01 02 01 00 00 00 69 00 01 02 0a 00 00 00 00 "
     "00 00 00 0b 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 01 00 00 00 6d 00 0d 00 00 "
     "00 00 00 00 00 0e 00 00 00 00 00 00 00 0f 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
     "00 11 00 00 00 00 00 00 00 03 01 00 00 00 73 00 02 00 00 00 2d 2d 00 01 00 00 00 00 "
     "00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 05 "
     "00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 09 00 00 00 04 00 00 00 ff ff ff ff ff "
     "ff ff ff 01 00 00 00 74 00"},
    {"Op9",
     "09 00 07 00 00 00 05 00 00 00 02 00 00 00 2f 64 00 02 01 09 00 00 00 03 00 00 00 02 "
     "01 00 00 00 70 00 03 00 00 00 2a 2e 78 00 02 01 04 00 00 00 05 01 00 00 00 65 00 00 "
     "00 00 00 00 02 02 00 00 00 2e 73 00 01 01 02 01 00 00 00 69 00 01 02 0a 00 00 00 00 "
     "00 00 00 0b 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 01 00 00 00 6d 00 0d 00 00 "
     "00 00 00 00 00 0e 00 00 00 00 00 00 00 0f 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
     "00 11 00 00 00 00 00 00 00 03 01 00 00 00 73 00 02 00 00 00 2d 2d 00 01 00 00 00 00 "
     "00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 05 "
     "00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 09 00 00 00 04 00 00 00 ff ff ff ff ff "
     "ff ff ff 01 00 00 00 74 00 01 02 00 00 00 66 31 00 02 00 00 00 66 32 00"},
    {"Op13",
     "0d 00 07 00 00 00 05 00 00 00 02 00 00 00 2f 64 00 02 01 09 00 00 00 03 00 00 00 02 "
     "01 00 00 00 70 00 03 00 00 00 2a 2e 78 00 02 01 04 00 00 00 05 01 00 00 00 65 00 00 "
     "00 00 00 00 02 02 00 00 00 2e 73 00 01 01 02 01 00 00 00 69 00 01 02 0a 00 00 00 00 "
     "00 00 00 0b 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 01 00 00 00 6d 00 0d 00 00 "
     "00 00 00 00 00 0e 00 00 00 00 00 00 00 0f 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
     "00 11 00 00 00 00 00 00 00 03 01 00 00 00 73 00 02 00 00 00 2d 2d 00 01 00 00 00 00 "
     "00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 05 "
     "00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 09 00 00 00 04 00 00 00 ff ff ff ff ff "
     "ff ff ff 01 00 00 00 74 00 01 01"},
    {"Chunk2",
     "02 00 00 00 03 00 00 00 07 00 00 00 03 00 01 00 00 00 0c 00 00 00 00 00 00 00 01 00 "
     "00 00 6b 00 00 00 01 00 00 00 65 00 00 00 00 10 00 00 00 00 00 00 01 02 00 00 00 00 "
     "20 00 00 00 00 00 00 06 00 02 00 00 00 61 62 00 00 4d 00 00 00 02 00 00 00 70 65 00 "
     "00 02 00 00 00 75 70 00 00 04 00 00 00 01 00 00 00 02 00 03 00 00 00 6b 65 79 00"},
    {"Chunk6",
     "02 00 00 00 03 00 00 00 07 00 00 00 03 00 01 00 00 00 0c 00 00 00 00 00 00 00 01 00 "
     "00 00 6b 00 00 00 01 00 00 00 65 00 00 00 00 10 00 00 00 00 00 00 01 02 00 00 00 00 "
     "20 00 00 00 00 00 00 06 00 02 00 00 00 61 62 00 00 4d 00 00 00 02 00 00 00 70 65 00 "
     "00 02 00 00 00 75 70 00 00 04 00 00 00 01 00 00 00 02 00 03 00 00 00 6b 65 79 00 63 "
     "00 00 00 00 00 00 00"},
    {"ChunkResp0",
     "01 00 00 00 16 00 00 00 04 00 00 00 62 75 73 79 00 1e 00 00 00 02 00 00 00 01 00 00 "
     "00 02 00 00 00 65 31 00 02 00 00 00 02 00 00 00 65 32 00"},
    {"ChunkResp1",
     "00 00 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 00 00 00 40 00 00 00 "
     "00"},
    {"FileOp",
     "02 00 00 00 04 00 00 00 6e 61 6d 65 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 "
     "70 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 64 00 00 00 07 00 00 00 00 00"},
};

// Builds the record behind the link payloads. It leaves ver at its default of 7, and the counters
// 10 to 17 all differ, so two of them swapped in the layout would change the bytes. A new value
// here also changes the Op payloads and the text in TextsAndMask.
BucketLink MakeLink() {
  BucketLink l;
  l.id = 5;
  l.dir = "/d";
  l.state.code = BucketLinkState::Importing;
  l.owned_by_agent = true;
  l.agent = 9;
  // The braces fill the config by position. The neighbouring texts "p" and "*.x" could be swapped
  // without a compile error; Pattern=*.x in TextsAndMask tells them apart.
  l.import_cfg = {3, ImportScope::Pattern, "p", "*.x", PreloadMode::MetaData, true};
  l.export_cfg = {
      4, ExportScope::Prefix, "e", "", NameRule::Suffix, ".s", ExportConfig::ETagScope::CheckETag};
  l.subscribe_state = 1;
  l.subscribe_mode = 2;
  l.subscribe_info = "i";
  // Only a SubscribeLink message writes these two, behind the record: "f1" and "f2" end Op9 and
  // are absent from the other payloads.
  l.subscribe_param_first = "f1";
  l.subscribe_param_second = "f2";
  l.export_removal = true;
  l.import_total = 10;
  l.import_created = 11;
  l.import_preloaded = 12;
  l.marker = "m";
  l.import_filter_time = 13;
  l.import_err = 1;  // never on the wire
  l.export_total = 14;
  l.export_done = 15;
  l.subscribe_progress[0] = 16;
  l.subscribe_progress[1] = 17;
  // The nested history goes out at versions 6 and 7 but not at version 1, whose payload ends with
  // subscribe_progress.
  l.history.state.code = BucketLinkState::Imported;
  l.history.start_time = "s";
  l.history.end_time = "--";
  l.history.total = 1;
  l.history.succeeded = 2;
  l.history.failed = 3;
  l.history.data_succeeded = 4;
  l.history.data_failed = 5;
  l.history.skipped = 6;
  l.history.agent = 9;
  l.threads = 4;
  l.cold_time = -1;
  l.timer = "t";
  // Written at version 7 but not at 6: it is the 01 that ends Op7v7, while Op7v6 ends with "t" and
  // its NUL.
  l.subject_to_s3 = true;
  return l;
}

// Builds a link request with the record at the given version. history_option is set for each
// operation, yet only History (op 13) writes it, as the last 01 of Op13.
std::unique_ptr<BucketLinkOpMsg> OpMsg(uint8_t op, uint8_t sub, uint32_t ver) {
  auto m = std::make_unique<BucketLinkOpMsg>(BucketLinkOp{op, sub}, MakeLink());
  // Set on the message's own record after construction, because a copied BucketLink comes back at
  // version 7 and a 1 or 6 set earlier would be lost.
  m->link.ver = ver;
  m->history_option = true;
  return m;
}

// Three rows send the same UpdateLink.State request at different versions, which decide the record
// fields written; the other two change the operation, which decides what follows the record.
TEST(BucketLinkOpMsgTest, GoldenPayloadsByVersionAndOp) {
  struct Row {
    char const* golden;
    uint8_t op, sub;
    uint32_t ver;
  };
  for (Row r : {Row{"Op7v7", 7, 2, 7}, Row{"Op7v1", 7, 2, 1}, Row{"Op7v6", 7, 2, 6},
                Row{"Op9", 9, 0, 7}, Row{"Op13", 13, 0, 7}}) {
    SCOPED_TRACE(r.golden);
    auto sent = OpMsg(r.op, r.sub, r.ver);
    EXPECT_EQ(Hex(Payload(*sent)), kGolden.at(r.golden));
    std::vector<char> bytes = Unhex(kGolden.at(r.golden));
    BucketLinkOpMsg in;
    ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
    EXPECT_EQ(in.link.ver, r.ver);
    // Encoding the decoded message again compares all fields on the wire at once. import_err is
    // not among them, so a difference there would not show.
    EXPECT_EQ(Hex(Payload(in)), kGolden.at(r.golden));
    BucketLinkOpMsg cut;
    EXPECT_FALSE(cut.DecodePayload(bytes.data(), bytes.size() - 1));
  }
}

// A version 1 payload must decode although it lacks fields of later versions. The message starts
// with a fresh record, so an absent field shows its default.
TEST(BucketLinkOpMsgTest, OldVersionLeavesLaterFieldsAtDefaults) {
  std::vector<char> bytes = Unhex(kGolden.at("Op7v1"));
  BucketLinkOpMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_FALSE(in.link.import_cfg.import_all);
  EXPECT_EQ(in.link.export_cfg.etag_scope, ExportConfig::ETagScope::DontCheckETag);
  EXPECT_EQ(in.link.import_filter_time, 0u);
  EXPECT_EQ(in.link.history.total, 0u);
  EXPECT_EQ(in.link.threads, 0u);
  EXPECT_EQ(in.link.timer, "");
  EXPECT_FALSE(in.link.subject_to_s3);
  // Shows that skipped fields cause no shift. Version 7 has import_filter_time between marker and
  // export_total; version 1 goes straight from "m" to 14. Reading the absent field would take that
  // 14 as the filter time and leave export_done with 16.
  EXPECT_EQ(in.link.export_done, 15u);
  EXPECT_EQ(in.link.subscribe_progress[1], 17u);
  EXPECT_EQ(in.link.subscribe_state, 1u);
  // A copy is re-sent as version 7.
  BucketLink copy = in.link;
  EXPECT_EQ(copy.ver, 7u);
  EXPECT_EQ(copy.export_done, 15u);
}

TEST(BucketLinkOpMsgTest, TextsAndMask) {
  BucketLink fresh;
  EXPECT_EQ(fresh.ToStr(),
            "(ver=7 id=0 dir= threads=0 state=Invalid agent=0 icfg=(bucket_id=0 scope=All "
            "preload=Meta) ecfg=(scope=DirtyOnly name=Same etag_scope=DontCheckETag bucketid=0) "
            "iprog=(0_0/0 marker=) eprog=0/0 clean=(cold_time=0 timer=) subject_to_s3=false)");
  // Progress prints as created_preloaded/total for the import and done/total for the export, hence
  // 11_12/10 and 15/14. A scope or name rule that uses a text appends it, as in Prefix=e.
  auto m = OpMsg(7, 2, 7);
  EXPECT_EQ(m->ToStr(),
            "(op=UpdateLink.State link=(ver=7 id=5 dir=/d threads=4 state=Importing agent=9 "
            "icfg=(bucket_id=3 scope=Pattern=*.x preload=Meta+Data) ecfg=(scope=Prefix=e "
            "name=Suffix=.s etag_scope=CheckETag bucketid=4) iprog=(11_12/10 marker=m) "
            "eprog=15/14 clean=(cold_time=-1 timer=t) subject_to_s3=true))");
  EXPECT_EQ(m->GetFeatureMask(), 0xdu);
}

// Pins the numeric codes to their names. For op 7 the sub-code adds a name after a dot, for op 8
// it selects the whole name.
TEST(BucketLinkOpTest, Names) {
  struct Row {
    uint8_t op, sub;
    char const* name;
  };
  for (Row r : {Row{0, 0, "Nop"},
                Row{1, 0, "CreateLink"},
                Row{2, 0, "DeleteLink"},
                Row{3, 0, "StatLink"},
                Row{4, 0, "ListLinks"},
                Row{5, 0, "ImportLink"},
                Row{6, 0, "ExportLink"},
                Row{7, 1, "UpdateLink.Heartbeat"},
                Row{7, 2, "UpdateLink.State"},
                Row{7, 3, "UpdateLink.ImportProgress"},
                Row{7, 4, "UpdateLink.ExportProgress"},
                Row{7, 5, "UpdateLink.Config"},
                Row{7, 7, "UpdateLink.SubscribeProgress"},
                Row{7, 8, "UpdateLink.History"},
                Row{8, 1, "AdminListFiles"},
                Row{8, 2, "AdminExportFile"},
                Row{9, 0, "SubscribeLink"},
                Row{10, 0, "UnSubscribeLink"},
                Row{13, 0, "History"},
                Row{14, 0, "CleanLink"}}) {
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ((BucketLinkOp{r.op, r.sub}.ToStr()), r.name);
  }
  // Has to exist before the calls below, whose log lines it collects.
  LogCapture log(5);
  for (BucketLinkOp bad :
       {BucketLinkOp{7, 6}, BucketLinkOp{7, 0}, BucketLinkOp{7, 9}, BucketLinkOp{8, 3},
        BucketLinkOp{11, 0}, BucketLinkOp{12, 0}, BucketLinkOp{200, 0}}) {
    EXPECT_EQ(bad.ToStr(), "Err");
  }
  // One line for each of the seven bad pairs. They include the gaps in the numbering: sub-code 6
  // of op 7, and ops 11 and 12.
  EXPECT_EQ(log.LinesWith("Unexpected condition Wrong bucket link op").size(), 7u);
}

// Codes 3 and 4 share the name Imported, so the text does not always give back the code. 11 is the
// first code past the names.
TEST(BucketLinkStateTest, Names) {
  char const* names[] = {"Invalid",  "New",          "Importing",   "Imported",
                         "Imported", "Exporting",    "Exported",    "Deleting",
                         "Deleted",  "ImportFailed", "ExportFailed"};
  for (uint8_t c = 0; c < 11; ++c) EXPECT_EQ(BucketLinkState{c}.ToStr(), names[c]);
  EXPECT_EQ(BucketLinkState{11}.ToStr(), "Unexpected");
  EXPECT_EQ(BucketLinkState{200}.ToStr(), "Unexpected");
  ImportConfig icfg;
  icfg.scope = static_cast<ImportScope>(9);
  EXPECT_EQ(icfg.ScopeToStr(), "Invalid");
  ExportConfig ecfg;
  ecfg.scope = ExportScope::DirtyWithPattern;
  ecfg.pattern = "x*";
  EXPECT_EQ(ecfg.ScopeToStr(), "DirtyWithPattern=x*");
  // pattern still holds "x*" from above, yet the new scope makes only the prefix appear in the
  // text.
  ecfg.scope = ExportScope::DirtyWithPrefix;
  ecfg.prefix = "a/";
  EXPECT_EQ(ecfg.ScopeToStr(), "DirtyWithPrefix=a/");
}

// The result travels as an errno that RpcResult() translates, here 2 to DontExist, beside the
// links and histories.
TEST(BucketLinkOpRespMsgTest, RoundTripAndErrnoResult) {
  BucketLinkOpRespMsg resp;
  resp.link_id = 5;
  resp.result = 2;
  resp.links.emplace(5, MakeLink());
  resp.histories.push_back(MakeLink().history);
  std::vector<char> bytes = Payload(resp);
  BucketLinkOpRespMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.link_id, 5u);
  EXPECT_EQ(in.RpcResult(), NimbErr::DontExist);
  ASSERT_EQ(in.links.size(), 1u);
  EXPECT_EQ(in.links.at(5).ToStr(), MakeLink().ToStr());
  ASSERT_EQ(in.histories.size(), 1u);
  EXPECT_EQ(in.histories.front().skipped, 6u);
  EXPECT_FALSE(in.DecodePayload(bytes.data(), bytes.size() - 1));
  // A count far above what the payload holds fails without allocating for it.
  std::vector<char> hostile = Unhex("00 00 00 00 00 00 00 00 ff ff ff ff");
  EXPECT_FALSE(in.DecodePayload(hostile.data(), hostile.size()));
  // The map held one link after the round trip, so its being empty shows that a decode drops old
  // entries.
  EXPECT_TRUE(in.links.empty());

  struct Row {
    uint32_t e;
    NimbErr err;
  };
  // Known errno values get a NimbErr of their own; 131 and 0xFFFFFFFF both end as InternalError.
  for (Row r : {Row{0, NimbErr::OK}, Row{2, NimbErr::DontExist}, Row{11, NimbErr::RedirtyData},
                Row{38, NimbErr::FatalError}, Row{70, NimbErr::RpcSendFailed},
                Row{131, NimbErr::InternalError}, Row{0xFFFFFFFF, NimbErr::InternalError}}) {
    resp.result = r.e;
    EXPECT_EQ(resp.RpcResult(), r.err) << r.e;
  }
}

// Builds a chunk request for the given feature bits, which Fields consults to decide whether
// project_id is written.
std::unique_ptr<BucketLinkChunkOpMsg> Chunk(uint16_t features) {
  auto m = std::make_unique<BucketLinkChunkOpMsg>();
  m->msgFeatureFlags = features;
  m->op = 2;
  m->s3i.bucket_id = 3;
  m->s3i.bucket_value = 7;
  m->s3i.bucket_state = 3;
  m->s3i.ons3 = 1;
  m->s3i.link = 12;
  m->s3i.key = "k";
  m->s3i.etag = "e";
  m->s3i.s3_offset = 4096;
  m->mirrored = true;
  m->stripe_width = 2;
  m->fsize = 8192;
  m->osd = 6;
  m->eid = "ab";
  m->aux_1 = 77;
  m->peid = "pe";
  m->upload = "up";
  m->put_bid = 4;
  m->partno = 1;
  m->part_count = 2;
  m->key = "key";
  // Set only with the feature: ToStr() prints project_id in either case, so without bit 0x4 a 99
  // here would differ from the 0 on the receiving side.
  if (features & BucketLinkChunkOpMsg::kFeatureProjectId) m->project_id = 99;
  return m;
}

// Flags 2 and 6 differ in bit 0x4 alone, which appends the project id 99 as 63 and seven zero
// bytes. Texts with their NUL are padded to a multiple of four: "ab" becomes 61 62 00 00.
TEST(BucketLinkChunkOpMsgTest, GoldenPayloadsAndText) {
  for (auto [golden, features] :
       {std::pair{"Chunk2", uint16_t{2}}, std::pair{"Chunk6", uint16_t{6}}}) {
    SCOPED_TRACE(golden);
    auto sent = Chunk(features);
    EXPECT_EQ(Hex(Payload(*sent)), kGolden.at(golden));
    std::vector<char> bytes = Unhex(kGolden.at(golden));
    BucketLinkChunkOpMsg in;
    // Must precede the decode: the payload holds no flags, and without bit 0x4 the project id of
    // Chunk6 would not be read.
    in.msgFeatureFlags = features;
    ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
    EXPECT_EQ(Hex(Payload(in)), kGolden.at(golden));
    EXPECT_EQ(in.ToStr(), sent->ToStr());
    BucketLinkChunkOpMsg cut;
    cut.msgFeatureFlags = features;
    EXPECT_FALSE(cut.DecodePayload(bytes.data(), bytes.size() - 1));
  }
  // The second s3i= comes from ChunkS3Info::ToStr(), which prints its own prefix.
  EXPECT_EQ(Chunk(6)->ToStr(),
            "(op=2.ab s3i=s3i=(buckets=(3=up/clean 7) ons3=1 link=12 key=k strip=0 etag=e) "
            "s3off=4096 fsize=8192 osd=6 upload=up put_bid=4 partno=1.2 project_id=99)");
  EXPECT_EQ(Chunk(0)->GetFeatureMask(), 0x1fu);
}

TEST(BucketLinkChunkOpRespMsgTest, PartsBlock) {
  BucketLinkChunkOpRespMsg resp;
  resp.answer = 1;
  resp.err = 22;
  resp.msg = "busy";
  resp.parts = {{1, "e1"}, {2, "e2"}};
  EXPECT_EQ(Hex(Payload(resp)), kGolden.at("ChunkResp0"));
  BucketLinkChunkOpRespMsg hot;
  hot.msgFeatureFlags = 1;
  hot.hot_size = 1 << 30;
  // A block without parts still takes eight bytes: the length 8, which counts both words, and the
  // count 0. The hot size follows it.
  EXPECT_EQ(Hex(Payload(hot)), kGolden.at("ChunkResp1"));

  std::vector<char> bytes = Unhex(kGolden.at("ChunkResp0"));
  BucketLinkChunkOpRespMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  // Here err is a NimbErr number, cast as it stands, so 22 is TryAgain and not an errno as in the
  // link answer.
  EXPECT_EQ(in.RpcResult(), NimbErr::TryAgain);
  EXPECT_EQ(in.parts, resp.parts);
  EXPECT_EQ(in.ToStr(), "(err=22 msg=busy)");
  // The parts length one byte off in either direction fails.
  const size_t length_at = 4 + 4 + 9;
  for (int delta : {1, -1}) {
    std::vector<char> off = bytes;
    // Offset 17 lies behind answer (4), err (4) and the message (length 4, "busy" 4, NUL 1). It is
    // the low byte of the little-endian length, so 30 becomes 31 or 29 while the parts still take
    // 30.
    off[length_at] = static_cast<char>(off[length_at] + delta);
    BucketLinkChunkOpRespMsg bad;
    EXPECT_FALSE(bad.DecodePayload(off.data(), off.size())) << delta;
  }
  std::vector<char> hot_bytes = Unhex(kGolden.at("ChunkResp1"));
  BucketLinkChunkOpRespMsg short_hot;
  short_hot.msgFeatureFlags = 1;
  EXPECT_FALSE(short_hot.DecodePayload(hot_bytes.data(), hot_bytes.size() - 1));
}

TEST(BucketLinkFileOpMsgTest, GoldenAndText) {
  EntryInfo parent;
  parent.entry_type = 1;
  parent.parent_entry_id = "p";
  parent.entry_id = "1-2";
  parent.file_name = "d";
  parent.owner_node_id = 7;
  BucketLinkFileOpMsg m;
  m.op = BucketLinkFileOpMsg::kOpCheckUnused;
  m.file_name = "name";
  // The message only borrows this entry, so parent has to outlive m's use of it.
  m.parent_info = &parent;
  EXPECT_EQ(Hex(Payload(m)), kGolden.at("FileOp"));
  EXPECT_EQ(m.ToStr(), "(pei=(owner=7 peid=p eid=1-2 f=d type=1) f=name)");
  std::vector<char> bytes = Unhex(kGolden.at("FileOp"));
  BucketLinkFileOpMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  // Decoding points parent_info at the message's own entry, which ToStr() then prints.
  EXPECT_EQ(in.parent_info, &in.own_parent_info);
  EXPECT_EQ(in.ToStr(), m.ToStr());
  EXPECT_FALSE(in.DecodePayload(bytes.data(), bytes.size() - 1));
  EXPECT_EQ(m.GetFeatureMask(), 0u);
  // 0d is 13, the NimbErr number of NotEmpty, as a little-endian u32.
  std::vector<char> result = Unhex("0d 00 00 00");
  BucketLinkFileOpRespMsg resp;
  ASSERT_TRUE(resp.DecodePayload(result.data(), result.size()));
  EXPECT_EQ(resp.RpcResult(), NimbErr::NotEmpty);
  EXPECT_EQ(resp.msgType, 2190);
}

}  // namespace
}  // namespace s3link
