// Hostile payloads against the list decoders of this folder: counts that the
// payload cannot hold and payloads of the smallest items (empty strings,
// empty rows, one-byte integers) fail cleanly, and one decoded message never
// builds more than the decode budget ("conn_max_decode_mem").
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "msgs/bit_store.h"
#include "msgs/decode_test_util.h"
#include "msgs/decoder.h"
#include "msgs/field_codecs.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/id_list.h"
#include "msgs/int_list_codec.h"
#include "msgs/query_work_time_resp_msg.h"
#include "msgs/recycle_resp_msg.h"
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
  EXPECT_EQ(d.charged(), (uint64_t{n} * sizeof(std::string) + 8 + 15) / 16 * 16);
}

// The encoding of `value` as one field.
template <typename T>
std::vector<char> Encoded(T const& value) {
  Encoder size(nullptr, 0);
  size % value;
  std::vector<char> bytes(size.position());
  Encoder e(bytes.data(), bytes.size());
  e % value;
  return bytes;
}

// What one decode charged, and the heap it grew by (the requested bytes,
// where the address sanitizer counts them).
struct Charged {
  bool ok = false;
  uint64_t charged = 0;
  uint64_t peak = 0;
};

template <typename T>
Charged DecodeInto(std::vector<char> const& bytes, T&& target) {
  Charged r;
  r.peak = decode_test::HeapPeak::Of([&] {
    Decoder d(bytes.data(), bytes.size());
    d % target;
    r.ok = d.Good();
    r.charged = d.charged();
  });
  return r;
}

// Every heap block a decode builds is charged at the size glibc's malloc
// takes for it: the request and 8 header bytes rounded up to 16, at least
// 32; a reserved vector is one block, a list or tree node one per item, a
// string beyond its 15 inline characters one block for its text. The
// figures are worked out by hand for each payload; under the address
// sanitizer the heap that the decode requested stays within the charge.
TEST(DecodeBudget, ChargesWhatTheHeapTakes) {
  const std::string s16(16, 'x');
  const std::string s40(40, 'y');
  QueryWorkTimeRespMsg rows;
  rows.rows = {{""}, {""}};
  BitStore bits96;
  bits96.SetSize(96);
  bits96.ClearBits();
  BitStore bits3200;
  bits3200.SetSize(3200);
  bits3200.ClearBits();
  std::list<uint32_t> ten(10, 7);
  std::vector<uint16_t> ids(1000, 3);
  Payload id_payload;
  {
    std::vector<char> b(8 + 2000);
    Encoder e(b.data(), b.size());
    encdec::EncodeIdList(e, ids);
    id_payload.bytes = b;
  }
  std::vector<char> work_time;
  {
    Encoder size(nullptr, 0);
    rows.EncodePayload(size);
    work_time.resize(size.position());
    Encoder e(work_time.data(), work_time.size());
    rows.EncodePayload(e);
  }
  const std::string t20(20, 'a');
  const std::string t100(100, 'b');
  const std::string t10(10, 'c');

  struct Case {
    const char* name;
    std::function<Charged()> decode;
    uint64_t expected;
  };
  const Case cases[] = {
      // a reserved array of 4 strings (128 -> 144), texts of 16 (32) and 40 (64)
      {"string vector",
       [&] {
         std::vector<std::string> v;
         return DecodeInto(Encoded(std::vector<std::string>{"", "abc", s16, s40}), v);
       },
       144 + 32 + 64},
      // list nodes of 16 + 32 bytes (64 each)
      {"string list",
       [&] {
         std::list<std::string> l;
         return DecodeInto(Encoded(std::list<std::string>{"", "", ""}), l);
       },
       3 * 64},
      // tree nodes of 32 + 32 bytes (80 each)
      {"string set",
       [&] {
         std::set<std::string> st;
         return DecodeInto(Encoded(std::set<std::string>{"a", "b"}), st);
       },
       2 * 80},
      // per row a list node of 16 + 24 bytes (48) and an array of one string
      // (32 -> 48); the empty header builds nothing
      {"work-time rows of one empty string",
       [&] {
         QueryWorkTimeRespMsg m;
         Charged r;
         r.peak = decode_test::HeapPeak::Of([&] {
           Decoder d(work_time.data(), work_time.size());
           QueryWorkTimeRespMsg::Fields(m, d);
           r.ok = d.Good();
           r.charged = d.charged();
         });
         return r;
       },
       2 * (48 + 48)},
      // one array of 2000 bytes (2016)
      {"id vector",
       [&] {
         Charged r;
         std::vector<uint16_t> out;
         r.peak = decode_test::HeapPeak::Of([&] {
           Decoder d(id_payload.bytes.data(), id_payload.bytes.size());
           encdec::DecodeIdList(d, out);
           r.ok = d.Good();
           r.charged = d.charged();
         });
         return r;
       },
       2016},
      // list nodes of 16 + 4 bytes (32 each)
      {"u32 list",
       [&] {
         std::list<uint32_t> l;
         return DecodeInto(Encoded(ten), l);
       },
       10 * 32},
      // two further words (8 -> 32)
      {"96 feature bits",
       [&] {
         BitStore b;
         return DecodeInto(Encoded(bits96), b);
       },
       32},
      // 99 further words (396 -> 416)
      {"3200 feature bits",
       [&] {
         BitStore b;
         return DecodeInto(Encoded(bits3200), b);
       },
       416},
      // the same word count again: the array is reused
      {"3200 feature bits into a set of that size",
       [&] {
         BitStore b = bits3200;
         return DecodeInto(Encoded(bits3200), b);
       },
       0},
      // 20 characters grow the inline 15 to 30 (31 -> 48)
      {"text of 20",
       [&] {
         std::string out;
         return DecodeInto(Encoded(encdec::Str(t20)), encdec::Str(out));
       },
       48},
      {"text of 100",
       [&] {
         std::string out;
         return DecodeInto(Encoded(encdec::Str(t100)), encdec::Str(out));
       },
       112},
      {"text of 10",
       [&] {
         std::string out;
         return DecodeInto(Encoded(encdec::Str(t10)), encdec::Str(out));
       },
       0},
      {"text of 100 into a string that holds it",
       [&] {
         std::string out(200, 'z');
         return DecodeInto(Encoded(encdec::Str(t100)), encdec::Str(out));
       },
       0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    const Charged r = c.decode();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.charged, c.expected);
    if (decode_test::HeapPeak::Supported()) {
      EXPECT_LE(r.peak, r.charged);
    }
  }
}

