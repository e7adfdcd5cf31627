// Hashing: the digests the S3 client needs, over OpenSSL: MD5 (for
// Content-MD5), SHA-256 and HMAC-SHA-256 (for request signing), with hex and
// Base64 texts of them. Static helpers without state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace s3 {

class Hashing {
 public:
  Hashing() = delete;

  // Raw digests (16 and 32 bytes).
  static std::string Md5(const char* data, size_t n);
  static std::string Sha256(std::string_view data);
  static std::string HmacSha256(std::string_view key, std::string_view data);

  // Lower-case hex text of raw bytes.
  static std::string Hex(std::string_view bytes);
  // Padded Base64 text of raw bytes.
  static std::string Base64(std::string_view bytes);
  // The Content-MD5 text of a body: Base64 of its MD5 digest.
  static std::string Md5Base64(const char* data, size_t n);
};

}  // namespace s3
