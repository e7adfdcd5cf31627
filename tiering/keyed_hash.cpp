/*
 * Computes 64-bit SipHash values through OpenSSL's EVP_MAC interface. The algorithm is fetched
 * once and shared by the process, while each hash owns a context that is keyed at construction and
 * re-initialised for each text. A text is hashed whole with Of, or several go through Begin, Add
 * and End in that order. Failures drop the context, so later calls return 0 without reaching the
 * library.
 */
#include "tiering/keyed_hash.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <utility>

namespace tiering {

namespace {

// The crypto library's SipHash, fetched once for the process; null when it
// has none.
EVP_MAC* SipHashMac() {
  // A null result is kept too: after one failed fetch, every later hash in the process fails
  // without another try.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

// The crypto library's last error, as text, and its queue emptied.
std::string CryptoError() {
  // Takes the earliest queued error of this thread; the rest are dropped so that a later failure
  // does not report them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no error reported";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

void KeyedHash::MacFree::operator()(::evp_mac_ctx_st* mac) const { EVP_MAC_CTX_free(mac); }

KeyedHash KeyedHash::Random() {
  unsigned char key[kKeyBytes];
  if (RAND_bytes(key, sizeof key) != 1) {
    KeyedHash failed;
    failed.error_ = "no random key: " + CryptoError();
    return failed;
  }
  KeyedHash hash(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  // The context has taken the key by now, so the stack copy is wiped, with a call the compiler
  // will not drop as a dead store.
  OPENSSL_cleanse(key, sizeof key);
  return hash;
}

KeyedHash::KeyedHash(std::string_view key) {
  EVP_MAC* mac = SipHashMac();
  if (mac == nullptr) {
    error_ = "the crypto library has no SIPHASH: " + CryptoError();
    return;
  }
  mac_.reset(EVP_MAC_CTX_new(mac));
  if (!mac_) {
    Fail("no SIPHASH context");
    return;
  }
  // Asks for 8 bytes, since OpenSSL's SIPHASH gives 16 by default; End checks for exactly this
  // size.
  size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(mac_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    Fail("SIPHASH refused the key");
  }
}

KeyedHash::KeyedHash(const KeyedHash& other) : error_(other.error_) {
  if (!other.mac_) return;
  // The duplicate carries the key and any texts added since Begin, so both hashes can go on
  // separately.
  mac_.reset(EVP_MAC_CTX_dup(other.mac_.get()));
  if (!mac_) Fail("no copy of the SIPHASH context");
}

KeyedHash& KeyedHash::operator=(const KeyedHash& other) {
  if (this != &other) *this = KeyedHash(other);
  return *this;
}

// A hash moved from keeps no context and says so: the default moves would
// leave it ok() without one.
KeyedHash::KeyedHash(KeyedHash&& other) noexcept
    : mac_(std::move(other.mac_)), error_(std::move(other.error_)) {
  // A moved-from string has no specified content, and error() gives its moved-from text only when
  // this one is empty.
  other.error_.clear();
}

KeyedHash& KeyedHash::operator=(KeyedHash&& other) noexcept {
  if (this != &other) {
    mac_ = std::move(other.mac_);
    error_ = std::move(other.error_);
    other.error_.clear();
  }
  return *this;
}

KeyedHash::~KeyedHash() = default;

const std::string& KeyedHash::error() const {
  static const std::string moved_from = "the hash was moved from: its SIPHASH context went with it";
  return ok() || !error_.empty() ? error_ : moved_from;
}

void KeyedHash::Fail(const char* what) {
  if (ok()) error_ = fmt::format("{}: {}", what, CryptoError());
  mac_.reset();
}

uint64_t KeyedHash::Of(std::string_view text) {
  if (!ok()) return 0;
  // A null key keeps the one already set and restarts the state, which discards an unfinished
  // Begin.
  if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    Fail("SIPHASH failed");
    return 0;
  }
  return End();
}

void KeyedHash::Begin() {
  if (ok() && EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1) Fail("SIPHASH failed");
}

void KeyedHash::Add(std::string_view text) {
  if (!ok()) return;
  unsigned char length[8];
  for (size_t i = 0; i < sizeof length; ++i) {
    // Shifting gives the same bytes on any host: a length of 300 goes in as 2c 01 and six zeros.
    length[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  }
  if (EVP_MAC_update(mac_.get(), length, sizeof length) != 1 ||
      EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    Fail("SIPHASH failed");
  }
}

// Zero can also be a genuine hash, so callers tell failure by ok(), once after a batch if they
// like.
uint64_t KeyedHash::End() {
  if (!ok()) return 0;
  unsigned char out[8];
  size_t n = 0;
  if (EVP_MAC_final(mac_.get(), out, &n, sizeof out) != 1 || n != sizeof out) {
    Fail("SIPHASH failed");
    return 0;
  }
  uint64_t hash = 0;
  // The first byte out is the lowest: 31 0e 0e dd 47 db 6f 72 becomes 0x726fdb47dd0e0e31.
  for (size_t i = 0; i < sizeof out; ++i) hash |= static_cast<uint64_t>(out[i]) << (8 * i);
  return hash;
}

}  // namespace tiering
