/*
 * Builds the table of busy work items and turns a feature list into a bit store. App::GetWorkInfo
 * hands over to AppWorkInfo, which walks the application's records and uses WallOf to show each
 * monotonic start as wall-clock time, while durations stay on the monotonic clock.
 */
#include "tool/app_work_info.h"

#include <time.h>

#include <cstdint>

#include "foundation/string_tk.h"
#include "foundation/time.h"
#include "foundation/work.h"
#include "msgs/bit_store.h"
#include "msgs/net_message.h"
#include "tool/app.h"

namespace {

// The wall-clock time of the monotonic stamp `start`, given one reading of
// both clocks.
timespec WallOf(timespec const& start, timespec const& mono_now, timespec const& wall_now) {
  // Seconds and nanoseconds go into one signed sum, so a negative nanosecond part borrows by
  // itself: wall 1000.1 s, monotonic 50.5 s and start 47.2 s give 997 s - 0.2 s = 996.8 s.
  int64_t ns = (int64_t{wall_now.tv_sec} - mono_now.tv_sec + start.tv_sec) * 1000000000 +
               (int64_t{wall_now.tv_nsec} - mono_now.tv_nsec + start.tv_nsec);
  if (ns < 0) ns = 0;
  timespec wall;
  wall.tv_sec = static_cast<time_t>(ns / 1000000000);
  wall.tv_nsec = static_cast<long>(ns % 1000000000);
  return wall;
}

}  // namespace

void AppWorkInfo(AbstractApp& app, unsigned int min_ms, AbstractApp::WorkInfoHeader& header,
                 AbstractApp::WorkInfoRows& rows) {
  header = {"start_time", "name", "op_type", "used_ms", "details"};
  // One reading of both clocks serves the whole table, so its rows are measured against the same
  // moment.
  const timespec now = Time::ClockNow(CLOCK_MONOTONIC);
  const timespec wall_now = Time::ClockNow(CLOCK_REALTIME);
  app.VisitWorkInfos([&](WorkInfo& info) {
    if (!info.started.load()) return;
    const WorkInfo::View view = info.Read([](NetMessage& msg) { return msg.ToStr(); });
    const uint32_t used_ms = Time::MSBetween(view.start_time, now);
    if (used_ms < min_ms) return;
    const timespec wall = WallOf(view.start_time, now, wall_now);
    rows.push_back({StringTk::TimeToStr(static_cast<unsigned long>(wall.tv_sec),
                                        static_cast<unsigned long>(wall.tv_nsec / 1000000)),
                    view.worker_name, view.op_type, std::to_string(used_ms), view.details});
  });
}

void App::GetWorkInfo(unsigned int min_ms, WorkInfoHeader& header, WorkInfoRows& rows) {
  AppWorkInfo(*this, min_ms, header, rows);
}

void App::ConvertFeaturesToBitStore(const unsigned int* bits, unsigned int count, BitStore* store) {
  // The highest bit number is an index, hence the + 1: bits 40, 40, 1 need size 41.
  store->SetSize(count == 0 ? 1 : GetHighestBitInFeatures(bits, count) + 1);
  // Without this, bits set in the store by an earlier use would pass for features.
  store->ClearBits();
  for (unsigned int i = 0; i < count; ++i) store->SetBit(bits[i], true);
}
