/*
 * Turns a bucket configuration into one line of text with its credentials masked, and compares two
 * configurations member by member.
 */
#include "tiering/records/s3_bucket_cfg.h"

#include <fmt/format.h>

#include "config/abstract_config.h"

std::string S3BucketCfg::ToStr() const {
  // The arguments fill the braces by position, and `id` and `bucket` share one label, as in
  // bucket=9.cold.
  return fmt::format(
      "(host={} bucket={}.{} protocol={} uri={} access={} secret={} token={} region={} type={} "
      "state={} ver={})",
      host, id, bucket, protocol, uri, AbstractConfig::MaskCredential(access),
      AbstractConfig::MaskCredential(secret), AbstractConfig::MaskCredential(token), region, type,
      state, ver);
}

bool S3BucketCfg::operator==(S3BucketCfg const& o) const {
  // A member left out here lets two records that differ in it share a map key; `id`, `access`,
  // `secret` and `ver` must stay, as the hash uses them.
  return id == o.id && host == o.host && bucket == o.bucket && protocol == o.protocol &&
         uri == o.uri && access == o.access && secret == o.secret && token == o.token &&
         region == o.region && is_valid == o.is_valid && buffer_size == o.buffer_size &&
         single_size == o.single_size && file_executor_nr == o.file_executor_nr &&
         part_put_executor_nr == o.part_put_executor_nr &&
         part_get_executor_nr == o.part_get_executor_nr && sfile_size == o.sfile_size &&
         sfile_buffer_size == o.sfile_buffer_size &&
         sfile_put_executor_nr == o.sfile_put_executor_nr &&
         sfile_get_executor_nr == o.sfile_get_executor_nr &&
         client_max_connections == o.client_max_connections && ver == o.ver;
}
