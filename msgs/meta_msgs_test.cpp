/*
 * Pins the wire bytes, log texts, feature masks and receive checks of the metadata requests and of
 * the records they carry. Builder functions fill messages that mostly point at namespace-scope
 * records; kCases ties each builder to a key in kGolden and to a default-constructed receiver, and
 * the table tests run over those rows. Flags lie outside the payload but decide its shape, so a
 * receiver must be given the sender's feature and header flags before it decodes. Decoded messages
 * may point into the receive buffer, which therefore has to outlive them. The last tests send
 * whole messages through factories rather than calling DecodePayload directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgs/abstract_net_message_factory.h"
#include "msgs/chunk_s3_info.h"
#include "msgs/entry_info.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/mirrored_timestamps.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/msg_factory_test_util.h"
#include "msgs/payload_test_util.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_dentry_msg.h"
#include "msgs/set_dir_tiering_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/simple_msg.h"
#include "msgs/unlink_file_msg.h"
#include "msgs/wire_test_util.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace {

// Encodes in two passes: the first runs over a null buffer of size 0 just to advance the position,
// the second writes into a vector of exactly that size. If the two passes disagreed on the size,
// the second would overrun and Good() would report it.
std::vector<char> EncodeEntry(EntryInfo const& ei) {
  Encoder measure(nullptr, 0);
  EntryInfo::Encode(&ei, measure);
  std::vector<char> bytes(measure.position());
  Encoder e(bytes.data(), bytes.size());
  EntryInfo::Encode(&ei, e);
  EXPECT_TRUE(e.Good());
  return bytes;
}

// The argument order is that of the wire: type, flags, parent id, entry id, name, owner. The
// strings are taken by value and moved in; extra keeps its default because it is not encoded.
EntryInfo MakeEntry(uint32_t type, uint32_t flags, std::string peid, std::string eid,
                    std::string name, uint32_t owner) {
  EntryInfo ei;
  ei.entry_type = type;
  ei.flags = flags;
  ei.parent_entry_id = std::move(peid);
  ei.entry_id = std::move(eid);
  ei.file_name = std::move(name);
  ei.owner_node_id = owner;
  return ei;
}

// Each string is a u32 length, the text, a NUL and zero padding up to a multiple of four: "root"
// needs 4 + 1 = 5 bytes and takes 8, "dir" needs 4 and takes 4. Two zero bytes follow the owner.
TEST(EntryInfoTest, GoldenBytesAndText) {
  EntryInfo ei = MakeEntry(1, 2, "root", "1-2-3", "dir", 7);
  // Neither the golden bytes nor the text below contains this value, so encoding or printing extra
  // would fail the test.
  ei.extra = "never on the wire";
  EXPECT_EQ(Hex(EncodeEntry(ei)),
            "01 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 05 00 00 00 31 2d 32 "
            "2d 33 00 00 00 03 00 00 00 64 69 72 00 07 00 00 00 00 00");
  EXPECT_EQ(ei.str(), "(owner=7 peid=root eid=1-2-3 f=dir type=1m)");
}

TEST(EntryInfoTest, EmptyEntryAndFlagLetters) {
  EntryInfo ei;
  // Type and flags take 8 bytes, each empty string 4 for its length and 4 for the padded NUL, the
  // owner 4 and the reserved bytes 2: 8 + 3 * 8 + 4 + 2 = 38.
  EXPECT_EQ(EncodeEntry(ei).size(), 38u);
  EXPECT_EQ(ei.str(), "(owner=0 peid= eid= f= type=0)");
  // Bits 1, 2 and 4 append the letters i, m and u to the type, in that order. Flags 5 = 1 + 4
  // therefore give "iu".
  ei.flags = 7;
  EXPECT_EQ(ei.str(), "(owner=0 peid= eid= f= type=0imu)");
  ei.flags = 5;
  EXPECT_EQ(ei.str(), "(owner=0 peid= eid= f= type=0iu)");
}

TEST(EntryInfoTest, DecodeRoundTripAndMissingReservedBytes) {
  // The four bytes of the owner differ, so a lost or misplaced one would change the text compared
  // below.
  EntryInfo src = MakeEntry(2, 4, "p", "e", "name", 0x01020304);
  std::vector<char> bytes = EncodeEntry(src);
  {
    Decoder d(bytes.data(), bytes.size());
    EntryInfo out;
    EntryInfo::Encode(&out, d);
    ASSERT_TRUE(d.Good());
    EXPECT_EQ(out.str(), src.str());
    EXPECT_EQ(d.position(), bytes.size());
  }
  // Both cuts fall inside the two reserved bytes at the end. All named fields are still complete,
  // yet the decode has to fail, because a field that follows the entry in a message would
  // otherwise start at the wrong offset.
  for (size_t cut : {1u, 2u}) {
    Decoder d(bytes.data(), bytes.size() - cut);
    EntryInfo out;
    EntryInfo::Encode(&out, d);
    EXPECT_FALSE(d.Good()) << "cut " << cut;
  }
}

// Four stamps of 8-byte seconds make 32 bytes; adding 8-byte nanoseconds makes 64. The format is
// not written into the bytes, so both sides have to be given the same one.
TEST(MirroredTimestampsTest, FormatsAndPartialRead) {
  MirroredTimestamps ts;
  for (int i = 0; i < 4; ++i) ts.t[i] = {10 + i, 20 + i};
  for (auto [format, size] : {std::pair{MirroredTimestampsFormat::SecondsOnly, 32u},
                              std::pair{MirroredTimestampsFormat::WithNanoseconds, 64u}}) {
    std::vector<char> bytes(size);
    Encoder e(bytes.data(), bytes.size());
    MirroredTimestamps::EncodeFmt(format, &ts, e);
    ASSERT_TRUE(e.Good());
    ASSERT_EQ(e.position(), size);
    MirroredTimestamps out;
    // Sentinels that the source never holds. After a SecondsOnly decode nsec must still be -2,
    // which shows that the decoder leaves it alone instead of setting it to zero.
    for (auto& t : out.t) t = {-1, -2};
    Decoder d(bytes.data(), bytes.size());
    MirroredTimestamps::EncodeFmt(format, &out, d);
    ASSERT_TRUE(d.Good());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out.t[i].sec, 10 + i);
      EXPECT_EQ(out.t[i].nsec, format == MirroredTimestampsFormat::SecondsOnly ? -2 : 20 + i);
    }
  }
  // Format 1 lays seconds and nanoseconds of each stamp side by side.
  std::vector<char> bytes(64);
  Encoder e(bytes.data(), bytes.size());
  MirroredTimestamps::EncodeFmt(MirroredTimestampsFormat::WithNanoseconds, &ts, e);
  // The round trip above would also pass if all seconds came first and all nanoseconds after them.
  // These offsets exclude that: stamp 0 has its seconds at 0 and nanoseconds at 8, and stamp 1
  // begins at 16.
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[8], 20);
  EXPECT_EQ(bytes[16], 11);
}

// The base record for both chunk tests. The Text test expects exactly these values, so changing
// one here means changing the expected string there.
ChunkS3Info MakeChunk() {
  ChunkS3Info i;
  i.bucket_id = 3;
  i.bucket_value = 7;
  i.bucket_state = 3;
  i.bucket_health = 0;
  i.ons3 = 1;
  i.link = 12;
  i.strip = 0;
  i.key = "k";
  i.etag = "e";
  i.s3_offset = 0;
  return i;
}

TEST(ChunkS3InfoTest, Text) {
  ChunkS3Info i = MakeChunk();
  EXPECT_EQ(i.ToStr(), "s3i=(buckets=(3=up/clean 7) ons3=1 link=12 key=k strip=0 etag=e) s3off=0");
  struct Row {
    uint8_t state, health;
    char const* buckets;
  };
  // State and health are separate bytes with separate names. Health 1 and 2 both print as rebuild,
  // and the values beyond the named ones (state 0 and 9, health 4 and 255) print as unknown rather
  // than failing.
  for (Row r : {Row{1, 1, "(3=ManuallyUp/rebuild 7)"}, Row{2, 2, "(3=ManuallyDown/rebuild 7)"},
                Row{4, 3, "(3=down/warning 7)"}, Row{9, 4, "(3=unknown/unknown 7)"},
                Row{0, 255, "(3=unknown/unknown 7)"}}) {
    i.bucket_state = r.state;
    i.bucket_health = r.health;
    EXPECT_NE(i.ToStr().find(std::string("buckets=") + r.buckets), std::string::npos) << i.ToStr();
  }
}

// State and health take one byte each, so the fields after them are not aligned to four. The two
// strings are still padded by their own length: "k" needs 2 bytes and takes 4.
TEST(ChunkS3InfoTest, WireForm) {
  ChunkS3Info i = MakeChunk();
  i.strip = 2;
  // Minus one becomes eight ff bytes, which shows that the offset is a signed 64-bit field.
  i.s3_offset = -1;
  std::vector<char> bytes(64);
  Encoder e(bytes.data(), bytes.size());
  ChunkS3Info const& sent = i;
  ChunkS3Info::Encode(&sent, e);
  ASSERT_TRUE(e.Good());
  // The buffer was larger than needed; trimming it to the written length makes the comparison
  // exact and places the short decode below one byte before the real end.
  bytes.resize(e.position());
  EXPECT_EQ(Hex(bytes),
            "03 00 00 00 07 00 00 00 03 00 01 00 00 00 0c 00 00 00 02 00 00 00 01 00 00 00 6b "
            "00 00 00 01 00 00 00 65 00 00 00 ff ff ff ff ff ff ff ff");
  ChunkS3Info out;
  Decoder d(bytes.data(), bytes.size());
  ChunkS3Info::Encode(&out, d);
  ASSERT_TRUE(d.Good());
  EXPECT_EQ(out.ToStr(), i.ToStr());
  // The missing byte is the last one of s3_offset, the final field.
  Decoder short_d(bytes.data(), bytes.size() - 1);
  ChunkS3Info::Encode(&out, short_d);
  EXPECT_FALSE(short_d.Good());
}

// Golden payloads, written from the wire layouts of each request.
const std::map<std::string, std::string> kGolden = {
    {"GetEntryInfo",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00"},
    {"SetDentry",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 02 00 00 00 61 62 00 00 09 00 00 00"},
    {"SetDentryMirror",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 02 00 00 00 61 62 00 00 09 00 00 00 05 06 "
     "00 00 00"},
    {"SetDirTiering",
     "03 00 00 00 04 00 00 00 01 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 "
     "00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00"},
    {"SetFileS3Info0",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 ff ff ff ff 02 00 00 00 65 74 00 02 00 00 "
     "00 73 6b 00"},
    {"SetFileS3Info1",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 ff ff ff ff 02 00 00 00 65 74 00 02 00 00 "
     "00 73 6b 00 02 00 00 00 2f 70 00"},
    {"SetFileS3Info2",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 ff ff ff ff 02 00 00 00 65 74 00 02 00 00 "
     "00 73 6b 00 01 00 00 00 6b 00"},
    {"SetFileS3Info3",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 ff ff ff ff 02 00 00 00 65 74 00 02 00 00 "
     "00 73 6b 00 02 00 00 00 2f 70 00 01 00 00 00 6b 00"},
    {"SetFileHotSize",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 00 10 00 00 00 00 00 00"},
    {"LinkKv1", "01 00 00 00 e8 03 00 00 01 00 00 00 6b 00 02 00 00 00 37 3a 00"},
    {"LinkKv2", "02 00 00 00 02 00 00 00 37 3a 00"},
    {"LinkKv3", "03 00 00 00"},
    {"MkDir0",
     "01 00 00 00 02 00 00 00 ed 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 01 00 00 00 64 00 00 00 0a 00 00 00 01 00 00 00 03 00"},
    {"MkDirAll",
     "01 00 00 00 02 00 00 00 22 11 00 00 00 00 00 00 01 ed 01 00 00 12 00 00 00 02 00 00 "
     "00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 "
     "00 66 00 00 00 07 00 00 00 00 00 01 00 00 00 64 00 00 00 0a 00 00 00 01 00 00 00 03 "
     "00 05 00 00 00 04 00 00 00 2f 61 2f 64 00 01 02 00 00 00 2f 62 00 0c 00 00 00"},
    {"MkDirMirror0",
     "01 00 00 00 02 00 00 00 ed 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 08 00 00 00 00 00 64 00 00 00 00 00 00 00 65 00 00 00 00 00 00 00 "
     "66 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 01 00 00 00 64 00 00 00 0a 00 00 00 "
     "01 00 00 00 03 00 05 06 00 00 00"},
    {"MkDirMirror1",
     "01 00 00 00 02 00 00 00 ed 01 00 00 12 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 "
     "72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 "
     "00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 08 00 00 00 00 00 64 00 00 00 00 00 00 00 c8 00 00 00 00 00 00 00 "
     "65 00 00 00 00 00 00 00 c9 00 00 00 00 00 00 00 66 00 00 00 00 00 00 00 ca 00 00 00 "
     "00 00 00 00 67 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 01 00 00 00 64 00 00 00 "
     "0a 00 00 00 01 00 00 00 03 00 05 06 00 00 00"},
    {"RmDir0",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 03 00 00 00 64 69 72 00"},
    {"RmDirAll",
     "0a 00 00 00 00 00 00 00 0b 00 00 00 00 00 00 00 0c 00 00 00 02 00 00 00 02 00 00 00 "
     "04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 "
     "07 00 00 00 00 00 03 00 00 00 64 69 72 00 04 00 00 00 04 00 00 00 2f 64 69 72 00 00"},
    {"RmDirMirror",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 03 00 00 00 64 69 72 00 64 00 00 00 00 00 "
     "00 00 65 00 00 00 00 00 00 00 66 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 05 06 "
     "00 00 00"},
    {"RmDirMirror2",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 03 00 00 00 64 69 72 00 64 00 00 00 00 00 "
     "00 00 c8 00 00 00 00 00 00 00 65 00 00 00 00 00 00 00 c9 00 00 00 00 00 00 00 66 00 "
     "00 00 00 00 00 00 ca 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 cb 00 00 00 00 00 "
     "00 00 05 06 00 00 00"},
    {"Unlink0",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 00 00 00 67 00 00 00"},
    {"Unlink5",
     "44 00 00 00 00 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 "
     "03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 00 00 00 67 00 "
     "00 00 09 00 00 00 02 00 00 00 2f 67 00 00"},
    {"UnlinkMirror",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 00 00 00 67 00 00 00 64 00 00 00 00 00 "
     "00 00 65 00 00 00 00 00 00 00 66 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 02 00 "
     "00 00 00 00 00 00 03 00 00 00 31 2d 32 00 03 00 00 00 39 2d 39 00 01 00 00 00 67 00 "
     "00 00 07 00 00 00 00 00 64 00 00 00 00 00 00 00 65 00 00 00 00 00 00 00 66 00 00 00 "
     "00 00 00 00 67 00 00 00 00 00 00 00 05 06 00 00 00"},
    {"UnlinkMirror42",
     "02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 2d 32 00 "
     "01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 00 00 00 67 00 00 00 64 00 00 00 00 00 "
     "00 00 c8 00 00 00 00 00 00 00 65 00 00 00 00 00 00 00 c9 00 00 00 00 00 00 00 66 00 "
     "00 00 00 00 00 00 ca 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 cb 00 00 00 00 00 "
     "00 00 02 00 00 00 00 00 00 00 03 00 00 00 31 2d 32 00 03 00 00 00 39 2d 39 00 01 00 "
     "00 00 67 00 00 00 07 00 00 00 00 00 64 00 00 00 00 00 00 00 c8 00 00 00 00 00 00 00 "
     "65 00 00 00 00 00 00 00 c9 00 00 00 00 00 00 00 66 00 00 00 00 00 00 00 ca 00 00 00 "
     "00 00 00 00 67 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 40 00 00 00 05 06 00 00 "
     "00"},
    {"ListDir0",
     "28 00 00 00 00 00 00 00 64 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 "
     "00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01"},
    {"ListDir2",
     "28 00 00 00 00 00 00 00 64 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 "
     "00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 07 "
     "01"},
    {"ListDir4",
     "28 00 00 00 00 00 00 00 64 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 "
     "00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 55 "
     "00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 fd ff ff ff"},
    {"ListDir8",
     "28 00 00 00 00 00 00 00 64 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 "
     "00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 66 "
     "00 00 00 00 00 00 00 77 00 00 00 00 00 00 00"},
    {"ListDirf",
     "28 00 00 00 00 00 00 00 64 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 "
     "00 00 00 00 03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 01 07 "
     "01 55 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 fd ff ff ff 66 00 00 00 00 00 00 "
     "00 77 00 00 00 00 00 00 00"},
    {"LocateOwner",
     "05 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 "
     "03 00 00 00 31 2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 04 00 00 00 2f 61 "
     "2f 62 00"},
};

// The records the requests below point at.
const EntryInfo kParent = MakeEntry(2, 2, "root", "1-2", "f", 7);
// The empty ids and the owner 8 set this entry apart from kParent in the MkDir mirror payloads, so
// swapping the two would show in the bytes.
const EntryInfo kMirror = MakeEntry(1, 0, "", "", "", 8);
const EntryInfo kFile = MakeEntry(2, 0, "1-2", "9-9", "g", 7);
// A single id encodes as size 10, count 1 and the u16 value 3; the size counts its own four bytes
// and those of the count.
const std::vector<uint16_t> kIds = {3};
// Messages keep a pointer to this path, as they do to the records above, so these objects need
// static lifetime: a builder returns its message before anyone encodes it.
const Path kPath("/a/b");

// Seconds run from 0x64 to 0x67 and nanoseconds from 0xc8 to 0xcb. No value repeats, so the golden
// bytes show both the order of the stamps and whether nanoseconds were sent.
MirroredTimestamps Stamps() {
  MirroredTimestamps ts;
  for (int i = 0; i < 4; ++i) ts.t[i] = {100 + i, 200 + i};
  return ts;
}

// Marks a message as forwarded. Header flag 0x01 makes the encoder append the trailer and the
// decoder expect it; the values 5 and 6 come out as 05 06 00 00 00.
template <typename M>
void Mirror(M& m) {
  m.msgHeaderFlags = 0x01;
  m.mirrorArgU8 = 5;
  m.mirrorArgU32 = 6;
}

// One row of the payload table. The key golden has to exist in kGolden, and several rows can share
// one receiver type.
struct Case {
  std::string golden;
  std::function<std::unique_ptr<NetMessage>()> build;  // filled for sending
  std::function<std::unique_ptr<NetMessage>()> empty;  // as the factory makes it
};

// Gives the receiver without any filled fields, so whatever it encodes after a decode must have
// come from the payload. Its address is stored in Case::empty.
template <typename M>
std::unique_ptr<NetMessage> Empty() {
  return std::make_unique<M>();
}

// Sets the optional fields whatever the flags say, so the golden bytes prove that the flags alone
// decide what is sent. Features 0x134 add value64, flag, audit and link_id; with features 0 none
// of these appear.
std::unique_ptr<NetMessage> MkDir(uint16_t features, bool mirror) {
  auto m = std::make_unique<MkDirMsg>();
  m->msgFeatureFlags = features;
  m->uid = 1;
  m->gid = 2;
  m->value64 = 0x1122;
  m->flag = true;
  // Octal 0755 is 493, sent as ed 01 00 00; the umask 022 is 18, sent as 12 00 00 00. The text
  // test prints the same two in decimal.
  m->mode = 0755;
  m->umask = 022;
  // The true here announces a second path, so "/b" follows the byte 01. RmDir and Unlink pass
  // false and send nothing after the 00.
  m->audit = {5, "/a/d", true, "/b"};
  // The message holds a pointer and a length instead of a copy, so the two must be set together;
  // the string literal outlives the message.
  m->name = "d";
  m->name_len = 1;
  m->parent_info = &kParent;
  m->ids = &kIds;
  m->link_id = 12;
  // These fields go between the parent entry and the name, not at the end; only the trailer comes
  // last. Feature 0x8 switches the stamps from 32 to 64 bytes.
  if (mirror) {
    Mirror(*m);
    m->mirror_info = &kMirror;
    m->timestamps = Stamps();
  }
  return m;
}

// Features 0x1d add value_a, value_b and value_c in front of the parent entry and the audit record
// after the name. With mirroring the stamps follow the name, and feature 2 adds their nanoseconds.
std::unique_ptr<NetMessage> RmDir(uint16_t features, bool mirror) {
  auto m = std::make_unique<RmDirMsg>();
  m->msgFeatureFlags = features;
  m->name = "dir";
  // The second path is filled on purpose while its flag is false: the golden bytes of RmDirAll
  // stop at the 00, so the text must not be sent.
  m->audit = {4, "/dir", false, "not sent"};
  m->value_a = 0xa;
  m->value_b = 0xb;
  m->value_c = 0xc;
  m->parent_info = &kParent;
  if (mirror) {
    Mirror(*m);
    m->timestamps = Stamps();
  }
  return m;
}

// Features 5 put value64 in front of the parent entry and the audit record after the name.
// Features 0x42 on a mirrored request add nanoseconds to both sets of stamps and send mirror_value
// just before the trailer.
std::unique_ptr<NetMessage> Unlink(uint16_t features, bool mirror) {
  auto m = std::make_unique<UnlinkFileMsg>();
  m->msgFeatureFlags = features;
  m->name = "g";
  m->audit = {9, "/g", false, ""};
  m->value64 = 0x44;
  m->mirror_value = 0x40;
  m->parent_info = &kParent;
  // On the wire these come after the name as stamps, file entry, second stamps. Both sets hold the
  // same values, so the bytes do not tell the two sets apart.
  if (mirror) {
    Mirror(*m);
    m->timestamps = Stamps();
    m->file_info = kFile;
    m->timestamps2 = Stamps();
  }
  return m;
}

// Feature 2 appends value8 and flag2, 4 appends value64, hot_size and cold, and 8 appends the last
// two values. Features 0xf send these groups in that order, and bit 1 adds no bytes of its own.
std::unique_ptr<NetMessage> ListDir(uint16_t features) {
  auto m = std::make_unique<ListDirFromOffsetMsg>();
  m->msgFeatureFlags = features;
  m->entry_info = &kParent;
  m->offset = 40;
  m->max_count = 100;
  m->flag = true;
  m->value8 = 7;
  m->flag2 = true;
  m->value64 = 0x55;
  m->hot_size = 1 << 20;
  m->cold = -3;
  m->value64_a = 0x66;
  m->value64_b = 0x77;
  return m;
}

// Feature 1 appends the path and feature 2 the key; with both set the path goes first. The strings
// are sent without padding, so "et" takes 4 + 3 bytes.
std::unique_ptr<NetMessage> SetFileS3Info(uint16_t features) {
  auto m = std::make_unique<SetFileS3InfoMsg>();
  m->msgFeatureFlags = features;
  m->entry_info = &kParent;
  m->layer = -1;
  m->etag = "et";
  m->s3_key = "sk";
  m->key = "k";
  m->path = "/p";
  return m;
}

// The op selects the payload: 1 sends size, key and prefix, 2 only the prefix, 3 nothing beyond
// the op. All fields are filled for each op, so sending one too many would show.
std::unique_ptr<NetMessage> LinkKv(uint32_t op) {
  auto m = std::make_unique<LinkKvMsg>();
  m->op = op;
  m->size = 1000;
  m->key = "k";
  m->prefix = "7:";
  return m;
}

std::unique_ptr<NetMessage> SetDentry(bool mirror) {
  // The constructor takes a pointer to a mutable entry, but kParent is a const object: writing
  // through this pointer would be undefined behaviour.
  EntryInfo* parent = const_cast<EntryInfo*>(&kParent);
  auto m = std::make_unique<SetDentryMsg>(parent, "ab", 9);
  if (mirror) Mirror(*m);
  return m;
}

// Each name is the key of a golden payload. The builders run only inside the tests, after the
// records they point at have been constructed. Names also select rows in MirrorTrailerOnly, some
// by prefix, so renaming one can drop it from that test.
const std::vector<Case> kCases = {
    {"GetEntryInfo",
     [] {
       auto m = std::make_unique<GetEntryInfoMsg>();
       // These bits lie within the message's mask 0xbe, and the golden payload is just the entry:
       // the features travel in the header and add no bytes.
       m->msgFeatureFlags = 0x2a;
       m->entry_info = &kParent;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<GetEntryInfoMsg>},
    {"SetDentry", [] { return SetDentry(false); }, Empty<SetDentryMsg>},
    {"SetDentryMirror", [] { return SetDentry(true); }, Empty<SetDentryMsg>},
    {"SetDirTiering",
     [] {
       auto m = std::make_unique<SetDirTieringMsg>();
       m->tiering_id = 3;
       m->link = 4;
       // Sent as a single byte, so the entry after it starts at offset 4 + 4 + 1 = 9.
       m->mode = 1;
       m->entry_info = &kParent;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<SetDirTieringMsg>},
    {"SetFileS3Info0", [] { return SetFileS3Info(0); }, Empty<SetFileS3InfoMsg>},
    {"SetFileS3Info1", [] { return SetFileS3Info(1); }, Empty<SetFileS3InfoMsg>},
    {"SetFileS3Info2", [] { return SetFileS3Info(2); }, Empty<SetFileS3InfoMsg>},
    {"SetFileS3Info3", [] { return SetFileS3Info(3); }, Empty<SetFileS3InfoMsg>},
    {"SetFileHotSize",
     [] {
       auto m = std::make_unique<SetFileHotSizeMsg>();
       m->entry_info = &kParent;
       m->hot_size = 4096;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<SetFileHotSizeMsg>},
    {"LinkKv1", [] { return LinkKv(1); }, Empty<LinkKvMsg>},
    {"LinkKv2", [] { return LinkKv(2); }, Empty<LinkKvMsg>},
    {"LinkKv3", [] { return LinkKv(3); }, Empty<LinkKvMsg>},
    {"MkDir0", [] { return MkDir(0, false); }, Empty<MkDirMsg>},
    {"MkDirAll", [] { return MkDir(0x134, false); }, Empty<MkDirMsg>},
    {"MkDirMirror0", [] { return MkDir(0, true); }, Empty<MkDirMsg>},
    {"MkDirMirror1", [] { return MkDir(0x8, true); }, Empty<MkDirMsg>},
    {"RmDir0", [] { return RmDir(0, false); }, Empty<RmDirMsg>},
    {"RmDirAll", [] { return RmDir(0x1d, false); }, Empty<RmDirMsg>},
    {"RmDirMirror", [] { return RmDir(0, true); }, Empty<RmDirMsg>},
    {"RmDirMirror2", [] { return RmDir(2, true); }, Empty<RmDirMsg>},
    {"Unlink0", [] { return Unlink(0, false); }, Empty<UnlinkFileMsg>},
    {"Unlink5", [] { return Unlink(5, false); }, Empty<UnlinkFileMsg>},
    {"UnlinkMirror", [] { return Unlink(0, true); }, Empty<UnlinkFileMsg>},
    {"UnlinkMirror42", [] { return Unlink(0x42, true); }, Empty<UnlinkFileMsg>},
    {"ListDir0", [] { return ListDir(0); }, Empty<ListDirFromOffsetMsg>},
    {"ListDir2", [] { return ListDir(2); }, Empty<ListDirFromOffsetMsg>},
    {"ListDir4", [] { return ListDir(4); }, Empty<ListDirFromOffsetMsg>},
    {"ListDir8", [] { return ListDir(8); }, Empty<ListDirFromOffsetMsg>},
    {"ListDirf", [] { return ListDir(0xf); }, Empty<ListDirFromOffsetMsg>},
    {"LocateOwner",
     [] {
       auto m = std::make_unique<LocateOwnerMDSMsg>();
       m->search_depth = 5;
       m->curr_depth = 2;
       m->path = &kPath;
       m->entry_info = &kParent;
       return std::unique_ptr<NetMessage>(std::move(m));
     },
     Empty<LocateOwnerMDSMsg>},
};

// Checks each row in three ways: the built message encodes to the golden bytes, a fresh message
// decodes them and encodes them again unchanged, and a payload one byte short is refused. A failed
// ASSERT ends the whole test, so later rows do not run.
TEST(MetaMsgsTest, GoldenPayloadsRoundTripAndTruncation) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.golden);
    auto it = kGolden.find(c.golden);
    ASSERT_NE(it, kGolden.end());
    std::unique_ptr<NetMessage> sent = c.build();
    EXPECT_EQ(Hex(Payload(*sent)), it->second);

    std::vector<char> bytes = Unhex(it->second);
    std::unique_ptr<NetMessage> received = c.empty();
    // DecodePayload sees the payload alone. Without the sender's flags it would not know which
    // optional fields, stamp format or trailer to expect.
    received->msgFeatureFlags = sent->msgFeatureFlags;
    received->msgHeaderFlags = sent->msgHeaderFlags;
    ASSERT_TRUE(received->DecodePayload(bytes.data(), bytes.size()));
    // Encoding again compares all sent fields at once, without naming them per type. The vector
    // bytes must still be alive here, since a decoded name can point into it.
    EXPECT_EQ(Hex(Payload(*received)), it->second);

    std::unique_ptr<NetMessage> cut = c.empty();
    cut->msgFeatureFlags = sent->msgFeatureFlags;
    cut->msgHeaderFlags = sent->msgHeaderFlags;
    // The byte removed belongs to the last field or the trailer, so this shows that even the final
    // read is checked against the length.
    EXPECT_FALSE(cut->DecodePayload(bytes.data(), bytes.size() - 1));
  }
}

// A forwarded request of a class without mirror fields of its own is the
// plain payload followed by the trailer (mirrorArgU8, then mirrorArgU32).
template <typename M>
void ExpectTrailerOnly(std::unique_ptr<NetMessage> built) {
  // Casting to a reference throws std::bad_cast if the row's builder does not make an M, so a
  // wrong pairing in the caller cannot pass unnoticed.
  auto& m = dynamic_cast<M&>(*built);
  const std::string plain = Hex(Payload(m));
  Mirror(m);
  const std::string mirrored = Hex(Payload(m));
  // Hex separates bytes with spaces, so the separator belongs only after a payload that has bytes.
  EXPECT_EQ(mirrored, plain.empty() ? "05 06 00 00 00" : plain + " 05 06 00 00 00");
  std::vector<char> bytes = Unhex(mirrored);
  M in;
  // The features matter even though the trailer is what is tested: with SetFileS3Info3 the path
  // and key have to be read first, or the trailer would be taken from the wrong offset.
  in.msgFeatureFlags = m.msgFeatureFlags;
  in.msgHeaderFlags = 0x01;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.mirrorArgU8, 5);
  EXPECT_EQ(in.mirrorArgU32, 6u);
  EXPECT_EQ(Hex(Payload(in)), mirrored);
  // A message of its own, so that nothing decoded into the first one can hide a failed read of the
  // trailer's last byte.
  M cut;
  cut.msgFeatureFlags = m.msgFeatureFlags;
  cut.msgHeaderFlags = 0x01;
  EXPECT_FALSE(cut.DecodePayload(bytes.data(), bytes.size() - 1));
}

// The helper needs the message class at compile time, so rows are matched by name. Comparing
// rfind(text, 0) with 0 is a prefix test, which takes in all the SetFileS3Info and LinkKv
// variants.
TEST(MetaMsgsTest, MirrorTrailerOnly) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.golden);
    if (c.golden == "SetDirTiering") ExpectTrailerOnly<SetDirTieringMsg>(c.build());
    if (c.golden.rfind("SetFileS3Info", 0) == 0) ExpectTrailerOnly<SetFileS3InfoMsg>(c.build());
    if (c.golden == "SetFileHotSize") ExpectTrailerOnly<SetFileHotSizeMsg>(c.build());
    if (c.golden.rfind("LinkKv", 0) == 0) ExpectTrailerOnly<LinkKvMsg>(c.build());
  }
}

TEST(MetaMsgsTest, Texts) {
  // The text shows the message's own entry, not the one pointed at: kParent was passed in, yet an
  // empty entry is printed. MkDir, RmDir and Unlink below behave the same way.
  EXPECT_EQ(SetDentry(false)->ToStr(), "(parent=(owner=0 peid= eid= f= type=0) name=ab linkid=9)");
  EXPECT_EQ(MkDir(0, false)->ToStr(),
            "(name=d pei=(owner=0 peid= eid= f= type=0) u=1 g=2 m=493 umask=18)");
  EXPECT_EQ(RmDir(0, false)->ToStr(), "name=dir pei=(owner=0 peid= eid= f= type=0)");
  EXPECT_EQ(Unlink(0, false)->ToStr(),
            "name=g ei=(owner=0 peid= eid= f= type=0) pei=(owner=0 peid= eid= f= type=0)");
  EXPECT_EQ(ListDir(0)->ToStr(), "ei= off=40 max=100 hotsize=1048576 cold=-3");
  EXPECT_EQ(SetFileS3Info(0)->ToStr(), "(layer=-1, etag=et, s3_key=sk, key=k, path=/p)");
  EXPECT_EQ(LinkKv(2)->ToStr(), "(op=2 size=1000 key=k prefix=7:)");
  SetFileHotSizeMsg hot;
  hot.hot_size = -5;
  EXPECT_EQ(hot.ToStr(), "(hot_size=-5)");
  SetDirTieringMsg tiering;
  tiering.tiering_id = 3;
  tiering.link = 4;
  // The mode is a single byte on the wire; the text has to show it as the number 2 and not as a
  // character.
  tiering.mode = 2;
  EXPECT_EQ(tiering.ToStr(), "ei=(owner=0 peid= eid= f= type=0) tiering_id=3 link=4 mode=2");
  GetEntryInfoMsg get;
  get.entry_info = &kParent;
  EXPECT_EQ(get.ToStr(), "ei=(owner=0 peid= eid= f= type=0)");
  // Only filling the message's own entry changes the text; setting the pointer above did not.
  get.own_entry_info = kParent;
  EXPECT_EQ(get.ToStr(), "ei=(owner=7 peid=root eid=1-2 f=f type=2m)");
  // Unlike the requests above, this one prints the entry and path it points at, so a message
  // filled for sending shows its real contents.
  LocateOwnerMDSMsg locate;
  locate.path = &kPath;
  locate.entry_info = &kParent;
  locate.search_depth = 5;
  locate.curr_depth = 2;
  EXPECT_EQ(locate.ToStr(),
            "(path=/a/b ei=(owner=7 peid=root eid=1-2 f=f type=2m) search_depth=5 curr_depth=2)");
}

// A decoded MkDir name points into the receive buffer (no copy), and the id
// list must take exactly its stated size.
TEST(MetaMsgsTest, MkDirNameAndIdList) {
  std::vector<char> bytes = Unhex(kGolden.at("MkDir0"));
  MkDirMsg m;
  ASSERT_TRUE(m.DecodePayload(bytes.data(), bytes.size()));
  ASSERT_EQ(m.name_len, 1u);
  // The address must lie within the receive buffer. The name thus stays valid only as long as that
  // buffer does, whereas the ids and the parent entry are the message's own copies.
  EXPECT_GE(m.name, bytes.data());
  EXPECT_LT(m.name, bytes.data() + bytes.size());
  EXPECT_EQ(*m.name, 'd');
  EXPECT_EQ(m.ids, &m.own_ids);
  EXPECT_EQ(m.own_ids, std::vector<uint16_t>{3});
  EXPECT_EQ(m.parent_info, &m.own_parent_info);
  EXPECT_EQ(m.own_parent_info.str(), kParent.str());

  // The list is the last field without features: 0a 00 00 00 01 00 00 00 03 00.
  const size_t list_at = bytes.size() - 10;
  // The stated size covers both u32 fields and the ids, so it has to equal 8 + 2 * count: 10 for
  // one id, 8 for none. Sizes 12 and 8 with count 1 fail, and so does 10 with count 2, which would
  // need 12.
  struct Row {
    uint32_t size, count;
    bool ok;
  };
  for (Row r : {Row{10, 1, true}, Row{12, 1, false}, Row{8, 1, false}, Row{10, 2, false},
                Row{8, 0, true} /* an empty list; the id bytes after it are ignored */}) {
    // Keeps everything before the list and writes a new one by hand, low byte first. The two id
    // bytes are always present, so it is the stated size and count that decide the result.
    std::vector<char> b(bytes.begin(), bytes.begin() + list_at);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(r.size >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(r.count >> (8 * i)));
    b.push_back(3);
    b.push_back(0);
    MkDirMsg d;
    EXPECT_EQ(d.DecodePayload(b.data(), b.size()), r.ok) << r.size << "/" << r.count;
  }
  // An empty list.
  MkDirMsg empty_list;
  std::vector<uint16_t> none;
  // The entry and the list are held by pointer and have to be set before encoding; none must live
  // until Payload returns.
  empty_list.parent_info = &kParent;
  empty_list.ids = &none;
  std::vector<char> enc = Payload(empty_list);
  EXPECT_EQ(Hex({enc.end() - 8, enc.end()}), "08 00 00 00 00 00 00 00");
}

