// GetS3InfoRespMsg (1146): the management service's answer to GetS3InfoMsg:
// the bucket configurations with their ids, the tiering configurations with
// their ids, and the link configurations (each id list paired by position
// with its configuration list).
//
// Payload: bucket ids (u32 list), bucket configurations, tiering ids (u32
// list), tiering configurations, link configurations; a configuration list
// is a u32 count and the records, each its members in declaration order
// (texts as strings, bool as one byte). The message's text shows no field:
// the bucket records carry credentials.
#pragma once

#include <concepts>
#include <cstdint>
#include <list>
#include <type_traits>

#include "msgs/int_list_codec.h"
#include "msgs/net_message.h"
#include "tiering/s3_bucket_cfg.h"
#include "tiering/s3_link_cfg.h"
#include "tiering/s3_tiering_cfg.h"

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
  template <typename Self, typename Coder>
  static void Fields(Self& r,
                     Coder& c) requires std::same_as<std::remove_const_t<Self>, S3BucketCfg> {
    c % r.id % encdec::Str(r.host) % encdec::Str(r.bucket) % r.protocol % r.uri %
        encdec::Str(r.access) % encdec::Str(r.secret) % encdec::Str(r.token) %
        encdec::Str(r.region) % r.type % r.is_valid % r.buffer_size % r.single_size %
        r.file_executor_nr % r.part_put_executor_nr % r.part_get_executor_nr % r.sfile_size %
        r.sfile_buffer_size % r.sfile_put_executor_nr % r.sfile_get_executor_nr %
        r.client_max_connections % r.ver % r.state;
  }
  template <typename Self, typename Coder>
  static void Fields(Self& r,
                     Coder& c) requires std::same_as<std::remove_const_t<Self>, S3TieringCfg> {
    c % r.tiering_id % r.local_bucket_id % r.second_bucket_id % r.state % r.consistency %
        encdec::Str(r.path);
  }
  template <typename Self, typename Coder>
  static void Fields(Self& r,
                     Coder& c) requires std::same_as<std::remove_const_t<Self>, S3LinkCfg> {
    c % r.link_id;
  }

  template <typename T>
  static void PutRecords(Encoder& e, std::list<T> const& records) {
    e % static_cast<uint32_t>(records.size());
    for (T const& r : records) Fields(r, e);
  }

  // Every record takes at least 4 bytes, so a count beyond a quarter of the
  // rest cannot be met and fails before anything is built.
  template <typename T>
  static void GetRecords(Decoder& d, std::list<T>& records) {
    uint32_t count = 0;
    d % count;
    if (!d.Good()) return;
    if (uint64_t{count} * 4 > d.Remaining()) {
      d.MarkFailed();
      return;
    }
    for (uint32_t i = 0; i < count && d.Good(); ++i) {
      T r;
      Fields(r, d);
      records.push_back(std::move(r));
    }
  }
};
