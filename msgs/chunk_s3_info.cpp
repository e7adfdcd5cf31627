/*
 * Renders a chunk's object store location as one line of text, with the bucket's numeric state and
 * health turned into words.
 */
#include "msgs/chunk_s3_info.h"

#include <fmt/format.h>

char const* ChunkS3Info::StateToStr(uint8_t state) {
  switch (state) {
    case 1:
      return "ManuallyUp";
    case 2:
      return "ManuallyDown";
    case 3:
      return "up";
    case 4:
      return "down";
    default:
      return "unknown";
  }
}

char const* ChunkS3Info::HealthToStr(uint8_t health) {
  switch (health) {
    case 0:
      return "clean";
    case 1:
    case 2:
      return "rebuild";
    case 3:
      return "warning";
    default:
      return "unknown";
  }
}

// Builds the text from the inside out: bucket 7 with state 3, health 0 and value 5 becomes
// "(7=up/clean 5)", which is then nested in the s3i part.
std::string ChunkS3Info::ToStr() const {
  std::string buckets = fmt::format(
      "({}={} {})", bucket_id,
      fmt::format("{}/{}", StateToStr(bucket_state), HealthToStr(bucket_health)), bucket_value);
  std::string info = fmt::format("(buckets={} ons3={} link={} key={} strip={} etag={})", buckets,
                                 ons3, link, key, strip, etag);
  return fmt::format("s3i={} s3off={}", info, s3_offset);
}
