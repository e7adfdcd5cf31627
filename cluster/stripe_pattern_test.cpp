/*
 * Checks the byte form of stripe patterns and of the two request messages that carry one. Tests
 * encode an object and compare the hex text with a golden entry, then decode those bytes and look
 * at the fields or encode them again. Refusal tests start from a good pattern and change single
 * bytes, so that a failure can be traced to one field. The messages are built around shared
 * constant parent and pattern objects that they merely point to.
 */
#include "cluster/stripe_pattern.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "msgs/payload_test_util.h"
#include "testing/log_capture.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace {

// Expected encodings by name. "Pattern" is also the raw material of the tests that alter single
// bytes, so a change to it moves the offsets and values they rely on.
const std::map<std::string, std::string> kGolden = {
    {"Pattern",
     "20 00 00 00 01 00 00 00 00 00 01 00 00 00 03 00 00 00 0e 00 00 00 03 00 00 00 07 00 "
     "03 00 09 00"},
    {"SetDirPattern0",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 "
     "03 00 00 00 0e 00 00 00 03 00 00 00 07 00 03 00 09 00"},
    {"SetDirPattern1",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 "
     "03 00 00 00 0e 00 00 00 03 00 00 00 07 00 03 00 09 00 e8 03 00 00"},
    {"MkFile0",
     "01 00 00 00 02 00 00 00 a4 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 04 00 00 00 66 69 6c 65 00 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 "
     "03 00 00 00 0e 00 00 00 03 00 00 00 07 00 03 00 09 00 07 00 00 00 6f 62 6a 2f 6b 65 "
     "79 00 0c 00 00 00 88 13 00 00 00 00 00 00"},
    {"MkFile9",
     "01 00 00 00 02 00 00 00 a4 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 04 00 00 00 66 69 6c 65 00 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 "
     "03 00 00 00 0e 00 00 00 03 00 00 00 07 00 03 00 09 00 07 00 00 00 6f 62 6a 2f 6b 65 "
     "79 00 0c 00 00 00 88 13 00 00 00 00 00 00 04 00 00 00 65 74 61 67 00 03 00 00 00 74 "
     "78 74 00"},
    {"MkFileMirror",
     "01 00 00 00 02 00 00 00 a4 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 04 00 00 00 66 69 6c 65 00 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 "
     "03 00 00 00 0e 00 00 00 03 00 00 00 07 00 03 00 09 00 07 00 00 00 6f 62 6a 2f 6b 65 "
     "79 00 0c 00 00 00 88 13 00 00 00 00 00 00 05 06 00 00 00"},
};

// The first pass has no buffer and merely counts. The second gets a buffer of exactly that size,
// so an encoding that grew between the passes would fail the Good check.
std::vector<char> EncodePattern(StripePattern const& p) {
  Encoder measure(nullptr, 0);
  p.Encode(measure);
  std::vector<char> bytes(measure.position());
  Encoder e(bytes.data(), bytes.size());
  p.Encode(e);
  EXPECT_TRUE(e.Good());
  return bytes;
}

std::unique_ptr<StripePattern> DecodePattern(std::vector<char> const& bytes, bool* good) {
  Decoder d(bytes.data(), bytes.size());
  std::unique_ptr<StripePattern> p(StripePattern::Decode(d));
  *good = d.Good();
  // Checks the contract on each call: a null result and a failed decoder go together. The caller
  // can therefore rely on `good` alone before using the pointer.
  EXPECT_EQ(p == nullptr, !*good);
  return p;
}

TEST(StripePatternTest, Raid0GoldenAndRoundTrip) {
  Raid0Pattern p(65536, 0, 3, {7, 3, 9});
  p.serial_length = 1234;  // a placeholder: the written length is the real one
  EXPECT_EQ(Hex(EncodePattern(p)), kGolden.at("Pattern"));
  bool good = false;
  auto out = DecodePattern(EncodePattern(p), &good);
  ASSERT_TRUE(good);
  EXPECT_NE(dynamic_cast<Raid0Pattern*>(out.get()), nullptr);
  // The stored length is not kept in the object, so the field is back at its default.
  EXPECT_EQ(out->serial_length, 0u);
  EXPECT_EQ(out->chunk_size, 65536u);
  EXPECT_EQ(out->default_nr_osds(), 3u);
  EXPECT_EQ(out->ImmutableStripeOsds(), (std::vector<uint16_t>{7, 3, 9}));
}