// The path is the last field, so its NUL is the last byte of the payload. Overwriting that byte
// keeps the length right and breaks only the terminator.
TEST(MetaMsgsTest, LocateOwnerPathIsNormalised) {
  LocateOwnerMDSMsg m;
  Path raw("//a//b/");
  m.path = &raw;
  m.entry_info = &kParent;
  std::vector<char> bytes = Payload(m);
  LocateOwnerMDSMsg out;
  ASSERT_TRUE(out.DecodePayload(bytes.data(), bytes.size()));
  // Decoding points the message at its own path, so path and own_path share one lifetime.
  EXPECT_EQ(out.path, &out.own_path);
  EXPECT_EQ(out.own_path.str(), "/a/b");
  // Without its terminator the path fails and stays empty.
  bytes.back() = 'x';
  LocateOwnerMDSMsg bad;
  EXPECT_FALSE(bad.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(bad.own_path.str(), "");
}

// Op 3 reads nothing after the op, so the five further bytes are neither decoded nor refused, and
// prefix keeps its empty default.
TEST(MetaMsgsTest, LinkKvOtherOpsIgnoreTrailingBytes) {
  std::vector<char> bytes = Unhex("03 00 00 00 ff ff ff ff 01");
  LinkKvMsg m;
  EXPECT_TRUE(m.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(m.op, 3u);
  EXPECT_EQ(m.prefix, "");
}

// Pins which feature bits each request accepts and whether it may be forwarded. The feature sets
// used in kCases lie within these masks; a new optional field needs its bit here as well as a
// golden payload.
TEST(MetaMsgsTest, MasksAndMirroring) {
  struct Row {
    std::unique_ptr<NetMessage> msg;
    uint32_t mask;
    bool mirroring;
  };
  Row rows[] = {
      {std::make_unique<GetEntryInfoMsg>(), 0xbe, false},
      {std::make_unique<SetDentryMsg>(), 0, true},
      {std::make_unique<SetDirTieringMsg>(), 0x1, true},
      {std::make_unique<SetFileS3InfoMsg>(), 0x3, true},
      {std::make_unique<SetFileHotSizeMsg>(), 0, true},
      {std::make_unique<LinkKvMsg>(), 0, true},
      {std::make_unique<MkDirMsg>(), 0x17d, true},
      {std::make_unique<RmDirMsg>(), 0x3f, true},
      {std::make_unique<UnlinkFileMsg>(), 0x5f, true},
      {std::make_unique<ListDirFromOffsetMsg>(), 0xf, false},
      {std::make_unique<LocateOwnerMDSMsg>(), 0, false},
  };
  // The rows own their messages through unique_ptr and cannot be copied, so they are read by
  // reference.
  for (Row const& r : rows) {
    SCOPED_TRACE(r.msg->msgType);
    EXPECT_EQ(r.msg->GetFeatureMask(), r.mask);
    EXPECT_EQ(r.msg->IsSupportMirroring(), r.mirroring);
  }
}

TEST(MetaMsgsTest, ResponsesReadTheirResult) {
  // Nine bytes: two u32 and one spare. The spare byte does not stop the decode, while a length of
  // 7 cuts the second u32 and fails.
  std::vector<char> two = Unhex("16 00 00 00 08 00 00 00 ff");
  LinkKvRespMsg kv;
  ASSERT_TRUE(kv.DecodePayload(two.data(), two.size()));
  EXPECT_EQ(kv.RpcResult(), NimbErr::DontExist);
  EXPECT_FALSE(kv.DecodePayload(two.data(), 7));
  // The type numbers are written out rather than taken from the classes' constants, so that an
  // accidental change to one of them fails here.
  EXPECT_EQ(MkDirRespMsg().msgType, 2002);
  EXPECT_EQ(RmDirRespMsg().msgType, 2004);
  EXPECT_EQ(UnlinkFileRespMsg().msgType, 2008);
  EXPECT_EQ(SetDentryRespMsg().msgType, 2050);
  EXPECT_EQ(SetDirTieringRespMsg().msgType, 1156);
  EXPECT_EQ(SetFileS3InfoRespMsg().msgType, 1187);
  EXPECT_EQ(SetFileHotSizeRespMsg().msgType, 1191);
  EXPECT_EQ(LinkKvRespMsg().msgType, 1227);
}

}  // namespace

namespace {

// A factory that builds the metadata requests, to run the receive checks of
// the message base over them.
class MetaFactory : public AbstractNetMessageFactory {
 public:
  // Returns a new message that the caller must delete. A type without a case becomes a SimpleMsg
  // of type 0, which the test below reads as refused, so a row for a further request also needs a
  // case here.
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case GetEntryInfoMsg::kType:
        return new GetEntryInfoMsg();
      case SetDentryMsg::kType:
        return new SetDentryMsg();
      case SetFileHotSizeMsg::kType:
        return new SetFileHotSizeMsg();
      case LinkKvMsg::kType:
        return new LinkKvMsg();
      case ListDirFromOffsetMsg::kType:
        return new ListDirFromOffsetMsg();
      case LocateOwnerMDSMsg::kType:
        return new LocateOwnerMDSMsg();
      case MkDirMsg::kType:
        return new MkDirMsg();
      default:
        return new SimpleMsg(0);
    }
  }
};

