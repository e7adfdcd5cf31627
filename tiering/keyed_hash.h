// tiering::KeyedHash: SipHash-2-4 with 64-bit results under a 128-bit key,
// for hashes of texts that outsiders choose (listed keys, markers), whose
// collisions must not be theirs to pick. It is computed by the crypto
// library's MAC on one context of its own, set up once and reset for each
// text. A copy holds a context of its own under the same key; one moved from
// holds none and fails from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // the crypto library's EVP_MAC_CTX

namespace tiering {

// One that could not be set up, whose MAC failed once or that was moved
// from is not ok(), gives 0 from then on and tells why in error().
class KeyedHash {
 public:
  static constexpr size_t kKeyBytes = 16;

  // Under a key drawn now from the crypto library's random source.
  static KeyedHash Random();
  // Under `key`; the MAC takes keys of kKeyBytes bytes only.
  explicit KeyedHash(std::string_view key);
  KeyedHash(const KeyedHash& other);
  KeyedHash& operator=(const KeyedHash& other);
  KeyedHash(KeyedHash&& other) noexcept;
  KeyedHash& operator=(KeyedHash&& other) noexcept;
  ~KeyedHash();

  bool ok() const { return mac_ != nullptr; }
  const std::string& error() const;

  uint64_t Of(std::string_view text);
  // A hash of texts in turn, each after its length (8 bytes, little-endian):
  // Begin, Add for each, then End.
  void Begin();
  void Add(std::string_view text);
  uint64_t End();

 private:
  struct MacFree {
    void operator()(::evp_mac_ctx_st* mac) const;
  };
  KeyedHash() = default;
  void Fail(const char* what);

  // Null exactly when the hash is not ok(): then `error_` says why, or it
  // is empty in a hash moved from.
  std::unique_ptr<::evp_mac_ctx_st, MacFree> mac_;
  std::string error_;
};

}  // namespace tiering
