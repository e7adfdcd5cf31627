// tiering::Context: the record of one object operation of the object I/O
// (upload, download, head, delete). The caller fills the inputs and owns the
// record; the operation reads it and fills its outputs during the call and
// keeps no reference to it.
#pragma once

#include <cstdint>
#include <string>

namespace tiering {

struct Context {
  uint32_t uid = 0;            // owner user id (upload in; download, head out)
  uint32_t gid = 0;            // owner group id
  uint64_t project_id = 0;     // project (quota) id
  uint64_t original_size = 0;  // head out: the size kept in the object's metadata
  uint64_t size = 0;           // upload in: bytes to send; head out: content length
  // Without surrounding double quotes. Upload, head out; download in: the
  // expected ETag, compared exactly as given ("" or "ETAG_INVALID": none).
  std::string etag;
  int64_t size_hint = 0;       // download in: size of the whole object; < 1: unknown
  uint64_t local_offset = 0;   // download in: where the bytes land in the local file
  uint64_t object_offset = 0;  // download in: first byte of the range
  uint64_t length = 0;         // download in: bytes wanted; 0: up to the end
  // Download in: a transfer of this download is never offered to the abort
  // predicate.
  bool skip_abort_check = false;
  std::string s3_key;
  std::string local_file;  // upload: the file sent; download: the file written
  int64_t stat_size = 0;   // upload in: the file's size as its owner recorded it
  int64_t stat_mtime_sec = 0;
  int64_t stat_mtime_nsec = 0;
  int64_t stat_atime_sec = 0;
  int64_t stat_atime_nsec = 0;
  int64_t last_modified_ms = 0;  // head out: milliseconds since the Unix epoch
};

}  // namespace tiering
