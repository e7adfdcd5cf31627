// The management service's S3 answer: golden bytes of the complete records,
// truncations and counts the payload cannot hold.
#include "cluster/msgs/get_s3_info_resp_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgs/payload_test_util.h"

namespace {

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

void FillSample(GetS3InfoRespMsg& m) {
  m.bucket_ids = {1};
  S3BucketCfg b;
  b.id = 1;
  b.host = "h";
  b.bucket = "b";
  b.protocol = 0;
  b.uri = 1;
  b.access = "A";
  b.secret = "S";
  b.region = "r";
  b.type = 2;
  b.is_valid = true;
  b.buffer_size = 0x10;
  b.single_size = 0x20;
  b.file_executor_nr = 3;
  b.part_put_executor_nr = 4;
  b.part_get_executor_nr = 5;
  b.sfile_size = 0x30;
  b.sfile_buffer_size = 0x40;
  b.sfile_put_executor_nr = 6;
  b.sfile_get_executor_nr = 7;
  b.client_max_connections = 8;
  b.ver = 9;
  b.state = 1;
  m.buckets = {b};
  m.tiering_ids = {4};
  S3TieringCfg t;
  t.exec_now = true;  // never travels
  t.value_1 = 0x50;
  t.text_1 = "n";
  t.tiering_id = 4;
  t.local_bucket_id = 1;
  t.second_bucket_id = 2;
  t.state = 2;
  t.consistency = 1;
  t.path = "/t";
  t.num_1 = 10;
  t.num_2 = 11;
  m.tierings.push_back(t);
  S3LinkCfg l(77);
  l.value_1 = 0x60;
  l.text = "l";
  l.value_2 = 0x70;
  l.num_1 = 1;
  l.num_2 = 2;
  l.num_3 = 3;
  l.flag = 5;
  m.links.push_back(l);
}

// Field by field, in wire order.
const std::string kGolden =
    // bucket ids: size 12, count 1, id 1
    "0c 00 00 00 01 00 00 00 01 00 00 00 "
    // one bucket: id, host "h", bucket "b", protocol 0, uri 1
    "01 00 00 00 01 00 00 00 01 00 00 00 68 00 01 00 00 00 62 00 00 01 "
    // access "A", secret "S", token "", region "r", type 2, is_valid 1
    "01 00 00 00 41 00 01 00 00 00 53 00 00 00 00 00 00 01 00 00 00 72 00 02 01 "
    // buffer_size, single_size, file, part put, part get executors
    "10 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 "
    // sfile_size, sfile_buffer_size, sfile put, sfile get, max connections
    "30 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00 "
    // ver 9, state 1
    "09 00 00 00 01 "
    // tiering ids: size 12, count 1, id 4
    "0c 00 00 00 01 00 00 00 04 00 00 00 "
    // one tiering: u64, text "n", tiering 4, local 1, second 2, state 2, consistency 1
    "01 00 00 00 50 00 00 00 00 00 00 00 01 00 00 00 6e 00 04 00 00 00 01 00 00 00 02 00 00 00 "
    "02 01 "
    // path "/t", text "", flag 1, text "", u32 10, u32 11
    "02 00 00 00 2f 74 00 00 00 00 00 00 01 00 00 00 00 00 0a 00 00 00 0b 00 00 00 "
    // one link: u64, text "l", u64, link 77, three u32, u8 5
    "01 00 00 00 60 00 00 00 00 00 00 00 01 00 00 00 6c 00 70 00 00 00 00 00 00 00 4d 00 00 00 "
    "01 00 00 00 02 00 00 00 03 00 00 00 05";

TEST(GetS3InfoRespMsgTest, GoldenBytesOfTheCompleteRecords) {
  GetS3InfoRespMsg want;
  FillSample(want);
  EXPECT_EQ(Hex(Payload(want)), kGolden);

  const std::vector<char> bytes = Unhex(kGolden);
  GetS3InfoRespMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.bucket_ids, want.bucket_ids);
  ASSERT_EQ(in.buckets.size(), 1u);
  EXPECT_TRUE(in.buckets.front() == want.buckets.front());
  EXPECT_EQ(in.buckets.front().type, 2);
  EXPECT_EQ(in.buckets.front().state, 1);
  EXPECT_EQ(in.tiering_ids, want.tiering_ids);
  ASSERT_EQ(in.tierings.size(), 1u);
  S3TieringCfg const& t = in.tierings.front();
  EXPECT_FALSE(t.exec_now);
  EXPECT_EQ(t.value_1, 0x50u);
  EXPECT_EQ(t.text_1, "n");
  EXPECT_EQ(t.tiering_id, 4u);
  EXPECT_EQ(t.local_bucket_id, 1u);
  EXPECT_EQ(t.second_bucket_id, 2u);
  EXPECT_EQ(t.state, 2);
  EXPECT_EQ(t.consistency, 1);
  EXPECT_EQ(t.path, "/t");
  EXPECT_EQ(t.flag, 1);
  EXPECT_EQ(t.num_1, 10u);
  EXPECT_EQ(t.num_2, 11u);
  ASSERT_EQ(in.links.size(), 1u);
  S3LinkCfg const& l = in.links.front();
  EXPECT_EQ(l.value_1, 0x60u);
  EXPECT_EQ(l.text, "l");
  EXPECT_EQ(l.value_2, 0x70u);
  EXPECT_EQ(l.link_id, 77u);
  EXPECT_EQ(l.num_1, 1u);
  EXPECT_EQ(l.num_2, 2u);
  EXPECT_EQ(l.num_3, 3u);
  EXPECT_EQ(l.flag, 5);
}

TEST(GetS3InfoRespMsgTest, TruncatedOrOverCountedAnswersFailAndKeepTheContents) {
  const std::vector<char> bytes = Unhex(kGolden);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    GetS3InfoRespMsg m;
    m.links.emplace_back(9);
    EXPECT_FALSE(m.DecodePayload(bytes.data(), cut)) << cut;
    ASSERT_EQ(m.links.size(), 1u);
    EXPECT_EQ(m.links.front().link_id, 9u);
    EXPECT_TRUE(m.buckets.empty());
  }

  // Each record count in turn raised to one the payload cannot hold.
  const size_t bucket_count_at = 12;
  const size_t tiering_count_at = bucket_count_at + 4 + S3BucketCfg::kMinWireLen + 5 + 12;
  const size_t link_count_at = tiering_count_at + 4 + S3TieringCfg::kMinWireLen + 3;
  for (size_t at : {bucket_count_at, tiering_count_at, link_count_at}) {
    uint32_t was = 0;
    std::memcpy(&was, bytes.data() + at, 4);
    ASSERT_EQ(was, 1u) << at;
    for (uint32_t count : {2u, 0xffffffffu}) {
      std::vector<char> hostile = bytes;
      std::memcpy(hostile.data() + at, &count, 4);
      GetS3InfoRespMsg m;
      EXPECT_FALSE(m.DecodePayload(hostile.data(), hostile.size())) << at << " " << count;
      EXPECT_TRUE(m.buckets.empty() && m.tierings.empty() && m.links.empty());
    }
  }
}

}  // namespace
