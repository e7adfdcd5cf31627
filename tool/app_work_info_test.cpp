/*
 * Checks the work-time table and the feature-bit conversion. MakeInfo builds records whose start
 * lies in the past, the tests add them to an application's list, and the fixture's Table runs
 * AppWorkInfo over it and returns the rows for indexing. One test goes through a real App instead,
 * and the last one compares a bit store with its input bit by bit.
 */
#include "tool/app_work_info.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/string_tk.h"
#include "foundation/time.h"
#include "foundation/work.h"
#include "msgs/bit_store.h"
#include "msgs/simple_msg.h"
#include "testing/test_app.h"
#include "tool/app.h"

namespace {

// A message with a fixed text, so that a row's details can be traced to ToStr and not to the
// record's own description.
class TextMsg : public SimpleMsg {
 public:
  TextMsg() : SimpleMsg(9001) {}
  std::string ToStr() const override { return "(text of the msg)"; }
};

// Makes a record that looks busy for busy_ms without sleeping, by moving its start time back. The
// details are built from info->worker_name because name has been moved from by then.
std::shared_ptr<WorkInfo> MakeInfo(std::string name, long busy_ms, bool started) {
  auto info = std::make_shared<WorkInfo>();
  info->worker_name = std::move(name);
  info->op_type = "SomeWork";
  info->details = "desc of " + info->worker_name;
  info->start_time.MoveBackMS(busy_ms);
  info->SetStarted(started);
  return info;
}

class WorkInfoTest : public ::testing::Test {
 protected:
  std::vector<std::vector<std::string>> Table(unsigned int min_ms) {
    // The stale entry shows that the header is replaced, not appended to.
    AbstractApp::WorkInfoHeader header{"old"};
    AbstractApp::WorkInfoRows rows;
    AppWorkInfo(app_, min_ms, header, rows);
    EXPECT_EQ(header,
              (std::vector<std::string>{"start_time", "name", "op_type", "used_ms", "details"}));
    return {rows.begin(), rows.end()};
  }

  TestApp app_;
};

TEST_F(WorkInfoTest, ListsStartedWorksBusyLongEnoughInListOrder) {
  auto fast = MakeInfo("w-fast", 10, true);
  auto slow = MakeInfo("w-slow", 7000, true);
  auto idle = MakeInfo("w-idle", 9000, false);
  app_.AddWorkInfo(fast);
  // The idle record has the longest time and sits between the other two, so only its started flag
  // can keep it out of the table.
  app_.AddWorkInfo(idle);
  app_.AddWorkInfo(slow);

  auto all = Table(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][1], "w-fast");
  EXPECT_EQ(all[1][1], "w-slow");

  auto rows = Table(5000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "w-slow");
  EXPECT_EQ(rows[0][2], "SomeWork");
  EXPECT_EQ(rows[0][4], "desc of w-slow");
  const unsigned long used = std::stoul(rows[0][3]);
  EXPECT_GE(used, 7000u);
  // The wide upper margin of 600 s tolerates a slow or halted test machine.
  EXPECT_LT(used, 7000u + 600000u);
}

TEST_F(WorkInfoTest, DetailsComeFromTheMessageWhenThereIsOne) {
  TextMsg msg;
  auto info = MakeInfo("w-msg", 0, true);
  // The record keeps a plain pointer, so msg must outlive the table call. MakeInfo also set a
  // description, and the message text has to win over it.
  info->msg = &msg;
  app_.AddWorkInfo(info);
  auto rows = Table(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "(text of the msg)");
}

TEST_F(WorkInfoTest, DestroyedRecordsAreDroppedFromTheList) {
  auto kept = MakeInfo("w-kept", 0, true);
  app_.AddWorkInfo(kept);
  app_.AddWorkInfo(MakeInfo("w-gone", 0, true));  // the list holds the only reference
  // The dead entry is still counted here; it is the walk inside Table that removes it, which
  // brings the size down to 1.
  EXPECT_EQ(app_.work_info_list().size(), 2u);
  auto rows = Table(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "w-kept");
  EXPECT_EQ(app_.work_info_list().size(), 1u);
}

// The start column shows when the work started by the wall clock, not the
// monotonic clock the durations are measured with.
TEST_F(WorkInfoTest, StartTimeIsWallClock) {
  auto info = MakeInfo("w-wall", 3000, true);
  app_.AddWorkInfo(info);
  timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  auto rows = Table(0);
  timespec after;
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(rows.size(), 1u);
  // Without its ".mmm" the text names one of the seconds around "now - 3 s".
  auto no_ms = [](const std::string& t) { return t.substr(0, t.rfind('.')); };
  std::vector<std::string> allowed;
  // The record was made slightly before the first reading, so one extra second is allowed on each
  // side: readings of 100.2 and 100.3 accept 96, 97 and 98, and the start is near 97.2.
  for (long s = before.tv_sec - 4; s <= after.tv_sec - 2; ++s) {
    allowed.push_back(no_ms(StringTk::TimeToStr(static_cast<unsigned long>(s), 0)));
  }
  const std::string shown = no_ms(rows[0][0]);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), shown), allowed.end()) << rows[0][0];
}

TEST_F(WorkInfoTest, AppAnswersGetWorkInfoWithTheTable) {
  AbstractApp::did_runtime_check_ = true;
  auto app = std::make_unique<App>(0, nullptr);
  // The new-handler is process-wide, so it is reset to none for the tests that follow.
  std::set_new_handler(nullptr);
  auto info = MakeInfo("w-slot", 0, true);
  app->AddWorkInfo(info);
  AbstractApp::WorkInfoHeader header;
  AbstractApp::WorkInfoRows rows;
  app->GetWorkInfo(0, header, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front()[1], "w-slot");
}

TEST(FeatureBitsTest, HighestBitAndBitStore) {
  struct Case {
    std::vector<unsigned int> bits;
    unsigned int highest;
    unsigned int store_bits;  // bit count of the store: a multiple of 32
  };
  // Sizes round up to whole 32-bit words: highest bit 7 needs 8 bits and gets 32, highest bit 40
  // needs 41 and gets 64. The empty list reports 0 as its highest bit and still gets one word.
  const Case cases[] = {
      {{3, 0, 7}, 7, 32},
      {{}, 0, 32},
      {{40, 40, 1}, 40, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbstractApp::GetHighestBitInFeatures(c.bits.data(),
                                                   static_cast<unsigned int>(c.bits.size())),
              c.highest);
    BitStore store;
    // Starting from a larger store with its bits set shows that the conversion both shrinks and
    // clears it.
    store.SetSize(200);
    for (unsigned int i = 0; i < 200; ++i) store.SetBit(i, true);
    App::ConvertFeaturesToBitStore(c.bits.data(), static_cast<unsigned int>(c.bits.size()), &store);
    EXPECT_EQ(store.word_count(), c.store_bits / 32);
    // Reads one word past the end as well, where bits must come back as unset.
    for (unsigned int i = 0; i < c.store_bits + 32; ++i) {
      const bool want = std::find(c.bits.begin(), c.bits.end(), i) != c.bits.end();
      EXPECT_EQ(store.GetBit(i), want) << "bit " << i;
    }
  }
}

}  // namespace
