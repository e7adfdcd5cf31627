// ChunkS3Info: where one chunk of a file lies in the object store (bucket
// with its state and health, object key, strip, ETag and the chunk's offset
// in the object). A plain value carried inside the bucket link's chunk
// requests and answers.
//
// Wire form: u32 bucket id, u32 second bucket value, u8 state, u8 health,
// u32 ons3, u32 link, u32 strip, key and etag (strings aligned to 4), i64
// offset.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/field_codecs.h"

struct ChunkS3Info {
  template <typename This, typename Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->bucket_id % obj->bucket_value % obj->bucket_state % obj->bucket_health % obj->ons3 %
        obj->link % obj->strip % encdec::Str(obj->key, 4) % encdec::Str(obj->etag, 4) %
        obj->s3_offset;
  }

  // "s3i=(buckets=(<id>=<state>/<health> <value>) ons3=.. link=.. key=..
  // strip=.. etag=..) s3off=.."
  std::string ToStr() const;

  // Texts of the bucket state (1 "ManuallyUp", 2 "ManuallyDown", 3 "up",
  // 4 "down") and health (0 "clean", 1 and 2 "rebuild", 3 "warning");
  // "unknown" for any other value.
  static char const* StateToStr(uint8_t state);
  static char const* HealthToStr(uint8_t health);

  uint32_t bucket_id = 0;
  uint32_t bucket_value = 0;  // second bucket value, printed after the state
  uint8_t bucket_state = 0;
  uint8_t bucket_health = 0;
  uint32_t ons3 = 0;
  uint32_t link = 0;  // the bucket link's id
  uint32_t strip = 0;
  std::string key;
  std::string etag;
  int64_t s3_offset = 0;
};
