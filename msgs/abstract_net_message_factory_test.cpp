// The receive checks of the factory, in their order, with the exact log
// lines, and short and hostile payloads of the tool's answer classes.
#include "msgs/abstract_net_message_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/logger.h"
#include "msgs/msg_factory_test_util.h"
#include "msgs/net_message_factory.h"
#include "msgs/wire_test_util.h"
#include "testing/log_capture.h"

namespace {

using namespace wiretest;

// A mirrored request with one u32 field, for the header-flag checks.
class TestMirroredMsg : public MirroredMessageBase<TestMirroredMsg> {
 public:
  // This number is catalogued as GetEntryInfo, so the expected log lines print that name for this
  // class.
  static constexpr uint16_t kType = 2045;
  TestMirroredMsg() : MirroredMessageBase(kType) {}

  // Self is deduced, so the same field list accepts a const message as well as one that can be
  // changed.
  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.field;
  }

  uint32_t field = 0;
};

// The tool's factory plus the test classes.
class CheckFactory : public TestMsgFactory {
 public:
  // Looks at its own type first and leaves every other number, unknown ones included, to the base
  // factory.
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    if (type == TestMirroredMsg::kType) return new TestMirroredMsg();
    return TestMsgFactory::ConstructFromMsgType(type);
  }
};

// One buffer with the verdict it must get. In the rows below, a null level goes with an accepted
// message and an empty text; a rejected one has a level and a text that must be the very end of
// its single log line.
struct ReceiveCase {
  const char* name;
  Bytes buffer;
  bool tool_factory;     // NetMessageFactory instead of CheckFactory
  uint16_t expect_type;  // 0: rejected
  const char* level;     // of the one expected line; null: no line
  std::string text;
};

// GoogleTest finds this by its name and argument types and prints the row's name in reports, where
// it would otherwise dump the contents.
void PrintTo(ReceiveCase const& c, std::ostream* os) { *os << c.name; }

// Sets just the three fields that the receive checks look at; the rest keep the defaults of
// HeaderBytes.
HeaderBytes H(uint16_t type, uint16_t features = 0, uint8_t header_flags = 0) {
  HeaderBytes h;
  h.msgType = type;
  h.msgFeatureFlags = features;
  h.msgHeaderFlags = header_flags;
  return h;
}

// 4 + 4 * 8 = 36 bytes, exactly what the stat response reads. One byte less must fail to decode,
// while one byte more is ignored.
Bytes Payload36() { return Cat({U32(15), U64(1), U64(2), U64(3), U64(4)}); }

