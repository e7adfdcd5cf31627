// The two metadata requests that carry a stripe pattern: the mirror trailer
// of SetDirPatternMsg, and a bad pattern block failing the whole request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "cluster/stripe_pattern.h"
#include "msgs/payload_test_util.h"
#include "testing/log_capture.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace {

EntryInfo Parent() {
  EntryInfo e;
  e.entry_type = 1;
  e.parent_entry_id = "root";
  e.entry_id = "1-2";
  e.file_name = "d";
  e.owner_node_id = 7;
  return e;
}

TEST(PatternRequestsTest, SetDirPatternMirrorTrailer) {
  const EntryInfo parent = Parent();
  const Raid0Pattern pattern(65536, 0, 2, {4, 5});
  SetDirPatternMsg m;
  m.msgFeatureFlags = SetDirPatternMsg::kFeatureUid;
  m.uid = 1000;
  m.entry_info = &parent;
  m.pattern = &pattern;
  const std::string plain = Hex(Payload(m));
  m.msgHeaderFlags = 0x01;
  m.mirrorArgU8 = 5;
  m.mirrorArgU32 = 6;
  const std::string mirrored = Hex(Payload(m));
  EXPECT_EQ(mirrored, plain + " 05 06 00 00 00");

  std::vector<char> bytes = Unhex(mirrored);
  SetDirPatternMsg in;
  in.msgFeatureFlags = m.msgFeatureFlags;
  in.msgHeaderFlags = 0x01;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.mirrorArgU8, 5);
  EXPECT_EQ(in.mirrorArgU32, 6u);
  EXPECT_EQ(in.uid, 1000u);
  ASSERT_NE(in.pattern, nullptr);
  EXPECT_EQ(in.pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(Hex(Payload(in)), mirrored);
}

// The pattern block sits in the middle of MkFileWithPatternMsg; a block with
// chunk size 0, an unknown type or a content that does not add up fails the
// request, and only the content failure is logged.
TEST(PatternRequestsTest, BadPatternBlockFailsTheRequest) {
  const EntryInfo parent = Parent();
  const Raid0Pattern pattern(65536, 0, 2, {4, 5});
  MkFileWithPatternMsg m;
  m.name = "file";
  m.name_len = 4;
  m.parent_info = &parent;
  m.pattern = &pattern;
  m.object_key = "k";
  const std::vector<char> good = Payload(m);
  {
    MkFileWithPatternMsg in;
    ASSERT_TRUE(in.DecodePayload(good.data(), good.size()));
    ASSERT_NE(in.pattern, nullptr);
    EXPECT_EQ(in.pattern->chunk_size, 65536u);
  }
  // The block starts with its own length, then type 1 and the chunk size.
  const std::vector<char> head = Unhex("1e 00 00 00 01 00 00 00 00 00 01 00");
  auto at = std::search(good.begin(), good.end(), head.begin(), head.end());
  ASSERT_NE(at, good.end());
  const size_t block = static_cast<size_t>(at - good.begin());

  struct Row {
    char const* name;
    size_t offset;  // from the block's start
    uint8_t value;
    bool logged;
  };
  for (Row r :
       {Row{"chunk size 0", 10, 0, false}, Row{"type 9", 4, 9, false}, Row{"type 0", 4, 0, false},
        // The id list claims three ids, which its size does not hold.
        Row{"list count", 22, 3, true}}) {
    SCOPED_TRACE(r.name);
    LogCapture log(5);
    std::vector<char> bad = good;
    bad[block + r.offset] = static_cast<char>(r.value);
    MkFileWithPatternMsg in;
    EXPECT_FALSE(in.DecodePayload(bad.data(), bad.size()));
    EXPECT_EQ(in.pattern, nullptr);
    EXPECT_EQ(log.LinesWith("Failed to decode pattern=").size(), r.logged ? 1u : 0u);
  }
}

}  // namespace