// Shows that flags are checked before the payload counts. A feature outside the mask is refused
// (0x01 and 0x40 against 0xbe), as is 0x01 in the header for a request that cannot be mirrored.
// Header flag 0x08 is refused even for SetDentry, which can be mirrored, while 0x06 passes on
// MkDir.
TEST(MetaMsgsTest, ReceiveChecksOfFeatureAndHeaderFlags) {
  struct Row {
    char const* golden;
    uint16_t type;
    uint16_t features;
    uint8_t header_flags;
    bool accepted;
  };
  // Payloads that decode under the flags of each row; the checks run first.
  const std::string mirror_trailer = " 05 06 00 00 00";
  Row rows[] = {
      {"GetEntryInfo", GetEntryInfoMsg::kType, 0x2a, 0, true},
      {"GetEntryInfo", GetEntryInfoMsg::kType, 0x01, 0, false},
      {"GetEntryInfo", GetEntryInfoMsg::kType, 0x40, 0, false},
      {"GetEntryInfo", GetEntryInfoMsg::kType, 0, 0x01, false},
      {"SetDentry", SetDentryMsg::kType, 0x01, 0, false},
      {"SetDentryMirror", SetDentryMsg::kType, 0, 0x01, true},
      {"SetDentryMirror", SetDentryMsg::kType, 0, 0x08, false},
      {"SetFileHotSize", SetFileHotSizeMsg::kType, 0x02, 0, false},
      {"LinkKv2", LinkKvMsg::kType, 0x80, 0, false},
      {"ListDir0", ListDirFromOffsetMsg::kType, 0, 0x01, false},
      {"LocateOwner", LocateOwnerMDSMsg::kType, 0, 0x01, false},
      {"MkDir0", MkDirMsg::kType, 0x01, 0x06, true},
  };
  MetaFactory factory;
  for (Row const& r : rows) {
    SCOPED_TRACE(std::string(r.golden) + " " + std::to_string(r.features) + "/" +
                 std::to_string(r.header_flags));
    std::vector<char> payload = Unhex(kGolden.at(r.golden));
    NetMessageHeader header;
    header.msgType = r.type;
    header.msgFeatureFlags = r.features;
    header.msgHeaderFlags = r.header_flags;
    // The length in the header counts the header itself as well as the payload.
    header.msgLength = static_cast<uint32_t>(NetMessage::kHeaderSize + payload.size());
    std::unique_ptr<NetMessage> m(
        factory.ConstructFromPreprocessedBuf(&header, payload.data(), payload.size()));
    // A refused message still comes back as an object, with type 0, so the test looks at the type
    // and not for a null pointer.
    EXPECT_EQ(m->msgType != 0, r.accepted);
  }
}