// A count that the remaining bytes cannot back, under the budget (32 Mi
// items of 2 bytes, or 64 MiB, for the id vector), fails each list decoder
// before it charges or builds anything.
TEST(DecodeBudget, CountsTheBytesCannotBackChargeNothing) {
  const uint32_t count = uint32_t{32} << 20;
  auto fails_uncharged = [](auto decode) {
    return [decode](std::vector<char> const& bytes) {
      Decoder d(bytes.data(), bytes.size());
      decode(d);
      EXPECT_EQ(d.charged(), 0u);
      return d.Good();
    };
  };
  const HostileCase cases[] = {
      {"id vector", Payload().Put<uint32_t>(8 + 2 * count).Put(count).Zeros(2),
       fails_uncharged([](Decoder& d) {
         std::vector<uint16_t> ids;
         encdec::DecodeIdList(d, ids);
       })},
      {"u16 list", Payload().Put<uint32_t>(8 + 2 * count).Put(count).Zeros(2),
       fails_uncharged([](Decoder& d) {
         std::list<uint16_t> l;
         d % l;
       })},
      {"string vector", Payload().Put<uint32_t>(8 + count).Put(count).Zeros(2),
       fails_uncharged([](Decoder& d) {
         std::vector<std::string> v;
         d % v;
       })},
      {"work-time rows", Payload().EmptyList().Put<uint32_t>(8 + 8 * count).Put(count).EmptyList(),
       fails_uncharged([](Decoder& d) {
         QueryWorkTimeRespMsg m;
         QueryWorkTimeRespMsg::Fields(m, d);
       })},
      // 32 Mi further words: a 128 MiB array
      {"feature bits",
       Payload().Put<uint32_t>(32 * count).Put<uint32_t>(0).Put<uint32_t>(0).Zeros(8),
       fails_uncharged([](Decoder& d) {
         BitStore b;
         d % b;
       })},
  };
  for (auto const& c : cases) decode_test::ExpectFailsBeforeCharging(c);
  decode_test::ExpectFailsBeforeCharging({"recycle records",
                                          Payload().Put<uint32_t>(uint32_t{1} << 20).Zeros(64),
                                          DecodeMsg<recycle::RecycleRespMsg>});
}

// Charge() answers the cursor: a charge of nothing or within the budget
// counts and answers true on a good cursor, before and after the budget was
// read; the charge that passes the budget fails the cursor with one line;
// on a failed cursor every charge, of nothing too, answers false and counts
// nothing.
TEST(DecodeBudget, ChargeAnswersTheCursor) {
  LogCapture log(5);
  ScopedSettings settings;
  settings.SetBudget(100);
  const std::vector<char> bytes(8, 0);
  struct Step {
    uint64_t bytes;
    bool fail_first;  // the cursor is failed before the charge
    bool answer;
    uint64_t charged;  // after the charge
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t refusals;  // budget lines written
  };
  const Case cases[] = {
      {"up to the budget and past it",
       {{0, false, true, 0},
        {60, false, true, 60},
        {0, false, true, 60},
        {40, false, true, 100},
        {1, false, false, 100},
        {0, false, false, 100},
        {1, false, false, 100}},
       1},
      {"a failed cursor before any charge", {{0, true, false, 0}, {10, true, false, 0}}, 0},
      {"a failed cursor after the budget was read",
       {{10, false, true, 10}, {0, true, false, 10}, {10, true, false, 10}},
       0},
      {"one charge past the budget", {{101, false, false, 0}}, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines_before =
        log.LinesWith("Refused to decode msg over the memory budget. budget=100 ").size();
    Decoder d(bytes.data(), bytes.size());
    for (auto const& step : c.steps) {
      if (step.fail_first) d.MarkFailed();
      EXPECT_EQ(d.Charge(step.bytes), step.answer) << step.bytes;
      EXPECT_EQ(d.Good(), step.answer) << step.bytes;
      EXPECT_EQ(d.charged(), step.charged) << step.bytes;
    }
    EXPECT_EQ(log.LinesWith("Refused to decode msg over the memory budget. budget=100 ").size(),
              lines_before + c.refusals);
  }
}

}  // namespace decode_budget_test
