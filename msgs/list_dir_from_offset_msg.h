// ListDirFromOffsetMsg (2029): reads a page of a directory's entries;
// answered by ListDirFromOffsetRespMsg (2030, cluster/msgs). Payload: i64
// offset, u32 maximum count, the entry, a bool, [0x2] u8 value and second
// bool, [0x4] u64, i64 hot size and i32 cold, [0x8] two u64. Feature 0x1
// selects no field.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "msgs/entry_info.h"
#include "msgs/net_message_enc_dec.h"
#include "msgs/record_field.h"

class ListDirFromOffsetMsg : public NetMessageEncDec<ListDirFromOffsetMsg> {
 public:
  static constexpr uint16_t kType = 2029;
  static constexpr uint16_t kFeatureOptions = 0x2;
  static constexpr uint16_t kFeatureHotSize = 0x4;
  static constexpr uint16_t kFeatureValues = 0x8;

  ListDirFromOffsetMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.offset % m.max_count;
    encdec::Record(c, m.entry_info, m.own_entry_info);
    c % m.flag;
    if (m.msgFeatureFlags & kFeatureOptions) {
      // Held in 32 bits, travels as one byte.
      if constexpr (encdec::kDecoding<Coder>) {
        uint8_t v = 0;
        c % v;
        m.value8 = v;
      } else {
        c % static_cast<uint8_t>(m.value8);
      }
      c % m.flag2;
    }
    if (m.msgFeatureFlags & kFeatureHotSize) c % m.value64 % m.hot_size % m.cold;
    if (m.msgFeatureFlags & kFeatureValues) c % m.value64_a % m.value64_b;
  }

  std::string ToStr() const override {
    return fmt::format("ei={} off={} max={} hotsize={} cold={}", own_entry_info.file_name, offset,
                       max_count, hot_size, cold);
  }
  uint32_t GetFeatureMask() const override { return 0xf; }

  EntryInfo const* entry_info = nullptr;
  EntryInfo own_entry_info;
  int64_t offset = 0;
  uint32_t max_count = 0;
  bool flag = false;       // an option for the service
  uint32_t value8 = 0;     // feature 0x2, one byte on the wire
  bool flag2 = false;      // feature 0x2
  uint64_t value64 = 0;    // feature 0x4
  int64_t hot_size = 0;    // feature 0x4
  int32_t cold = 0;        // feature 0x4
  uint64_t value64_a = 0;  // feature 0x8
  uint64_t value64_b = 0;  // feature 0x8
};
