/*
 * Writes and reads the rows field, whose size and count words come before the rows.
 */
#include "msgs/query_work_time_resp_msg.h"

void QueryWorkTimeRespMsg::RowsField(Encoder& e, Rows const& rows) {
  encdec::SizeCountWords words(e);
  uint32_t count = 0;
  for (auto const& row : rows) {
    e % row;
    ++count;
  }
  words.Finish(count);
}

void QueryWorkTimeRespMsg::RowsField(Decoder& d, Rows& rows) {
  // Taken before the two words are read, so size covers them too: an empty table must announce 8,
  // not 0.
  const uint32_t start = d.position();
  uint32_t size = 0;
  uint32_t count = 0;
  d % size % count;
  if (!d.Good()) return;
  rows.clear();
  // Every row takes at least its 8 bytes of size and count.
  if (uint64_t{count} * 8 > d.Remaining()) {
    d.MarkFailed();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!d.Charge(encdec::NodeHeap<Rows>())) return;
    std::vector<std::string> row;
    d % row;
    if (!d.Good()) return;
    rows.push_back(std::move(row));
  }
  // Catches rows that decode well but end short of or beyond the announced size.
  if (d.position() - start != size) d.MarkFailed();
}
