/*
 * Checks the answer's wire form against fixed bytes, then its decoding. One filled message is
 * encoded, and those bytes feed the later steps: a full decode, a re-encode that must match, and
 * decodes cut at each shorter length. The last steps cover the two payloads that hold a result
 * alone, where an error code is accepted and OK is refused.
 */
#include "cluster/msgs/get_entry_info_resp_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/stripe_pattern.h"
#include "msgs/payload_test_util.h"
#include "testing/log_capture.h"

namespace {

using testing_payload::Hex;
using testing_payload::Payload;

// The answer's members after the pattern, as the test below fills them.
const char kTail[] =
    "03 00 00 00 05 00 00 00 09 00 00 00 00 00 00 00 06 00 00 00 02 00 00 00 70 65 00 00 "
    "00 10 00 00 00 00 00 00 07 00 00 00 01 00 00 00 6b 00 00 00 02 00 00 00 65 74 00 00 "
    "08 00 00 00 00 00 00 00";

TEST(GetEntryInfoRespMsgTest, GoldenRoundTripAndRefusedPayloads) {
  LogCapture log(5);
  Raid0Pattern pattern(1 << 16, 4, 2, {5, 6});
  GetEntryInfoRespMsg sent;
  sent.pattern = &pattern;
  sent.s3_state = 3;
  sent.aux_2 = 5;
  sent.project_id = 9;
  sent.aux_1 = 6;
  sent.parent_entry_id = "pe";
  sent.size = 4096;
  sent.link_id = 7;
  sent.s3_key = "k";
  sent.etag = "et";
  sent.aux_3 = 8;
  const std::vector<char> bytes = Payload(sent);
  const std::string hex = Hex(bytes);
  ASSERT_GT(hex.size(), sizeof(kTail));
  EXPECT_EQ(hex.substr(0, 12), "00 00 00 00 ");  // the result
  // Only the result and the tail are compared as bytes, so the pattern's own form is left out. In
  // the tail "pe" takes 8 bytes: length 2, two letters, the terminator and one pad byte.
  EXPECT_EQ(hex.substr(hex.size() - (sizeof(kTail) - 1)), kTail);

  GetEntryInfoRespMsg got;
  ASSERT_TRUE(got.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(got.RpcResult(), NimbErr::OK);
  ASSERT_NE(got.pattern, nullptr);
  EXPECT_EQ(got.pattern, got.own_pattern.get());
  EXPECT_EQ(got.pattern->type, pattern.type);
  EXPECT_EQ(got.pattern->chunk_size, 1u << 16);
  EXPECT_EQ(got.pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{5, 6}));
  EXPECT_TRUE(got.DataOnS3());
  EXPECT_EQ(got.parent_entry_id, "pe");
  EXPECT_EQ(got.size, 4096);
  EXPECT_EQ(got.s3_key, "k");
  EXPECT_EQ(got.etag, "et");
  EXPECT_EQ(got.aux_3, 8u);
  // Encoding the decoded message again also covers the members without a check of their own, such
  // as aux_1, project_id and link_id.
  EXPECT_EQ(Hex(Payload(got)), hex);

  // Every shortened payload but the bare result fails and changes nothing.
  for (size_t n = 0; n < bytes.size(); ++n) {
    if (n == 4) continue;  // a bare OK result: refused too, checked below
    SCOPED_TRACE(n);
    // The preset result and ETag make a partial write by a failed decode visible.
    GetEntryInfoRespMsg m(NimbErr::InUse);
    m.etag = "old";
    EXPECT_FALSE(m.DecodePayload(bytes.data(), n));
    EXPECT_EQ(m.RpcResult(), NimbErr::InUse);
    EXPECT_EQ(m.etag, "old");
    EXPECT_EQ(m.pattern, nullptr);
  }
  GetEntryInfoRespMsg bare_ok(NimbErr::InUse);
  // Result 0 does not take the short path for errors, so the decode goes on to a pattern that has
  // no bytes left.
  EXPECT_FALSE(bare_ok.DecodePayload(bytes.data(), 4));
  EXPECT_EQ(bare_ok.RpcResult(), NimbErr::InUse);

  // An error answer may carry its result alone.
  GetEntryInfoRespMsg error_answer(NimbErr::DontExist);
  const std::vector<char> error_bytes = Payload(error_answer);
  EXPECT_EQ(Hex(error_bytes), "08 00 00 00");
  GetEntryInfoRespMsg error_read;
  ASSERT_TRUE(error_read.DecodePayload(error_bytes.data(), error_bytes.size()));
  EXPECT_EQ(error_read.RpcResult(), NimbErr::DontExist);
  EXPECT_EQ(error_read.pattern, nullptr);
  EXPECT_EQ(GetEntryInfoRespMsg().msgType, 2046);
}

}  // namespace