TEST(StripePatternTest, KindsByType) {
  struct Row {
    uint32_t type;
    char const* name;
    uint32_t min_num;
  };
  for (Row r : {Row{1, "Raid0", 1}, Row{2, "Mirror", 2}, Row{3, "Standby", 2}}) {
    std::vector<char> bytes = Unhex(kGolden.at("Pattern"));
    // Offset 4 is the low byte of the type field; the rest of the pattern stays the same, since
    // the three kinds share one content layout.
    bytes[4] = static_cast<char>(r.type);
    bool good = false;
    auto p = DecodePattern(bytes, &good);
    ASSERT_TRUE(good) << r.type;
    EXPECT_EQ(p->type, r.type);
    EXPECT_EQ(p->TypeToStr(), r.name);
    EXPECT_EQ(p->min_num_osds(), r.min_num);
    EXPECT_EQ(p->MinNrOsds(), 1u);
    EXPECT_EQ(Hex(EncodePattern(*p)), Hex(bytes));
  }
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(0)), "Unknown:0");
  // The value is printed as a signed 32-bit number, so all bits set reads as -1.
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(0xFFFFFFFF)), "Unknown:-1");
}

// Header faults are refused silently, while content faults leave one log line; both end with null
// and a failed decoder.
TEST(StripePatternTest, DecodeRefusals) {
  LogCapture log(5);
  std::vector<char> good_bytes = Unhex(kGolden.at("Pattern"));
  struct Row {
    char const* what;
    std::vector<char> bytes;
    bool logged;
  };
  // Copies the good pattern and replaces one byte, so the rows stay independent of one another.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<char> b = good_bytes;
    b[at] = static_cast<char>(v);
    return b;
  };
  std::vector<char> no_chunk = good_bytes;
  // The chunk size field starts at offset 8, and 65536 has just its third byte set, at offset 10.
  // Clearing offsets 9 and 10 leaves 0.
  no_chunk[9] = 0;
  no_chunk[10] = 0;
  // The header takes 14 bytes, so 13 cut the aux value in half. The list length for three ids is 8
  // + 6 = 14, which 16 contradicts, and a count of 4 claims one id more than the list holds.
  std::vector<Row> rows = {
      {"chunk size 0", no_chunk, false},
      {"type 0", with(4, 0), false},
      {"type 4", with(4, 4), false},
      {"type 5", with(4, 5), false},
      {"short head", {good_bytes.begin(), good_bytes.begin() + 13}, false},
      {"list length off", with(18, 16), true},
      {"count above the ids", with(22, 4), true},
      {"cut id", {good_bytes.begin(), good_bytes.end() - 1}, true},
  };
  for (Row const& r : rows) {
    // One capture spans all rows, so the lines of earlier rows have to be subtracted.
    const size_t before = log.LinesWith("Failed to decode pattern=1").size();
    // Starts as true so that a decoder that reports success would be noticed.
    bool good = true;
    auto p = DecodePattern(r.bytes, &good);
    EXPECT_FALSE(good) << r.what;
    EXPECT_EQ(log.LinesWith("Failed to decode pattern=1").size() - before, r.logged ? 1u : 0u)
        << r.what;
  }
  // The length field itself is not validated.
  bool good = false;
  DecodePattern(with(0, 99), &good);
  EXPECT_TRUE(good);
}

TEST(StripePatternTest, EmptyList) {
  MirrorPattern p(4096);
  std::vector<char> bytes = EncodePattern(p);
  // 14 bytes of header, 4 of default OSD count and 8 of list: its length, which counts itself, and
  // a count of 0.
  EXPECT_EQ(bytes.size(), 26u);
  EXPECT_EQ(Hex({bytes.begin() + 18, bytes.end()}), "08 00 00 00 00 00 00 00");
  bool good = false;
  auto out = DecodePattern(bytes, &good);
  ASSERT_TRUE(good);
  EXPECT_TRUE(out->ImmutableStripeOsds().empty());
  // A list length of 10 would leave two bytes for ids, but the count is 0, so the content is
  // refused. The log line shows type 2, the Mirror kind.
  bytes[18] = 10;
  LogCapture log(5);
  DecodePattern(bytes, &good);
  EXPECT_FALSE(good);
  EXPECT_EQ(log.LinesWith("Failed to decode pattern=2").size(), 1u);
}

