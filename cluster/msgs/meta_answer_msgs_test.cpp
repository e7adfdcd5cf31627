// The metadata answers that the file-system client reads in full: golden
// payloads, refused payloads that leave the message as it was, and the
// test factory that builds them from a received frame.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/msgs/meta_msg_factory_test_util.h"
#include "msgs/payload_test_util.h"

using testing_payload::Hex;
using testing_payload::Payload;
using testing_payload::Unhex;

namespace {

// A listing page of two entries, and its payload.
const char kListPage[] =
    "00 00 00 00 05 00 00 00 00 00 00 00 "     // result, next offset
    "0d 00 00 00 02 00 00 00 61 00 62 63 00 "  // names a, bc
    "0a 00 00 00 02 00 00 00 01 02 "           // types
    "18 00 00 00 02 00 00 00 07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 "  // values 1
    "18 00 00 00 02 00 00 00 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00";  // values 2

void FillTwoEntryPage(ListDirFromOffsetRespMsg& m) {
  m.next_offset = 5;
  m.names = {"a", "bc"};
  m.entry_types = {1, 2};
  m.values_1 = {7, 8};
  m.values_2 = {9, 10};
}

// A message that a refused payload must leave as it is.
void MarkListPage(ListDirFromOffsetRespMsg& m) {
  m.result = static_cast<uint32_t>(NimbErr::InUse);
  m.next_offset = 99;
  m.names = {"old"};
  m.entry_types = {9};
  m.values_1 = {1};
  m.values_2 = {2};
}

void ExpectListPageMarked(ListDirFromOffsetRespMsg const& m) {
  EXPECT_EQ(m.RpcResult(), NimbErr::InUse);
  EXPECT_EQ(m.next_offset, 99);
  EXPECT_EQ(m.names, std::vector<std::string>{"old"});
  EXPECT_EQ(m.entry_types, std::list<uint8_t>{9});
  EXPECT_EQ(m.values_1, std::list<uint64_t>{1});
  EXPECT_EQ(m.values_2, std::list<uint64_t>{2});
}

// Writes `v` at byte `at` of `bytes`.
std::vector<char> Patched(std::vector<char> bytes, size_t at, uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
  return bytes;
}

TEST(MetaAnswerMsgsTest, ListPageGoldenAndRefused) {
  ListDirFromOffsetRespMsg sent;
  FillTwoEntryPage(sent);
  const std::vector<char> bytes = Payload(sent);
  EXPECT_EQ(Hex(bytes), Hex(Unhex(kListPage)));

  ListDirFromOffsetRespMsg got;
  MarkListPage(got);
  ASSERT_TRUE(got.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(got.RpcResult(), NimbErr::OK);
  EXPECT_EQ(got.next_offset, 5);
  EXPECT_EQ(got.names, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(got.entry_types, (std::list<uint8_t>{1, 2}));
  EXPECT_EQ(got.values_1, (std::list<uint64_t>{7, 8}));
  EXPECT_EQ(got.values_2, (std::list<uint64_t>{9, 10}));
  EXPECT_EQ(Hex(Payload(got)), Hex(bytes));

  // Every shortened payload fails (a bare OK result included).
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    ListDirFromOffsetRespMsg m;
    MarkListPage(m);
    EXPECT_FALSE(m.DecodePayload(bytes.data(), n));
    ExpectListPageMarked(m);
  }

  // Counts that promise more than the payload holds, and lists of
  // different lengths.
  struct Bad {
    const char* what;
    std::vector<char> bytes;
  };
  std::vector<Bad> bad = {
      {"name count", Patched(bytes, 16, 0xffffffff)},
      {"name field size", Patched(bytes, 12, 0x7ffffff0)},
      {"type count", Patched(bytes, 29, 0x40000000)},
      {"value count", Patched(bytes, 39, 0x20000000)},
      {"second value count", Patched(bytes, 63, 3)},
  };
  ListDirFromOffsetRespMsg short_types;
  FillTwoEntryPage(short_types);
  short_types.entry_types = {1};
  bad.push_back({"one type for two names", Payload(short_types)});
  ListDirFromOffsetRespMsg long_values;
  FillTwoEntryPage(long_values);
  long_values.values_2 = {1, 2, 3};
  bad.push_back({"three values for two names", Payload(long_values)});
  for (Bad const& b : bad) {
    SCOPED_TRACE(b.what);
    ListDirFromOffsetRespMsg m;
    MarkListPage(m);
    EXPECT_FALSE(m.DecodePayload(b.bytes.data(), b.bytes.size()));
    ExpectListPageMarked(m);
  }

  // An error answer may carry its result alone; it lists nothing.
  const std::vector<char> error_only = Unhex("08 00 00 00");
  ListDirFromOffsetRespMsg error_read;
  MarkListPage(error_read);
  ASSERT_TRUE(error_read.DecodePayload(error_only.data(), error_only.size()));
  EXPECT_EQ(error_read.RpcResult(), NimbErr::DontExist);
  EXPECT_TRUE(error_read.names.empty());
  EXPECT_TRUE(error_read.entry_types.empty());
  EXPECT_TRUE(error_read.values_1.empty());
  EXPECT_EQ(ListDirFromOffsetRespMsg().msgType, 2030);
}

// The whole frame of `m`.
std::vector<char> Frame(NetMessage const& m) {
  const uint32_t size = m.EncodeMessage(nullptr, 0).second;
  std::vector<char> frame(size);
  EXPECT_TRUE(m.EncodeMessage(frame.data(), frame.size()).first);
  return frame;
}

TEST(MetaAnswerMsgsTest, FactoryBuildsTheAnswers) {
  MetaMsgFactory factory;
  ListDirFromOffsetRespMsg sent;
  FillTwoEntryPage(sent);
  std::vector<char> frame = Frame(sent);
  std::unique_ptr<NetMessage> msg(factory.ConstructFromRawBuf(frame.data(), frame.size()));
  auto* page = dynamic_cast<ListDirFromOffsetRespMsg*>(msg.get());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->names, (std::vector<std::string>{"a", "bc"}));
}

}  // namespace
