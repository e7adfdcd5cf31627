// Golden bytes of the header and of every tool and channel message: encoding
// must give exactly these bytes, and the factory must decode them back into
// the same fields.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "msgs/msg_factory_test_util.h"
#include "msgs/wire_test_util.h"

namespace {

using namespace wiretest;

// One row drives both directions: build makes the message to encode, header and payload give the
// expected frame, and check inspects the message decoded from that frame. A row leaves msgLength
// in the header alone, since Frame computes it as 40 plus the payload size.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<NetMessage>()> build;
  HeaderBytes header;
  Bytes payload;
  // Checks the fields of the decoded message.
  std::function<void(NetMessage&)> check;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as a dump of the struct's bytes.
void PrintTo(GoldenCase const& c, std::ostream* os) { *os << c.name; }

// Casts through a pointer, so a wrong class gives null and a recorded failure instead of an
// exception.
template <typename T>
T& As(NetMessage& m) {
  T* p = dynamic_cast<T*>(&m);
  EXPECT_NE(p, nullptr) << "decoded into the wrong class";
  // The returned reference must outlive the call, hence the static. After a wrong cast the
  // remaining checks compare against this default-built object instead of dereferencing null; T
  // therefore needs a default constructor.
  static T empty_fallback;
  return p ? *p : empty_fallback;
}

// Fields not set here keep their defaults, which a freshly built message must share for the frames
// to match: msgArgU32, for one, travels as FF FF FF FF.
HeaderBytes Type(uint16_t type) {
  HeaderBytes h;
  h.msgType = type;
  return h;
}

std::vector<GoldenCase> Cases() {
  std::vector<GoldenCase> cases;

  cases.push_back({"DummyMsg",
                   [] { return std::make_unique<DummyMsg>(); },
                   Type(4005),
                   {},
                   [](NetMessage& m) { EXPECT_EQ(m.msgType, 4005); }});

  cases.push_back({"GetNodeInfoMsg",
                   [] { return std::make_unique<GetNodeInfoMsg>(); },
                   Type(6007),
                   {},
                   [](NetMessage& m) { EXPECT_EQ(m.msgType, 6007); }});

  {
    // The same target and flags are set on the message below, because the encoder takes them from
    // the message and Frame takes them from h. The target id travels in the header; the payload is
    // just the 16-bit value, 3 as 03 00.
    HeaderBytes h = Type(2031);
    h.msgTargetID = 3;
    h.msgFeatureFlags = 1;
    cases.push_back({"StatStoragePathMsg",
                     [] {
                       auto m = std::make_unique<StatStoragePathMsg>(3);
                       m->msgTargetID = 3;
                       m->msgFeatureFlags = 1;
                       return m;
                     },
                     h,
                     {0x03, 0x00},
                     [](NetMessage& m) {
                       EXPECT_EQ(As<StatStoragePathMsg>(m).value, 3);
                       EXPECT_EQ(m.msgTargetID, 3);
                       EXPECT_EQ(m.msgFeatureFlags, 1);
                     }});
  }

  cases.push_back({"StatStoragePathRespMsg",
                   [] {
                     auto m = std::make_unique<StatStoragePathRespMsg>();
                     m->result = 15;
                     m->value1 = 1;
                     m->value2 = 0x0200000000000002;
                     m->value3 = 3;
                     m->value4 = 0xFFFFFFFFFFFFFFFF;
                     return m;
                   },
                   Type(2032),
                   Cat({U32(15), U64(1), U64(0x0200000000000002), U64(3), U64(0xFFFFFFFFFFFFFFFF)}),
                   [](NetMessage& m) {
                     auto& r = As<StatStoragePathRespMsg>(m);
                     EXPECT_EQ(r.result, 15u);
                     EXPECT_EQ(r.value1, 1u);
                     EXPECT_EQ(r.value2, 0x0200000000000002u);
                     EXPECT_EQ(r.value3, 3u);
                     EXPECT_EQ(r.value4, 0xFFFFFFFFFFFFFFFFu);
                   }});

  // 5000 is 0x1388, so the low byte 0x88 goes first and the four bytes are 88 13 00 00.
  cases.push_back({"QueryWorkTimeMsg",
                   [] { return std::make_unique<QueryWorkTimeMsg>(5000); },
                   Type(1222),
                   {0x88, 0x13, 0x00, 0x00},
                   [](NetMessage& m) { EXPECT_EQ(As<QueryWorkTimeMsg>(m).value, 5000u); }});

  // A list starts with its size in bytes, counting the size field itself, then its element count.
  // The header row is 4 + 4 + 2 for 'a' and its zero = 10 (0x0A); the empty row list still takes 4
  // + 4 = 8 bytes.
  cases.push_back({"QueryWorkTimeRespMsg_no_rows",
                   [] {
                     auto m = std::make_unique<QueryWorkTimeRespMsg>();
                     m->header = {"a"};
                     return m;
                   },
                   Type(1223),
                   {0x0A, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0x08, 0, 0, 0, 0, 0, 0, 0},
                   [](NetMessage& m) {
                     auto& r = As<QueryWorkTimeRespMsg>(m);
                     EXPECT_EQ(r.header, (std::vector<std::string>{"a"}));
                     EXPECT_TRUE(r.rows.empty());
                   }});

  // The sizes nest: the header is 8 + 2 + 3 = 13 (0x0D), row 1 is 8 + 2 = 10, row 2 is 8 + 1 + 3 =
  // 12, and the outer list is 8 + 10 + 12 = 30 (0x1E). Rows may differ in length, and an empty
  // text is just its zero byte.
  cases.push_back({"QueryWorkTimeRespMsg_two_rows",
                   [] {
                     auto m = std::make_unique<QueryWorkTimeRespMsg>();
                     m->header = {"a", "bc"};
                     m->rows = {{"x"}, {"", "yz"}};
                     return m;
                   },
                   Type(1223),
                   {0x0D, 0, 0, 0, 2, 0, 0, 0, 'a', 0,   'b', 'c', 0,  // header row
                    0x1E, 0, 0, 0, 2, 0, 0, 0,                         // rows: S, N
                    0x0A, 0, 0, 0, 1, 0, 0, 0, 'x', 0,                 // row 1
                    0x0C, 0, 0, 0, 2, 0, 0, 0, 0,   'y', 'z', 0},      // row 2
                   [](NetMessage& m) {
                     auto& r = As<QueryWorkTimeRespMsg>(m);
                     EXPECT_EQ(r.header, (std::vector<std::string>{"a", "bc"}));
                     EXPECT_EQ(r.rows, (QueryWorkTimeRespMsg::Rows{{"x"}, {"", "yz"}}));
                   }});

  cases.push_back(
      {"AuthenticateChannelMsg",
       [] { return std::make_unique<AuthenticateChannelMsg>(0x1122334455667788); },
       Type(4007),
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
       [](NetMessage& m) { EXPECT_EQ(As<AuthenticateChannelMsg>(m).value, 0x1122334455667788u); }});

  cases.push_back({"SetChannelDirectMsg",
                   [] { return std::make_unique<SetChannelDirectMsg>(0); },
                   Type(4001),
                   {0, 0, 0, 0},
                   [](NetMessage& m) { EXPECT_EQ(As<SetChannelDirectMsg>(m).value, 0u); }});

  cases.push_back({"PeerInfoMsg",
                   [] { return std::make_unique<PeerInfoMsg>(NodeType::mds, 7); },
                   Type(4011),
                   {1, 0, 0, 0, 7, 0, 0, 0},
                   [](NetMessage& m) {
                     auto& p = As<PeerInfoMsg>(m);
                     EXPECT_EQ(p.nodeType, 1u);
                     EXPECT_EQ(p.nodeNumID, 7u);
                   }});

  // Each text is a 32-bit length without the terminator, the characters and a zero byte, with no
  // padding: "node1" takes 4 + 5 + 1 = 10 bytes and the id follows unaligned. The text left unset
  // here, thirdText, still sends a zero length and its terminator.
  cases.push_back({"GetNodeInfoRespMsg",
                   [] {
                     auto m = std::make_unique<GetNodeInfoRespMsg>();
                     m->firstText = "node1";
                     m->nodeNumID = 7;
                     m->secondText = "v";
                     m->value1 = 1;
                     m->value2 = 2;
                     m->value3 = 3;
                     m->value4 = 4;
                     return m;
                   },
                   Type(6008),
                   Cat({U32(5),
                        Str("node1"),
                        {0},
                        U32(7),
                        U32(1),
                        Str("v"),
                        {0},
                        U32(1),
                        U32(2),
                        U32(3),
                        U32(4),
                        U32(0),
                        {0}}),
                   [](NetMessage& m) {
                     auto& r = As<GetNodeInfoRespMsg>(m);
                     EXPECT_EQ(r.firstText, "node1");
                     EXPECT_EQ(r.nodeNumID, 7u);
                     EXPECT_EQ(r.secondText, "v");
                     EXPECT_EQ(r.value1, 1u);
                     EXPECT_EQ(r.value2, 2u);
                     EXPECT_EQ(r.value3, 3u);
                     EXPECT_EQ(r.value4, 4u);
                     EXPECT_EQ(r.thirdText, "");
                   }});

  cases.push_back({"GenericRespMsg",
                   [] { return std::make_unique<GenericRespMsg>(CtrlNewSeqNoBase, "seq"); },
                   Type(4009), Cat({U32(2), U32(3), Str("seq"), {0}}),
                   [](NetMessage& m) {
                     auto& r = As<GenericRespMsg>(m);
                     EXPECT_EQ(r.GetControlCode(), 2u);
                     EXPECT_EQ(r.GetDetails(), "seq");
                   }});

  // The message is built as AckMsg but checked as AckMsgEx: the factory's object for type 4003 has
  // to be castable to the latter, or As reports the wrong class.
  cases.push_back({"AckMsg", [] { return std::make_unique<AckMsg>("a-1"); }, Type(4003),
                   Cat({U32(3), Str("a-1"), {0}}),
                   [](NetMessage& m) {
                     auto& r = As<AckMsgEx>(m);
                     EXPECT_EQ(r.GetAckID(), "a-1");
                   }});

  {
    // A message without payload isolates the header. The two 64-bit arguments differ, so
    // exchanging them would fail, and the bytes of msgArgU32 differ, so a wrong byte order would
    // too.
    HeaderBytes h = Type(4005);
    h.msgFlags = 1;
    h.msgArgU32 = 0x01020304;
    h.msgArgU64A = 0x1111111111111111;
    h.msgArgU64B = 0x2222222222222222;
    cases.push_back({"header_fields_travel",
                     [] {
                       auto m = std::make_unique<DummyMsg>();
                       m->msgFlags = 1;
                       m->msgArgU32 = 0x01020304;
                       m->msgArgU64A = 0x1111111111111111;
                       m->msgArgU64B = 0x2222222222222222;
                       return m;
                     },
                     h,
                     {},
                     [](NetMessage& m) {
                       EXPECT_EQ(m.msgLength, 40u);
                       EXPECT_EQ(m.msgFlags, 1);
                       EXPECT_EQ(m.msgArgU32, 0x01020304u);
                       EXPECT_EQ(m.msgArgU64A, 0x1111111111111111u);
                       EXPECT_EQ(m.msgArgU64B, 0x2222222222222222u);
                     }});
  }
  return cases;
}

class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

// The expected frame comes from the table and not from the encoder, and decoding starts from it
// too, so an encoding error neither hides nor causes a decoding error.
TEST_P(GoldenBytes, EncodeGivesTheBytesAndDecodeGivesTheFields) {
  const GoldenCase& c = GetParam();
  std::unique_ptr<NetMessage> msg = c.build();
  const Bytes expected = Frame(c.header, c.payload);
  const Bytes bytes = EncodeToBytes(*msg);
  EXPECT_EQ(bytes, expected);

  Bytes received = expected;
  TestMsgFactory factory;
  std::unique_ptr<NetMessage> decoded(
      factory.ConstructFromRawBuf(reinterpret_cast<char*>(received.data()), received.size()));
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->msgType, c.header.msgType);
  EXPECT_EQ(decoded->msgLength, expected.size());
  c.check(*decoded);
  // Encoding the decoded message again also covers a field that check does not look at.
  EXPECT_EQ(EncodeToBytes(*decoded), expected) << "a decoded message encodes to the same bytes";
  EXPECT_EQ(decoded->ToStr(), "NoMsgDetails");
}