TEST(StripePatternTest, DecodeFmt) {
  struct Row {
    uint32_t stored;
    StripePatternFormat format;
    uint32_t built;
  };
  // Columns are stored type, format and built type. With bit 0 set, types 1 and 2 both become 3;
  // with it clear, 3 becomes 2 while 1 and 2 stay as they are.
  for (Row r : {Row{1, 1, 3}, Row{2, 1, 3}, Row{3, 0, 2}, Row{1, 0, 1}, Row{2, 0, 2}}) {
    std::vector<char> bytes = Unhex(kGolden.at("Pattern"));
    bytes[4] = static_cast<char>(r.stored);
    Decoder d(bytes.data(), bytes.size());
    std::unique_ptr<StripePattern> p(StripePattern::DecodeFmt(r.format, d));
    ASSERT_TRUE(d.Good());
    EXPECT_EQ(p->type, r.built) << r.stored << "/" << r.format;
  }
}

TEST(StripePatternTest, EqualityUpdateAndClone) {
  auto a = std::make_shared<Raid0Pattern>(65536, 1, 3, std::vector<uint16_t>{7, 3, 9});
  auto same = std::shared_ptr<StripePattern>(a->clone());
  // Differs from the original in the length placeholder alone, which equality ignores.
  same->serial_length = 77;
  EXPECT_TRUE(a->IsStripeEntryEquals(same));
  auto reordered = std::make_shared<Raid0Pattern>(65536, 1, 3, std::vector<uint16_t>{3, 7, 9});
  EXPECT_FALSE(a->IsStripeEntryEquals(reordered));
  auto other_aux = std::make_shared<Raid0Pattern>(65536, 2, 3, std::vector<uint16_t>{7, 3, 9});
  EXPECT_FALSE(a->IsStripeEntryEquals(other_aux));
  auto other_kind = std::make_shared<MirrorPattern>(65536, 1, 3, std::vector<uint16_t>{7, 3, 9});
  // Same numbers and ids in another class: the dynamic_cast inside the comparison gives null,
  // which counts as unequal.
  EXPECT_FALSE(a->IsEntryEquals(other_kind));
  EXPECT_FALSE(a->IsStripeEntryEquals(nullptr));

  MirrorPattern two(4096, 0, 2, {1, 2});
  // Two ids against three: the update is refused and the list stays whole.
  EXPECT_FALSE(a->UpdateStripeOsds(&two));
  EXPECT_EQ(a->ImmutableStripeOsds(), (std::vector<uint16_t>{7, 3, 9}));
  EXPECT_FALSE(a->UpdateStripeOsds(nullptr));
  MirrorPattern three(4096, 0, 2, {4, 5, 6});
  // The kinds may differ, as just the list lengths are compared. Only the ids are taken over, so
  // the default count stays 3 and does not become the other pattern's 2.
  EXPECT_TRUE(a->UpdateStripeOsds(&three));
  EXPECT_EQ(a->ImmutableStripeOsds(), (std::vector<uint16_t>{4, 5, 6}));
  EXPECT_EQ(a->default_nr_osds(), 3u);
}

// Has static lifetime because the messages keep a plain pointer to it.
const EntryInfo kParent = [] {
  EntryInfo e;
  e.entry_type = 2;
  e.flags = 2;
  e.parent_entry_id = "root";
  e.entry_id = "1-2";
  e.file_name = "f";
  e.owner_node_id = 7;
  return e;
}();
const Raid0Pattern kPattern(65536, 0, 3, {7, 3, 9});

// Fills the optional fields whatever `features` says, so the flags alone decide what reaches the
// payload. `mirror` sets a header flag and the two arguments that go with it.
std::unique_ptr<MkFileWithPatternMsg> MkFile(uint16_t features, bool mirror) {
  auto m = std::make_unique<MkFileWithPatternMsg>();
  m->msgFeatureFlags = features;
  m->name = "file";
  m->name_len = 4;
  m->uid = 1;
  m->gid = 2;
  m->mode = 0644;
  m->mask = 022;
  m->parent_info = &kParent;
  m->pattern = &kPattern;
  m->object_key = "obj/key";
  m->link_id = 12;
  m->object_size = 5000;
  m->etag = "etag";
  m->text = "txt";
  if (mirror) {
    m->msgHeaderFlags = 1;
    m->mirrorArgU8 = 5;
    m->mirrorArgU32 = 6;
  }
  return m;
}