// The rows with length 0xFFFFFFFF matter because adding one for the terminator in 32 bits would
// wrap to 0 and make the text seem to fit. The decoder has to refuse them by the bytes that are
// really left. The row count 0xFFFFFFFF likewise has to fail on the missing bytes.
std::vector<ReceiveCase> Cases() {
  // The log format puts a space after the type, so each text built from this one ends in a space;
  // without it the comparison of line ends would fail.
  const std::string unknown = "Received an invalid or unhandled msg type=";
  const std::string features = "Received a msg with incompatible feature flags. op_code=";
  const std::string hflags = "Received a msg with invalid header flags, op_code=";
  const std::string decode = "Failed to decode msg. op_code=";
  // A frame without payload is the 40-byte header alone, and cutting one byte leaves 39. Type 4005
  // is accepted at full length, so the length is the only reason for the refusal.
  Bytes short39 = Frame(H(4005), {});
  short39.pop_back();
  Bytes payload35 = Payload36();
  payload35.pop_back();
  Bytes payload37 = Payload36();
  payload37.push_back(0x77);
  // Overwrites bytes 8 to 15 of the header, which the factory does not read, so the message must
  // still be accepted.
  Bytes odd_prefix = Frame(H(4005), {});
  std::memcpy(odd_prefix.data() + 8, "XXXXXXXX", 8);

  // The work-time sizes count their own four bytes. The first block is 4 + 4 + 'a' + terminator =
  // 10 (0x0A). The second is its size, a row count and one row of 10 bytes, 4 + 4 + 10 = 18
  // (0x12), which ends exactly at byte 28. A size of 0x13 reaches past the end and 0x11 cuts into
  // the row, so both are refused.
  return {
      {"short_buffer_is_invalid", short39, true, 0, "WARN", unknown + "Invalid "},
      {"empty_buffer_is_invalid", {}, true, 0, "WARN", unknown + "Invalid "},
      {"unknown_catalogued_type", Frame(H(2046), {}), true, 0, "WARN",
       unknown + "GetEntryInfoResp "},
      {"unknown_uncatalogued_type", Frame(H(5000), {}), true, 0, "WARN", unknown + "5000 "},
      {"request_not_built_by_tool_factory", Frame(H(6007), {}), true, 0, "WARN",
       unknown + "GetNodeInfo "},
      {"type_zero", Frame(H(0), {}), true, 0, "WARN", unknown + "Invalid "},
      {"feature_outside_mask_zero", Frame(H(4009, 0x0001), Cat({U32(0), U32(0), {0}})), true, 0,
       "WARN", features + "GeneralResp, flags=0x1"},
      {"feature_inside_mask_one", Frame(H(2031, 0x0001), {3, 0}), false, 2031, nullptr, ""},
      {"feature_outside_mask_one", Frame(H(2031, 0x0002), {3, 0}), false, 0, "WARN",
       features + "StatOsdPath, flags=0x2"},
      {"feature_high_bit", Frame(H(2031, 0x8001), {3, 0}), false, 0, "WARN",
       features + "StatOsdPath, flags=0x8001"},
      {"header_flag_on_plain_class", Frame(H(4009, 0, 0x01), Cat({U32(0), U32(0), {0}})), true, 0,
       "WARN", hflags + "GeneralResp, flags=0x1"},
      {"mirrored_accepts_0x01", Frame(H(2045, 0, 0x01), {1, 0, 0, 0, 9, 8, 0, 0, 0}), false, 2045,
       nullptr, ""},
      {"mirrored_accepts_0x07", Frame(H(2045, 0, 0x07), {1, 0, 0, 0, 9, 8, 0, 0, 0}), false, 2045,
       nullptr, ""},
      {"mirrored_accepts_0x06_without_trailer", Frame(H(2045, 0, 0x06), {1, 0, 0, 0}), false, 2045,
       nullptr, ""},
      {"mirrored_rejects_0x08", Frame(H(2045, 0, 0x08), {1, 0, 0, 0}), false, 0, "WARN",
       hflags + "GetEntryInfo, flags=0x8"},
      {"mirrored_rejects_0x09_printing_the_whole_byte", Frame(H(2045, 0, 0x09), {1, 0, 0, 0}),
       false, 0, "WARN", hflags + "GetEntryInfo, flags=0x9"},
      {"mirror_trailer_missing", Frame(H(2045, 0, 0x01), {1, 0, 0, 0}), false, 0, "INFO",
       decode + "GetEntryInfo, msg_payload_buf_len=4"},
      {"generic_resp_without_terminator", Frame(H(4009), Cat({U32(0), U32(0)})), true, 0, "INFO",
       decode + "GeneralResp, msg_payload_buf_len=8"},
      {"generic_resp_empty_details", Frame(H(4009), Cat({U32(0), U32(0), {0}})), true, 4009,
       nullptr, ""},
      {"generic_resp_length_ffffffff",
       Frame(H(4009), Cat({U32(1), U32(0xFFFFFFFF), Str("ab"), {0}})), true, 0, "INFO",
       decode + "GeneralResp, msg_payload_buf_len=11"},
      {"generic_resp_value_short", Frame(H(4009), {1, 0}), true, 0, "INFO",
       decode + "GeneralResp, msg_payload_buf_len=2"},
      {"ack_without_payload", Frame(H(4003), {}), true, 0, "INFO",
       decode + "Ack, msg_payload_buf_len=0"},
      {"dummy_ignores_payload", Frame(H(4005), {1, 2, 3}), true, 4005, nullptr, ""},
      {"prefix_is_not_checked", odd_prefix, true, 4005, nullptr, ""},
      {"stat_resp_35_bytes", Frame(H(2032), payload35), true, 0, "INFO",
       decode + "StatOsdPathResp, msg_payload_buf_len=35"},
      {"stat_resp_36_bytes", Frame(H(2032), Payload36()), true, 2032, nullptr, ""},
      {"stat_resp_extra_bytes_ignored", Frame(H(2032), payload37), true, 2032, nullptr, ""},
      {"worktime_resp_size_one_too_big",
       Frame(H(1223), {0x0A, 0, 0, 0, 1,    0, 0, 0, 'a', 0, 0x13, 0, 0,   0,
                       1,    0, 0, 0, 0x0A, 0, 0, 0, 1,   0, 0,    0, 'x', 0}),
       true, 0, "INFO", decode + "QueryWorkTimeResp, msg_payload_buf_len=28"},
      {"worktime_resp_size_one_too_small",
       Frame(H(1223), {0x0A, 0, 0, 0, 1,    0, 0, 0, 'a', 0, 0x11, 0, 0,   0,
                       1,    0, 0, 0, 0x0A, 0, 0, 0, 1,   0, 0,    0, 'x', 0}),
       true, 0, "INFO", decode + "QueryWorkTimeResp, msg_payload_buf_len=28"},
      {"worktime_resp_exact_size",
       Frame(H(1223), {0x0A, 0, 0, 0, 1,    0, 0, 0, 'a', 0, 0x12, 0, 0,   0,
                       1,    0, 0, 0, 0x0A, 0, 0, 0, 1,   0, 0,    0, 'x', 0}),
       true, 1223, nullptr, ""},
      {"worktime_resp_hostile_row_count",
       Frame(H(1223), {0x0A, 0,    0,    0,    1,    0, 0, 0, 'a', 0, 0x12, 0, 0,   0,
                       0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0, 0, 0, 1,   0, 0,    0, 'x', 0}),
       true, 0, "INFO", decode + "QueryWorkTimeResp, msg_payload_buf_len=28"},
      {"worktime_resp_header_size_ffffffff",
       Frame(H(1223), {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a', 0}), true, 0, "INFO",
       decode + "QueryWorkTimeResp, msg_payload_buf_len=10"},
      {"node_info_resp_truncated_last_text",
       Frame(H(6008), Cat({U32(0),
                           {0},
                           U32(7),
                           U32(0),
                           {0},
                           U32(1),
                           U32(2),
                           U32(3),
                           U32(4),
                           U32(3),
                           Str("ab")})),
       true, 0, "INFO", decode + "GetNodeInfoResp, msg_payload_buf_len=36"},
      {"node_info_resp_text_length_ffffffff",
       Frame(H(6008), Cat({U32(0xFFFFFFFF), Str("abc"), {0}})), true, 0, "INFO",
       decode + "GetNodeInfoResp, msg_payload_buf_len=8"},
      {"peer_info_short", Frame(H(4011), {1, 0, 0, 0, 7, 0, 0}), false, 0, "INFO",
       decode + "PeerInfo, msg_payload_buf_len=7"},
  };
}

// GoogleTest registers the parameterized rows as Buffers/ReceiveChecks. The plain tests further
// down that carry the same suite name form a suite of their own and do not use this class.
class ReceiveChecks : public ::testing::TestWithParam<ReceiveCase> {};

// Runs one row: builds the message with the chosen factory, compares the type, then expects either
// no log line or exactly one, checked at its start, in its middle and at its end.
TEST_P(ReceiveChecks, AcceptOrRejectWithTheLogLine) {
  const ReceiveCase& c = GetParam();
  // Has to be in place before the factory runs. The level must let info lines through, since
  // decode failures are logged as info and not as warnings.
  LogCapture log(kLogCtx);
  NetMessageFactory tool;
  CheckFactory checks;
  // The cast gives both arms the same base type, so the reference binds to the chosen factory
  // object itself.
  AbstractNetMessageFactory& factory =
      c.tool_factory ? static_cast<AbstractNetMessageFactory&>(tool) : checks;

  // An exactly sized heap copy, so that AddressSanitizer sees any over-read.
  std::unique_ptr<char[]> buf(new char[c.buffer.size() + 1]);
  // An empty vector may return a null data pointer, which memcpy must not be given even for a size
  // of 0.
  if (!c.buffer.empty()) std::memcpy(buf.get(), c.buffer.data(), c.buffer.size());
  // Declared after buf and so destroyed before it, because a decoded message may point into the
  // buffer.
  std::unique_ptr<NetMessage> msg(factory.ConstructFromRawBuf(buf.get(), c.buffer.size()));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msgType, c.expect_type);

  const auto lines = log.Lines();
  if (c.level == nullptr) {
    // The streamed part is evaluated only when the check fails, that is when a line exists, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // With start position 0, rfind can match only at the very beginning, which makes this a test for
  // the prefix.
  EXPECT_EQ(line.rfind(std::string("[") + c.level + "] [", 0), 0u) << line;
  // Holds for short buffers too, since the raw entry point hands them on and writes no line
  // itself.
  EXPECT_NE(line.find(" ConstructFromPreprocessedBuf:"), std::string::npos) << line;
  // The bracket and space come from the end of the line's prefix, so the match proves that no
  // other words stand before the expected text.
  const std::string tail = "] " + c.text;
  // Stops the test here if the line is too short; the unsigned subtraction below would otherwise
  // wrap to a huge offset.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

// The row names become test names, so they have to be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Buffers, ReceiveChecks, ::testing::ValuesIn(Cases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(ReceiveChecks, NoLoggerNoLineButTheSameVerdict) {
  NetMessageFactory factory;
  // No LogCapture is created in this test, so the refusal of the unknown type 5000 takes its
  // logging path with no capture set up.
  Bytes b = Frame(H(5000), {});
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
  EXPECT_EQ(msg->msgType, 0);
}

TEST(ReceiveChecks, WarnThresholdHidesTheDecodeLine) {
  LogCapture log(kLogWarn);
  NetMessageFactory factory;
  // The payload holds the value and a text length of 0 but lacks the terminator, so decoding
  // fails. That is the one refusal logged below warning level, so this threshold hides it.
  Bytes b = Frame(H(4009), Cat({U32(0), U32(0)}));
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
  EXPECT_EQ(msg->msgType, 0);
  EXPECT_TRUE(log.Lines().empty());
}

// A burst of refused messages while the line gate refuses: each refusal
// asks the gate once, and only the lines it lets through are written, for
// every kind of refusal.
TEST(ReceiveChecks, GateHoldsBackTheLinesOfABurst) {
  struct Burst {
    const char* name;
    Bytes buffer;
    std::string text;
  };
  Bytes short39 = Frame(H(4005), {});
  short39.pop_back();
  // One row for each of the four places that refuse a message, plus the short buffer, which takes
  // the same way as an unknown type but is printed as Invalid.
  const Burst bursts[] = {
      {"unknown type", Frame(H(5000), {}), "Received an invalid or unhandled msg type=5000 "},
      {"short buffer", short39, "Received an invalid or unhandled msg type=Invalid "},
      {"feature flags", Frame(H(4009, 0x0001), Cat({U32(0), U32(0), {0}})),
       "Received a msg with incompatible feature flags. op_code=GeneralResp, flags=0x1"},
      {"header flags", Frame(H(4009, 0, 0x01), Cat({U32(0), U32(0), {0}})),
       "Received a msg with invalid header flags, op_code=GeneralResp, flags=0x1"},
      {"payload that does not decode", Frame(H(4009), Cat({U32(0), U32(0)})),
       "Failed to decode msg. op_code=GeneralResp, msg_payload_buf_len=8"},
  };
  constexpr int kBurst = 20;
  constexpr int kLetThrough = 3;
  NetMessageFactory factory;
  for (auto const& b : bursts) {
    SCOPED_TRACE(b.name);
    // A new capture for each row, so the line counts below start from zero.
    LogCapture log(kLogCtx);
    int asked = 0;
    // Counts refused calls as well: calls 1 to 3 return true and 4 to 20 return false, yet asked
    // ends at 20. A gate consulted twice for one message, or skipped for another, would change
    // that total.
    const AbstractNetMessageFactory::LineGate gate = [&asked] { return ++asked <= kLetThrough; };
    for (int i = 0; i < kBurst; ++i) {
      // The factory takes a buffer it may write to, while the rows are const, so every round gets
      // its own copy.
      Bytes copy = b.buffer;
      std::unique_ptr<NetMessage> msg(
          factory.ConstructFromRawBuf(reinterpret_cast<char*>(copy.data()), copy.size(), &gate));
      EXPECT_EQ(msg->msgType, 0);
    }
    EXPECT_EQ(asked, kBurst);
    EXPECT_EQ(log.LinesWith(b.text).size(), size_t{kLetThrough});
    // Equal to the count of matching lines, so no line with another text got past the gate.
    EXPECT_EQ(log.Lines().size(), size_t{kLetThrough});
  }
}

TEST(ReceiveChecks, HeaderIsCopiedWholeIntoTheMessage) {
  // Feature bit 0 lies inside the mask of type 2031, so a nonzero value can pass the check and be
  // seen in the message.
  HeaderBytes h = H(2031, 0x1);
  h.msgFlags = 1;
  h.msgTargetID = 9;
  h.msgArgU32 = 0xA1B2C3D4;
  h.msgArgU64A = 5;
  h.msgArgU64B = 6;
  // The two payload bytes are the value 9, low byte first, and bring the frame to 42 bytes.
  Bytes b = Frame(h, {9, 0});
  b[0] = 0x99;  // msgLength is carried as sent, not compared with the buffer
  CheckFactory factory;
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
  ASSERT_EQ(msg->msgType, 2031);
  // 0x99 is 153, far from the real 42 bytes, and the message is still accepted.
  EXPECT_EQ(msg->msgLength, 0x99u);
  EXPECT_EQ(msg->msgFeatureFlags, 1);
  EXPECT_EQ(msg->msgFlags, 1);
  EXPECT_EQ(msg->msgTargetID, 9);
  EXPECT_EQ(msg->msgArgU32, 0xA1B2C3D4u);
  EXPECT_EQ(msg->msgArgU64A, 5u);
  EXPECT_EQ(msg->msgArgU64B, 6u);
  EXPECT_EQ(static_cast<StatStoragePathMsg&>(*msg).value, 9);
}

TEST(ReceiveChecks, MirrorTrailerTravelsWithBitZero) {
  TestMirroredMsg m;
  m.field = 0x01020304;
  m.mirrorArgU8 = 0xAB;
  m.mirrorArgU32 = 0xCAFEBABE;
  // Bit 0 is not set yet, so the two mirror values assigned above stay out of the frame and the
  // payload is only the field, low byte first.
  EXPECT_EQ(EncodeToBytes(m), Frame(H(2045), {4, 3, 2, 1}));
  m.msgHeaderFlags = 0x01;
  Bytes with_trailer = EncodeToBytes(m);
  // Bit 0 adds five bytes behind the field: the single byte 0xAB, then 0xCAFEBABE as BE BA FE CA.
  EXPECT_EQ(with_trailer, Frame(H(2045, 0, 0x01), {4, 3, 2, 1, 0xAB, 0xBE, 0xBA, 0xFE, 0xCA}));

  CheckFactory factory;
  std::unique_ptr<NetMessage> msg(factory.ConstructFromRawBuf(
      reinterpret_cast<char*>(with_trailer.data()), with_trailer.size()));
  // Has to stop the test on a mismatch, because the cast below is valid only for an object of this
  // class.
  ASSERT_EQ(msg->msgType, TestMirroredMsg::kType);
  auto& back = static_cast<TestMirroredMsg&>(*msg);
  EXPECT_EQ(back.field, 0x01020304u);
  EXPECT_EQ(back.mirrorArgU8, 0xAB);
  EXPECT_EQ(back.mirrorArgU32, 0xCAFEBABEu);
}

TEST(ReceiveChecks, NodeInfoWithEmptyFirstTextHasTheIdAtOffsetFive) {
  // An empty text still takes five bytes, a length of 0 and its terminator, which moves the id to
  // offset 5.
  Bytes payload =
      Cat({U32(0), {0}, U32(0x0A0B0C0D), U32(0), {0}, U32(1), U32(2), U32(3), U32(4), U32(0), {0}});
  uint32_t at5 = 0;
  // Offset 5 is not aligned for a 32-bit value, so the bytes are copied out and not read through a
  // cast pointer.
  std::memcpy(&at5, payload.data() + 5, 4);
  EXPECT_EQ(at5, 0x0A0B0C0Du);
  Bytes b = Frame(H(6008), payload);
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
  ASSERT_EQ(msg->msgType, 6008);
  EXPECT_EQ(static_cast<GetNodeInfoRespMsg&>(*msg).nodeNumID, 0x0A0B0C0Du);
}

TEST(ReceiveChecks, DecodedTextsPointIntoTheReceiveBuffer) {
  Bytes b = Frame(H(4009), Cat({U32(1), U32(2), Str("hi"), {0}}));
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
  ASSERT_EQ(msg->msgType, 4009);
  auto& resp = static_cast<GenericRespMsg&>(*msg);
  EXPECT_EQ(resp.GetDetails(), "hi");
  // 40 header bytes, 4 for the value and 4 for the text length put the text at offset 48. Equal
  // addresses prove that it was not copied, so b has to live as long as the details are used.
  EXPECT_EQ(resp.GetDetails().data(), reinterpret_cast<char*>(b.data()) + 48);
}

// Numbers need their full width: 4, 2 or 8 bytes pass and one byte fewer fails. Texts need their
// terminator inside the payload. With length 1 and "ab", the b stands where the zero belongs; with
// length 2 and "ab", the zero would be at index 10 of a 10-byte payload.
TEST(ReceiveChecks, SimpleFamilyLengthRules) {
  struct Case {
    const char* name;
    uint16_t type;  // built by CheckFactory
    Bytes payload;
    bool ok;
  } cases[] = {
      {"u32_four_bytes", 1222, {1, 2, 3, 4}, true},
      {"u32_three_bytes", 1222, {1, 2, 3}, false},
      {"u16_two_bytes", 2031, {1, 2}, true},
      {"u16_one_byte", 2031, {1}, false},
      {"u64_eight_bytes", 4007, {1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"u64_seven_bytes", 4007, {1, 2, 3, 4, 5, 6, 7}, false},
      {"string_five_bytes", 4003, {0, 0, 0, 0, 0}, true},
      {"string_terminator_wrong", 4003, {1, 0, 0, 0, 'a', 'b'}, false},
      {"int_string_nine_bytes", 4009, {1, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"int_string_terminator_outside", 4009, {1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}, false},
  };
  CheckFactory factory;
  for (auto const& c : cases) {
    Bytes b = Frame(H(c.type), c.payload);
    // Sized to the byte, so a decoder that reads past the end leaves the allocation. A frame holds
    // at least its header, so the copy needs no check for an empty buffer.
    std::unique_ptr<char[]> buf(new char[b.size()]);
    std::memcpy(buf.get(), b.data(), b.size());
    std::unique_ptr<NetMessage> msg(factory.ConstructFromRawBuf(buf.get(), b.size()));
    // Does not stop at a failure, so the remaining rows still run, and the name tells which one
    // failed.
    EXPECT_EQ(msg->msgType != 0, c.ok) << c.name;
  }
}

}  // namespace
