// S3LinkCfg: one bucket-link configuration as the management service hands
// it to every node. A plain value; the node's S3 store owns the stored
// entries, keyed by `link_id`.
//
// `exec_now` is the store's execute-now mark of the entry. It is never
// copied: every copy, by construction or assignment, has it false.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "msgs/field_codecs.h"

struct S3LinkCfg {
  S3LinkCfg() = default;
  explicit S3LinkCfg(uint32_t id) : link_id(id) {}
  S3LinkCfg(S3LinkCfg const& other) { CopyValues(other); }
  S3LinkCfg& operator=(S3LinkCfg const& other) {
    if (this != &other) {
      CopyValues(other);
      exec_now.store(false);
    }
    return *this;
  }

  std::atomic<bool> exec_now{false};
  // The members without a name of their own are defined by the management
  // service; the node keeps and copies them unchanged.
  uint64_t value_1 = 0;
  std::string text;
  uint64_t value_2 = 0;
  uint32_t link_id = 0;
  uint32_t num_1 = 0;
  uint32_t num_2 = 0;
  uint32_t num_3 = 0;
  uint8_t flag = 0;

  // Wire form: every member but `exec_now`, in declaration order.
  template <typename Self, typename Coder>
  static void Fields(Self& r, Coder& c) {
    c % r.value_1 % encdec::Str(r.text) % r.value_2 % r.link_id % r.num_1 % r.num_2 % r.num_3 %
        r.flag;
  }
  // Bytes of a record with an empty text.
  static constexpr uint32_t kMinWireLen = 8 + 5 + 8 + 4 + 4 + 4 + 4 + 1;

 private:
  void CopyValues(S3LinkCfg const& o) {
    value_1 = o.value_1;
    text = o.text;
    value_2 = o.value_2;
    link_id = o.link_id;
    num_1 = o.num_1;
    num_2 = o.num_2;
    num_3 = o.num_3;
    flag = o.flag;
  }
};
