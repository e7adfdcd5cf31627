// tiering::JointPutContext: one uploader's share of a multipart upload that
// several uploaders fill together: a byte range of a local file (or one
// buffer) sent as parts numbered base + 1, base + 1 + stride, ...; every
// completed part is appended to `parts`. JointPutCompletedPart is one such
// part. Plain values owned by the caller; uploaders never share a context.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "tiering/records/s3_bucket_cfg.h"

namespace tiering {

struct JointPutCompletedPart {
  int32_t part_number = 0;
  std::string etag;  // as the store returned it, double quotes included

  // Ascending part number (signed); the order the completion sorts by.
  static bool Compare(const JointPutCompletedPart& a, const JointPutCompletedPart& b) {
    return a.part_number < b.part_number;
  }
};

struct JointPutContext {
  S3BucketCfg bucket_cfg;  // the upload takes the pooled client of this configuration
  std::string key;
  std::string local_file;
  uint64_t end_offset = 0;  // first byte after the range
  std::string upload_id;
  uint32_t part_size = 0;
  int32_t part_no_base = 0;     // the first part is part_no_base + 1
  uint16_t part_no_stride = 0;  // step between this uploader's part numbers
  uint64_t start_offset = 0;
  std::list<JointPutCompletedPart> parts;
};

}  // namespace tiering
