// S3TieringCfg: one tiering configuration as the management service hands
// it to every node: a file-system path tiered to a local bucket and,
// optionally, a second bucket, with the local bucket's state and its
// consistency with the second one, and members that the node only carries.
// A plain value; the node's S3 store owns the stored entries.
//
// `exec_now` is the store's execute-now mark of the entry. It is never
// copied: every copy, by construction or assignment, has it false, so a mark
// lives only in the entry where it was set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "msgs/field_codecs.h"
#include "tiering/records/s3_bucket_cfg.h"

struct S3TieringCfg {
  S3TieringCfg() = default;
  S3TieringCfg(S3TieringCfg const& other) : flag(other.flag) { CopyAllButFlag(other); }
  S3TieringCfg& operator=(S3TieringCfg const& other) {
    if (this != &other) {
      CopyAllButFlag(other);
      flag = other.flag;
      exec_now.store(false);
    }
    return *this;
  }

  // Copies every member but `flag` and `exec_now` (the store keeps its own
  // flag in an entry it overwrites or hands out).
  void CopyAllButFlag(S3TieringCfg const& other) {
    value_1 = other.value_1;
    text_1 = other.text_1;
    tiering_id = other.tiering_id;
    local_bucket_id = other.local_bucket_id;
    second_bucket_id = other.second_bucket_id;
    state = other.state;
    consistency = other.consistency;
    path = other.path;
    text_2 = other.text_2;
    text_3 = other.text_3;
    num_1 = other.num_1;
    num_2 = other.num_2;
  }

  std::atomic<bool> exec_now{false};
  // The members without a name of their own are defined by the management
  // service; the node keeps and copies them unchanged.
  uint64_t value_1 = 0;
  std::string text_1;
  uint32_t tiering_id = 0;
  uint32_t local_bucket_id = 0;
  uint32_t second_bucket_id = 0;             // 0: the tiering has none and is never resynchronised
  S3BucketState state = kS3BucketStateNone;  // state of the local bucket
  S3BucketConsistency consistency = kS3BucketClean;  // of the local bucket with the second
  std::string path;                                  // the tiered path, unique among tierings
  std::string text_2;
  uint8_t flag = 1;  // 1 in every entry the store creates
  std::string text_3;
  uint32_t num_1 = 0;
  uint32_t num_2 = 0;

  // Wire form: every member but `exec_now`, in declaration order.
  template <typename Self, typename Coder>
  static void Fields(Self& r, Coder& c) {
    c % r.value_1 % encdec::Str(r.text_1) % r.tiering_id % r.local_bucket_id % r.second_bucket_id %
        r.state % r.consistency % encdec::Str(r.path) % encdec::Str(r.text_2) % r.flag %
        encdec::Str(r.text_3) % r.num_1 % r.num_2;
  }
  // Bytes of a record whose texts are all empty (a text takes its u32
  // length and a terminator).
  static constexpr uint32_t kMinWireLen = 8 + 5 + 4 + 4 + 4 + 1 + 1 + 5 + 5 + 1 + 5 + 4 + 4;
};
