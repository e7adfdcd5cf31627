// QueryWorkTimeRespMsg: the work-time table a service answers with (type
// 1223): the header row as a string list, then u32 size and u32 count of the
// rows field and each row as a string list. The decoder checks that the
// rows use exactly the announced size, refuses a row count that the payload
// cannot hold before reading a row, and charges every row to its memory
// budget before building it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "msgs/net_message_enc_dec.h"

class QueryWorkTimeRespMsg : public NetMessageEncDec<QueryWorkTimeRespMsg> {
 public:
  static constexpr uint16_t kType = 1223;

  using Rows = std::list<std::vector<std::string>>;

  QueryWorkTimeRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.header;
    RowsField(c, m.rows);
  }

  std::vector<std::string> header;
  Rows rows;

 private:
  static void RowsField(Encoder& e, Rows const& rows);
  static void RowsField(Decoder& d, Rows& rows);
};
