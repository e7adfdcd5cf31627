// Hostile payloads against the list decoders of this folder: counts that the
// payload cannot hold and payloads of the smallest items (empty strings,
// empty rows, one-byte integers) fail cleanly, and one decoded message never
// builds more than the decode budget ("conn_max_decode_mem").
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "msgs/decode_test_util.h"
#include "msgs/decoder.h"
#include "msgs/field_codecs.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/id_list.h"
#include "msgs/int_list_codec.h"
#include "msgs/query_work_time_resp_msg.h"
#include "testing/log_capture.h"

namespace decode_budget_test {

using decode_test::DecodeMsg;
using decode_test::HostileCase;
using decode_test::Payload;
using decode_test::ScopedSettings;

constexpr uint32_t kItems = uint32_t{4} << 20;  // items of a hostile payload

template <typename Field>
bool DecodeField(std::vector<char> const& bytes) {
  Decoder d(bytes.data(), bytes.size());
  Field f;
  d % f;
  return d.Good();
}

bool DecodeIds(std::vector<char> const& bytes) {
  Decoder d(bytes.data(), bytes.size());
  std::vector<uint16_t> ids;
  encdec::DecodeIdList(d, ids);
  return d.Good();
}

// Payloads that hold what they announce but would build far more than the
// budget.
TEST(DecodeBudget, PayloadsOfTinyItemsStopAtTheBudget) {
  const uint32_t rows = kItems / 8;
  Payload empty_rows;
  empty_rows.EmptyList().Put<uint32_t>(8 + rows * 8).Put<uint32_t>(rows);
  for (uint32_t i = 0; i < rows; ++i) empty_rows.EmptyList();
  const HostileCase cases[] = {
      {"string vector of empty strings", Payload().ZeroItems(kItems, 1),
       DecodeField<std::vector<std::string>>},
      {"string list of empty strings", Payload().ZeroItems(kItems, 1),
       DecodeField<std::list<std::string>>},
      {"string set of empty strings", Payload().ZeroItems(kItems, 1),
       DecodeField<std::set<std::string>>},
      {"work-time header of empty strings", Payload().ZeroItems(kItems, 1).EmptyList(),
       DecodeMsg<QueryWorkTimeRespMsg>},
      {"work-time rows that are empty lists", empty_rows, DecodeMsg<QueryWorkTimeRespMsg>},
      {"u8 list", Payload().EmptyList().ZeroItems(kItems, 1).EmptyList(),
       DecodeMsg<GetOsdStatesRespMsg>},
      {"u16 list", Payload().ZeroItems(kItems, 2).EmptyList().EmptyList(),
       DecodeMsg<GetOsdStatesRespMsg>},
      {"u16 id vector", Payload().ZeroItems(kItems, 2), DecodeIds},
  };
  for (auto const& c : cases) decode_test::ExpectStopsAtSmallBudget(c);
}

// Counts far beyond the payload fail before anything is built for them.
TEST(DecodeBudget, HugeCountsFailWithoutBuilding) {
  const uint32_t huge = 0xffffffff;
  const HostileCase cases[] = {
      {"string list", Payload().Put<uint32_t>(9).Put(huge).Zeros(1),
       DecodeField<std::vector<std::string>>},
      {"string list whose size passes the payload", Payload().Put(huge).Put(huge).Zeros(64),
       DecodeField<std::list<std::string>>},
      {"u64 list", Payload().Put<uint32_t>(16).Put(huge).Zeros(8),
       DecodeField<std::list<uint64_t>>},
      {"work-time rows", Payload().EmptyList().Put<uint32_t>(16).Put(huge).EmptyList(),
       DecodeMsg<QueryWorkTimeRespMsg>},
      {"u16 id vector", Payload().Put<uint32_t>(10).Put(huge).Zeros(2), DecodeIds},
  };
  for (auto const& c : cases) decode_test::ExpectFailsWithoutBuilding(c);
}

// Real answers are far below the budget: a table of longer names decodes
// under a small budget, and a payload of 2 Mi empty strings (64 MiB built)
// decodes without an application, under the default.
TEST(DecodeBudget, AnswersUnderTheBudgetDecode) {
  {
    LogCapture log(5);
    ScopedSettings settings({"--conn_max_decode_mem=1M"});
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back("file-with-a-longer-name-" + std::to_string(i));
    QueryWorkTimeRespMsg table;
    table.header = names;
    table.rows.push_back(names);
    std::vector<char> bytes(64 << 10);
    Encoder e(bytes.data(), bytes.size());
    table.EncodePayload(e);
    ASSERT_TRUE(e.Good());
    QueryWorkTimeRespMsg read;
    ASSERT_TRUE(read.DecodePayload(bytes.data(), e.position()));
    EXPECT_EQ(read.header, names);
    ASSERT_EQ(read.rows.size(), 1u);
    EXPECT_EQ(read.rows.front(), names);
    EXPECT_TRUE(log.LinesWith("memory budget").empty());
  }
  const uint32_t n = uint32_t{2} << 20;
  const Payload p = Payload().ZeroItems(n, 1);
  Decoder d(p.bytes.data(), p.bytes.size());
  std::vector<std::string> read;
  d % read;
  ASSERT_TRUE(d.Good());
  EXPECT_EQ(read.size(), n);
  // Every item is charged (empty strings own no heap), and the whole fits
  // the default budget, or the decode above would have failed.
  EXPECT_EQ(d.charged(), uint64_t{n} * encdec::ItemCost<std::vector<std::string>>());
}

}  // namespace decode_budget_test
