// ListDirFromOffsetRespMsg (2030): the answer to ListDirFromOffsetMsg, one
// page of a directory's entries. Payload: u32 result, i64 next offset (where
// the following page starts), the entry names (string list), the entry types
// (u8 list) and two u64 lists of per-entry values, all four lists in the
// same entry order and of the same length. An error answer may end after its
// result. A payload that does not decode (a list that runs past the payload,
// lists of different lengths) fails and leaves every member as it was; the
// lists' size and count words are checked before any list is built.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/nimb_err.h"
#include "msgs/int_list_codec.h"
#include "msgs/net_message.h"

class ListDirFromOffsetRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 2030;

  explicit ListDirFromOffsetRespMsg(NimbErr r = NimbErr::OK)
      : NetMessage(kType), result(static_cast<uint32_t>(r)) {}

  void EncodePayload(Encoder& e) const override {
    e % result % next_offset % names % entry_types % values_1 % values_2;
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    uint32_t read_result = 0;
    d % read_result;
    if (!d.Good()) return false;
    if (d.Remaining() == 0 && read_result != 0) {
      // An error answer without a page.
      result = read_result;
      next_offset = 0;
      names.clear();
      entry_types.clear();
      values_1.clear();
      values_2.clear();
      return true;
    }
    int64_t read_next = 0;
    d % read_next;
    if (!SameCounts(d)) return false;
    std::vector<std::string> read_names;
    std::list<uint8_t> read_types;
    std::list<uint64_t> read_values_1;
    std::list<uint64_t> read_values_2;
    d % read_names % read_types % read_values_1 % read_values_2;
    if (!d.Good()) return false;
    const size_t n = read_names.size();
    if (read_types.size() != n || read_values_1.size() != n || read_values_2.size() != n) {
      return false;
    }
    result = read_result;
    next_offset = read_next;
    names = std::move(read_names);
    entry_types = std::move(read_types);
    values_1 = std::move(read_values_1);
    values_2 = std::move(read_values_2);
    return true;
  }

  // The result code that the typed send returns for this answer.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }

  uint32_t result;
  int64_t next_offset = 0;
  std::vector<std::string> names;
  std::list<uint8_t> entry_types;  // 1 directory, 2 to 7 the kinds of file
  std::list<uint64_t> values_1;
  std::list<uint64_t> values_2;

 private:
  // Whether the four lists at the decoder's position have size words that
  // stay within the payload and the same count, read without building them.
  static bool SameCounts(Decoder d) {
    uint32_t counts[4] = {};
    for (uint32_t& count : counts) {
      uint32_t size = 0;
      d % size % count;
      if (!d.Good() || size < 8 || !d.Skip(size - 8)) return false;
    }
    return counts[1] == counts[0] && counts[2] == counts[0] && counts[3] == counts[0];
  }
};