// The case names become test names, so each must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Messages, GoldenBytes, ::testing::ValuesIn(Cases()),
                         [](auto const& info) { return std::string(info.param.name); });

// Spelled out without Frame, so it would expose a mistake that the encoder and that helper share.
// 0x28 is the length 40, and A5 0F is type 0x0FA5 = 4005.
TEST(EncodeMessage, DummyIsExactlyTheSpelledOutHeader) {
  const Bytes expected = {0x28, 0, 0,    0,    0, 0, 0,    0,    'n',  'i',  'm', 'b', '4', '0',
                          '4',  0, 0xA5, 0x0F, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0,   0,   0,   0,
                          0,    0, 0,    0,    0, 0, 0,    0,    0,    0,    0,   0};
  EXPECT_EQ(EncodeToBytes(DummyMsg()), expected);
}

TEST(EncodeMessage, ReportsTheSizeWhenTheBufferIsTooSmall) {
  GetNodeInfoRespMsg big;
  // 40 header + 5 + 4 + 5 + 16 + 5 = 75 bytes around the first text.
  big.firstText.assign(3000 - 75, 'x');

  // A null buffer of size 0 is the measuring call: nothing fits, yet the full size comes back, and
  // EncodeToBytes sizes its buffer from it.
  EXPECT_EQ(big.EncodeMessage(nullptr, 0), NetMessage::EncodeResult(false, 3000));

  std::vector<char> small(2048, 0);
  EXPECT_EQ(big.EncodeMessage(small.data(), small.size()), NetMessage::EncodeResult(false, 3000));
  uint32_t length_field = 0;
  std::memcpy(&length_field, small.data(), 4);
  EXPECT_EQ(length_field, 3000u) << "the length is written even when the payload did not fit";

  std::vector<char> exact(3000, 0);
  EXPECT_EQ(big.EncodeMessage(exact.data(), exact.size()), NetMessage::EncodeResult(true, 3000));

  std::vector<char> one_short(2999, 0);
  EXPECT_EQ(big.EncodeMessage(one_short.data(), one_short.size()),
            NetMessage::EncodeResult(false, 3000));

  // Three bytes cannot hold the 4-byte length field, so nothing is written, but the size of 40 is
  // still reported.
  char tiny[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(DummyMsg().EncodeMessage(tiny, sizeof tiny), NetMessage::EncodeResult(false, 40));
  EXPECT_EQ(tiny[0], 0x11) << "a buffer under 4 bytes is left alone";
}

TEST(EncodeMessage, NewMessageHasTheHeaderDefaults) {
  GetNodeInfoMsg m;
  EXPECT_EQ(m.msgLength, 0u);
  EXPECT_EQ(m.msgFeatureFlags, 0);
  EXPECT_EQ(m.msgFlags, 0);
  EXPECT_EQ(m.msgHeaderFlags, 0);
  EXPECT_EQ(m.msgTargetID, 0);
  // The one header default here that is not zero; it gives the four FF bytes in the spelled-out
  // header above.
  EXPECT_EQ(m.msgArgU32, 0xFFFFFFFFu);
  EXPECT_EQ(m.msgArgU64A, 0u);
  EXPECT_EQ(m.msgArgU64B, 0u);
  EXPECT_TRUE(m.peer.empty());
  EXPECT_EQ(m.GetFeatureMask(), 0u);
  EXPECT_FALSE(m.IsSupportMirroring());
  EXPECT_EQ(StatStoragePathMsg(0).GetFeatureMask(), 1u);
}

}  // namespace
