// S3BucketCfg: the configuration of one S3 bucket that the file system
// uses, as the management service hands it to every node: endpoints, bucket
// name, protocol and addressing style, credentials, signing region, library
// type, the transfer tuning block, version and health state. A plain
// copyable value; the credentials are secrets and are never to be printed
// or logged in the clear.
#pragma once

#include <cstdint>
#include <string>

struct S3BucketCfg {
  uint32_t id = 0;         // bucket id, unique in the cluster; 0: none
  std::string host;        // endpoints, separated by ","
  std::string bucket;      // bucket name
  uint8_t protocol = 255;  // 0: HTTPS, any other value: plain HTTP
  uint8_t uri = 255;       // 0: virtual-host style, any other value: path style
  std::string access;      // access key id
  std::string secret;      // secret access key
  std::string token;       // security token
  std::string region;      // signing region; empty: the library's default
  uint8_t type = 255;      // object-store library the bucket is served with
  // Transfer block: applies only when is_valid is set.
  bool is_valid = false;
  uint64_t buffer_size = 0;
  uint64_t single_size = 0;
  uint32_t file_executor_nr = 0;
  uint32_t part_put_executor_nr = 0;
  uint32_t part_get_executor_nr = 0;
  uint64_t sfile_size = 0;
  uint64_t sfile_buffer_size = 0;
  uint32_t sfile_put_executor_nr = 0;
  uint32_t sfile_get_executor_nr = 0;
  uint32_t client_max_connections = 0;
  uint32_t ver = 0;   // raised by the owner on every change
  uint8_t state = 3;  // health state as last reported; 3: none reported
};
