/*
 * Computes digests with one-shot OpenSSL calls and returns the raw bytes as strings, which Hex or
 * Base64 can turn into text; Md5Base64 chains both steps.
 */
#include "tiering/s3/hashing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/string_tk.h"

namespace s3 {

std::string Hashing::Md5(const char* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes, at which a C string
  // would end.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hashing::Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hashing::HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hashing::Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so 0xAF gives "af"; the unsigned loop variable keeps bytes from 0x80 up
    // from becoming negative indexes.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Hashing::Base64(std::string_view bytes) {
  return StringTk::Base64Encode(std::string(bytes));
}

std::string Hashing::Md5Base64(const char* data, size_t n) { return Base64(Md5(data, n)); }

}  // namespace s3
