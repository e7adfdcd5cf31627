// GetS3InfoRespMsg (1146): the management service's answer to GetS3InfoMsg:
// the bucket configurations with their ids, the tiering configurations with
// their ids, and the link configurations (each id list paired by position
// with its configuration list).
//
// Payload: bucket ids (u32 list), bucket configurations, tiering ids (u32
// list), tiering configurations, link configurations; a configuration list
// is a u32 count and the records, each in its own wire form (the records'
// Fields: their members in declaration order, texts as strings, bool as one
// byte, the execute-now marks left out). The message's text shows no
// field: the bucket records carry credentials.
#pragma once

#include <cstdint>
#include <list>

#include "msgs/int_list_codec.h"
#include "msgs/net_message.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/records/s3_link_cfg.h"
#include "tiering/records/s3_tiering_cfg.h"

class GetS3InfoRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 1146;

  GetS3InfoRespMsg() : NetMessage(kType) {}

  void EncodePayload(Encoder& e) const override {
    e % bucket_ids;
    PutRecords(e, buckets);
    e % tiering_ids;
    PutRecords(e, tierings);
    PutRecords(e, links);
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    std::list<uint32_t> b_ids, t_ids;
    std::list<S3BucketCfg> b;
    std::list<S3TieringCfg> t;
    std::list<S3LinkCfg> l;
    d % b_ids;
    GetRecords(d, b);
    d % t_ids;
    GetRecords(d, t);
    GetRecords(d, l);
    if (!d.Good()) return false;
    bucket_ids.swap(b_ids);
    buckets.swap(b);
    tiering_ids.swap(t_ids);
    tierings.swap(t);
    links.swap(l);
    return true;
  }

  std::list<uint32_t> bucket_ids;
  std::list<S3BucketCfg> buckets;
  std::list<uint32_t> tiering_ids;
  std::list<S3TieringCfg> tierings;
  std::list<S3LinkCfg> links;

 private:
  template <typename T>
  static void PutRecords(Encoder& e, std::list<T> const& records) {
    e % static_cast<uint32_t>(records.size());
    for (T const& r : records) T::Fields(r, e);
  }

  // A count that the rest of the payload cannot hold at the record's
  // smallest wire length fails before anything is built.
  template <typename T>
  static void GetRecords(Decoder& d, std::list<T>& records) {
    uint32_t count = 0;
    d % count;
    if (!d.Good()) return;
    if (uint64_t{count} * T::kMinWireLen > d.Remaining()) {
      d.MarkFailed();
      return;
    }
    for (uint32_t i = 0; i < count && d.Good(); ++i) {
      if (!d.Charge(encdec::NodeHeap<std::list<T>>())) return;
      records.emplace_back();
      T::Fields(records.back(), d);
    }
  }
};
