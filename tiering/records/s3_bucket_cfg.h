// S3BucketCfg: the configuration of one S3 bucket that the file system
// uses, as the management service hands it to every node: endpoints, bucket
// name, protocol and addressing style, credentials, signing region, library
// type, the transfer tuning block, version and health state. A plain
// copyable value; copies are independent. The credentials are secrets: the
// record's text masks them, and nothing here prints them in the clear.
//
// Equality and hash make the record usable as a map key (the S3 client pool
// keys its clients by it): every member but `type` and `state` is compared,
// so a change of either of those alone finds the same key.
//
// Also here: the small values that go with a bucket configuration
// (S3BucketState, S3BucketConsistency, S3BucketInfo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "msgs/field_codecs.h"

// Health state of a bucket, as the management service assigns it. 3 is the
// state of a bucket with no reported health; a tiering's local bucket in
// state 2 or 4 is a bad bucket, and the states 1 and 2 of a tiering's local
// bucket are kept across tiering-list updates. Other values pass through.
using S3BucketState = uint8_t;
inline constexpr S3BucketState kS3BucketStateNone = 3;

// How far a tiering's local bucket agrees with its second bucket.
using S3BucketConsistency = uint8_t;
inline constexpr S3BucketConsistency kS3BucketClean = 0;
inline constexpr S3BucketConsistency kS3BucketNeedsFullResync = 1;
inline constexpr S3BucketConsistency kS3BucketNeedsIncResync = 2;

// The object-store library a bucket is served with; carried, never
// interpreted here.
using S3LibraryType = uint8_t;

struct S3BucketCfg {
  uint32_t id = 0;         // bucket id, unique in the cluster; 0: none
  std::string host;        // endpoints, separated by ","
  std::string bucket;      // bucket name
  uint8_t protocol = 255;  // 0: HTTPS, any other value: plain HTTP
  uint8_t uri = 255;       // 0: virtual-host style, any other value: path style
  std::string access;      // access key id
  std::string secret;      // secret access key
  std::string token;       // security token; never handed to the S3 clients
  std::string region;      // signing region; empty: the library's default
  S3LibraryType type = 255;
  // Transfer block: applies only when is_valid is set.
  bool is_valid = false;
  uint64_t buffer_size = 0;  // part buffer of the large-file transfers
  uint64_t single_size = 0;  // objects up to this size go in one request
  uint32_t file_executor_nr = 0;
  uint32_t part_put_executor_nr = 0;
  uint32_t part_get_executor_nr = 0;
  uint64_t sfile_size = 0;  // transfers below this size are small-file ones
  uint64_t sfile_buffer_size = 0;
  uint32_t sfile_put_executor_nr = 0;
  uint32_t sfile_get_executor_nr = 0;
  uint32_t client_max_connections = 0;
  uint32_t ver = 0;  // raised by the owner on every change
  S3BucketState state = kS3BucketStateNone;

  // "(host=.. bucket=<id>.<bucket> protocol=.. uri=.. access=.. secret=..
  // token=.. region=.. type=.. state=.. ver=..)"; each credential prints as
  // "***" when set and as nothing when empty. The transfer block is not
  // shown.
  std::string ToStr() const;

  // Every member but `type` and `state`.
  bool operator==(S3BucketCfg const& other) const;

  // Wire form: the members in declaration order (texts as strings, the flag
  // as one byte).
  template <typename Self, typename Coder>
  static void Fields(Self& r, Coder& c) {
    c % r.id % encdec::Str(r.host) % encdec::Str(r.bucket) % r.protocol % r.uri %
        encdec::Str(r.access) % encdec::Str(r.secret) % encdec::Str(r.token) %
        encdec::Str(r.region) % r.type % r.is_valid % r.buffer_size % r.single_size %
        r.file_executor_nr % r.part_put_executor_nr % r.part_get_executor_nr % r.sfile_size %
        r.sfile_buffer_size % r.sfile_put_executor_nr % r.sfile_get_executor_nr %
        r.client_max_connections % r.ver % r.state;
  }
  // Bytes of a record whose texts are all empty (a text takes its u32
  // length and a terminator).
  static constexpr uint32_t kMinWireLen =
      4 + 5 * 2 + 1 + 1 + 5 * 4 + 1 + 1 + 8 + 8 + 4 * 3 + 8 + 8 + 4 * 2 + 4 + 4 + 1;
};

// The bucket part of one tiering configuration.
struct S3BucketInfo {
  uint32_t local_bucket_id = 0;
  uint32_t second_bucket_id = 0;  // 0: the tiering has none
  S3BucketState state = kS3BucketStateNone;
  S3BucketConsistency consistency = kS3BucketClean;
};

template <>
struct std::hash<S3BucketCfg> {
  // The string hashes of the access and the secret key and the id and the
  // version (the id in the high 32 bits), combined by exclusive or; all four
  // take part in the equality, and the versions of one bucket differ.
  size_t operator()(S3BucketCfg const& cfg) const noexcept {
    return std::hash<std::string>()(cfg.access) ^ std::hash<std::string>()(cfg.secret) ^
           static_cast<size_t>(uint64_t{cfg.id} << 32 | cfg.ver);
  }
};
