// libFuzzer target: every XML answer reader of the S3 client on arbitrary
// bytes. A reader may refuse the input; it must never crash, leak or read
// out of bounds, and what it accepts must be whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tiering/s3/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string code, message, why;
  if (s3::XmlReader::ReadError(body, &code, &message) && code.empty()) __builtin_trap();
  s3::ListObjectsResult listing;
  if (s3::XmlReader::ReadListObjects(body, &listing, &why)) {
    for (const auto& o : listing.contents) {
      if (o.size < 0) __builtin_trap();
    }
  }
  s3::CreateMultipartUploadResult created;
  if (s3::XmlReader::ReadCreateMultipartUpload(body, &created, &why) && created.upload_id.empty()) {
    __builtin_trap();
  }
  s3::CompleteMultipartUploadResult done;
  if (s3::XmlReader::ReadCompleteMultipartUpload(body, &done, &why) && done.etag.empty()) {
    __builtin_trap();
  }
  int64_t n = 0;
  if (s3::XmlReader::ParseSize(body, &n) && n < 0) __builtin_trap();
  return 0;
}
