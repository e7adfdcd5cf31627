// LinkKvMsg (1226): works on a metadata service's key-value records of
// bucket links; answered by LinkKvRespMsg (1227, cluster/msgs). Payload: u32
// op; op 1 (list a page) adds i32 size, key and prefix; op 2 (delete under a
// prefix) adds the prefix; texts without padding.
#pragma once

#include <fmt/format.h>

#include <string>

#include "msgs/net_message_enc_dec.h"

class LinkKvMsg : public MirroredMessageBase<LinkKvMsg> {
 public:
  static constexpr uint16_t kType = 1226;
  static constexpr uint32_t kOpList = 1;
  static constexpr uint32_t kOpDelete = 2;

  LinkKvMsg() : MirroredMessageBase(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op;
    if (m.op == kOpList) {
      c % m.size % encdec::Str(m.key) % encdec::Str(m.prefix);
    } else if (m.op == kOpDelete) {
      c % encdec::Str(m.prefix);
    }
  }

  std::string ToStr() const override {
    return fmt::format("(op={} size={} key={} prefix={})", op, size, key, prefix);
  }

  uint32_t op = 0;
  int32_t size = 0;
  std::string key;
  std::string prefix;
};
