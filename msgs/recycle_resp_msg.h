// recycle::RecycleRespMsg (1199), the answer to RecycleMsg that carries the
// recycle records (recycle::Recycle) by u32 key.
// Payload: u32 entry count, then per entry the u32 key and the record
// (i32 codever, u32 value, path as a string, bool active, i64 expire time,
// i64 inodes used, i64 space used, u32 threads), in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "msgs/net_message_enc_dec.h"
#include "msgs/recycle_msg.h"

namespace recycle {

class RecycleRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 1199;

  RecycleRespMsg() : NetMessage(kType) {}

  void EncodePayload(Encoder& e) const override {
    e % static_cast<uint32_t>(records.size());
    for (auto const& [key, record] : records) {
      e % key;
      Recycle::Fields(record, e);
    }
  }

  // A count that the payload cannot hold fails before anything is read.
  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    uint32_t count = 0;
    d % count;
    if (!d.Good() || uint64_t{count} * (4 + Recycle::kMinWireLen) > d.Remaining()) return false;
    std::map<uint32_t, Recycle> read;
    for (uint32_t i = 0; i < count && d.Good(); ++i) {
      if (!d.Charge(encdec::NodeHeap<decltype(read)>())) return false;
      uint32_t key = 0;
      Recycle record;
      d % key;
      Recycle::Fields(record, d);
      read[key] = std::move(record);
    }
    if (!d.Good()) return false;
    records.swap(read);
    return true;
  }

  std::map<uint32_t, Recycle> records;
};

}  // namespace recycle