TEST(PatternMsgsTest, GoldenPayloads) {
  struct Row {
    char const* golden;
    std::unique_ptr<NetMessage> msg;
  };
  auto dir = [](uint16_t features) {
    auto m = std::make_unique<SetDirPatternMsg>();
    m->msgFeatureFlags = features;
    m->uid = 1000;
    m->entry_info = &kParent;
    m->pattern = &kPattern;
    return m;
  };
  Row rows[] = {{"SetDirPattern0", dir(0)},
                {"SetDirPattern1", dir(1)},
                {"MkFile0", MkFile(0, false)},
                {"MkFile9", MkFile(9, false)},
                {"MkFileMirror", MkFile(0, true)}};
  for (Row& r : rows) {
    SCOPED_TRACE(r.golden);
    EXPECT_EQ(Hex(Payload(*r.msg)), kGolden.at(r.golden));
    std::vector<char> bytes = Unhex(kGolden.at(r.golden));
    std::unique_ptr<NetMessage> in;
    if (r.msg->msgType == SetDirPatternMsg::kType) {
      in = std::make_unique<SetDirPatternMsg>();
    } else {
      in = std::make_unique<MkFileWithPatternMsg>();
    }
    // The payload does not carry these flags, yet the reader needs them to know which optional
    // parts follow. They must be set before DecodePayload.
    in->msgFeatureFlags = r.msg->msgFeatureFlags;
    in->msgHeaderFlags = r.msg->msgHeaderFlags;
    ASSERT_TRUE(in->DecodePayload(bytes.data(), bytes.size()));
    EXPECT_EQ(Hex(Payload(*in)), kGolden.at(r.golden));
    // A second decode replaces the owned pattern.
    ASSERT_TRUE(in->DecodePayload(bytes.data(), bytes.size()));
    // One byte less must fail, which shows that the last field is really read to its end.
    EXPECT_FALSE(in->DecodePayload(bytes.data(), bytes.size() - 1));
  }
}

TEST(PatternMsgsTest, DecodedPatternAndBadPattern) {
  std::vector<char> bytes = Unhex(kGolden.at("SetDirPattern1"));
  SetDirPatternMsg m;
  m.msgFeatureFlags = 1;
  ASSERT_TRUE(m.DecodePayload(bytes.data(), bytes.size()));
  ASSERT_NE(m.own_pattern, nullptr);
  // After a decode the message owns its pattern and `pattern` points at that object; when sending,
  // it points at one owned by the caller.
  EXPECT_EQ(m.pattern, m.own_pattern.get());
  EXPECT_EQ(m.pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{7, 3, 9}));
  EXPECT_EQ(m.uid, 1000u);
  EXPECT_EQ(m.ToStr(), "(uid=1000 ei=(owner=7 peid=root eid=1-2 f=f type=2m))");
  // A type the pattern reader does not know fails the whole request.
  bytes[42 + 4] = 9;
  // The pattern begins 42 bytes into this payload and its type 4 bytes further on, so the byte
  // just changed is the low byte of the type.
  SetDirPatternMsg bad;
  bad.msgFeatureFlags = 1;
  EXPECT_FALSE(bad.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(bad.pattern, nullptr);
}

TEST(PatternMsgsTest, MkFileTextAndMasks) {
  // Mode and mask print in decimal: octal 0644 is 420 and 022 is 18. The parent prints empty
  // although parent_info points at kParent.
  EXPECT_EQ(MkFile(0, false)->ToStr(),
            "(name=file uid=1 gid=2 mode=420 mask=18 pei=(owner=0 peid= eid= f= type=0) "
            "s3=12.obj/key.5000.etag)");
  // The feature value 9 used for the golden payload has bits 0 and 3 set, both inside this mask.
  EXPECT_EQ(MkFileWithPatternMsg().GetFeatureMask(), 0xfu);
  EXPECT_EQ(SetDirPatternMsg().GetFeatureMask(), 0x1u);
  EXPECT_TRUE(MkFileWithPatternMsg().IsSupportMirroring());
  EXPECT_EQ(MkFileWithPatternRespMsg().msgType, 2054);
  EXPECT_EQ(SetDirPatternRespMsg().msgType, 2048);
}

}  // namespace