// The owner-lookup answer: golden payload, built by the test factory from a
// received frame, and every shortened or overlong-counted payload refused
// with the message's members left as they were.
TEST(MetaMsgsTest, LocateOwnerAnswer) {
  // The payload is 50 bytes: result 4, entry 42, depth 4. Its ids and name are padded as in any
  // entry, and the depth follows the entry's two reserved bytes.
  LocateOwnerMDSRespMsg sent(NimbErr::OK);
  sent.entry = EntryInfoWithDepth(MakeEntry(1, 2, "root", "1-2", "f", 7), 3);
  const std::string golden =
      "00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 72 6f 6f 74 00 00 00 00 03 00 00 00 31 "
      "2d 32 00 01 00 00 00 66 00 00 00 07 00 00 00 00 00 03 00 00 00";
  EXPECT_EQ(Hex(Payload(sent)), golden);
  const std::vector<char> bytes = Unhex(golden);

  TestMsgFactory factory;
  // Wraps the payload in a full frame, so this also shows that the test factory knows this type
  // and gives back the right class.
  wiretest::Bytes frame =
      wiretest::Frame(LocateOwnerMDSRespMsg::kType, wiretest::Bytes(bytes.begin(), bytes.end()));
  std::unique_ptr<NetMessage> built(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(frame.data()), frame.size()));
  auto* got = dynamic_cast<LocateOwnerMDSRespMsg*>(built.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->RpcResult(), NimbErr::OK);
  EXPECT_EQ(got->entry.depth, 3u);
  EXPECT_EQ(got->entry.str(), "(owner=7 peid=root eid=1-2 f=f type=1m)");

  LocateOwnerMDSRespMsg error_answer(NimbErr::DontExist);
  // Starts out as OK, so DontExist can only come from the payload. An error answer still carries
  // an entry, here the default one, because the layout has no optional parts.
  LocateOwnerMDSRespMsg error_read;
  std::vector<char> error_bytes = Payload(error_answer);
  ASSERT_TRUE(error_read.DecodePayload(error_bytes.data(), error_bytes.size()));
  EXPECT_EQ(error_read.RpcResult(), NimbErr::DontExist);

  // Fills the message with values that all differ from the golden ones, so a single member
  // assigned before the failure would show. It holds because DecodePayload reads into locals and
  // assigns them only once the decoder is still good at the end.
  auto expect_untouched = [](std::vector<char> const& payload) {
    LocateOwnerMDSRespMsg m(NimbErr::InUse);
    m.entry = EntryInfoWithDepth(MakeEntry(2, 0, "p", "e", "n", 9), 4);
    EXPECT_FALSE(m.DecodePayload(payload.data(), payload.size()));
    EXPECT_EQ(m.RpcResult(), NimbErr::InUse);
    EXPECT_EQ(m.entry.depth, 4u);
    EXPECT_EQ(m.entry.str(), "(owner=9 peid=p eid=e f=n type=2)");
  };
  // Runs from an empty payload to 49 of the 50 bytes. From 46 on the result and the entry are
  // complete and only the depth is short, which is where assigning too early would be caught.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    expect_untouched(std::vector<char>(bytes.begin(), bytes.begin() + n));
  }
  // A parent-id length far beyond the payload.
  std::vector<char> overlong = bytes;
  // The parent id's length follows the result, type and flags, at offset 12. It becomes
  // 0xffffffff, where adding one for the NUL in 32 bits would wrap to 0; the decode still has to
  // fail.
  for (int i = 12; i < 16; ++i) overlong[i] = static_cast<char>(0xff);
  expect_untouched(overlong);
}

}  // namespace
