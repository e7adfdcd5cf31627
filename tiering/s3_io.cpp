#include "tiering/s3_io.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "tiering/s3/s3_client.h"

AbortPredicate ShouldAbortAwsTask;

namespace tiering {

namespace {

std::vector<uint64_t>::const_iterator At(const std::vector<uint64_t>& v, size_t i) {
  return v.begin() + static_cast<std::ptrdiff_t>(i);
}

std::vector<uint64_t>::iterator At(std::vector<uint64_t>& v, size_t i) {
  return v.begin() + static_cast<std::ptrdiff_t>(i);
}

}  // namespace

bool HashSet::Marked(uint64_t hash) const {
  const uint64_t bit = hash >> mark_shift_;
  return (marks_[bit / 64] >> (bit % 64) & 1) != 0;
}

void HashSet::Mark(uint64_t hash) {
  const uint64_t bit = hash >> mark_shift_;
  marks_[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool HashSet::Contains(uint64_t hash) const {
  if (members_.empty() || !Marked(hash)) return false;
  size_t begin = 0;
  for (const size_t end : run_ends_) {
    if (std::binary_search(At(members_, begin), At(members_, end), hash)) return true;
    begin = end;
  }
  return std::find(At(members_, begin), members_.end(), hash) != members_.end();
}

void HashSet::Insert(uint64_t hash) {
  // Grown by an eighth at a time, not doubled: at most 9 bytes a member,
  // beside its marks of half a byte to a byte.
  if (members_.size() == members_.capacity()) {
    members_.reserve(members_.size() + std::max(kTail, members_.size() / 8));
  }
  members_.push_back(hash);
  if (marks_.size() * 64 < members_.size() * kMarksPerMember) {
    // More marks, set again for every member.
    int bits = 6;
    while ((size_t{1} << bits) < members_.size() * kMarksPerMember) ++bits;
    marks_.assign((size_t{1} << bits) / 64, 0);
    mark_shift_ = 64 - bits;
    for (const uint64_t member : members_) Mark(member);
  } else {
    Mark(hash);
  }
  const size_t tail = run_ends_.empty() ? 0 : run_ends_.back();
  if (members_.size() - tail < kTail) return;
  std::sort(At(members_, tail), members_.end());
  run_ends_.push_back(members_.size());
  // The last run merges into the one before while it is as long.
  while (run_ends_.size() >= 2) {
    const size_t n = run_ends_.size();
    const size_t start = n >= 3 ? run_ends_[n - 3] : 0;
    const size_t middle = run_ends_[n - 2];
    if (run_ends_[n - 1] - middle < middle - start) break;
    std::inplace_merge(At(members_, start), At(members_, middle), At(members_, run_ends_[n - 1]));
    run_ends_.erase(run_ends_.end() - 2);
  }
}

namespace {

// The crypto library's SipHash, fetched once for the process; null when it
// has none.
EVP_MAC* SipHashMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

// The crypto library's last error, as text, and its queue emptied.
std::string CryptoError() {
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
  mac_.reset(EVP_MAC_CTX_dup(other.mac_.get()));
  if (!mac_) Fail("no copy of the SIPHASH context");
}

KeyedHash& KeyedHash::operator=(const KeyedHash& other) {
  if (this != &other) *this = KeyedHash(other);
  return *this;
}

KeyedHash::KeyedHash(KeyedHash&&) noexcept = default;
KeyedHash& KeyedHash::operator=(KeyedHash&&) noexcept = default;
KeyedHash::~KeyedHash() = default;

void KeyedHash::Fail(const char* what) {
  if (ok()) error_ = fmt::format("{}: {}", what, CryptoError());
  mac_.reset();
}

uint64_t KeyedHash::Of(std::string_view text) {
  if (!ok()) return 0;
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
    length[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  }
  if (EVP_MAC_update(mac_.get(), length, sizeof length) != 1 ||
      EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    Fail("SIPHASH failed");
  }
}

uint64_t KeyedHash::End() {
  if (!ok()) return 0;
  unsigned char out[8];
  size_t n = 0;
  if (EVP_MAC_final(mac_.get(), out, &n, sizeof out) != 1 || n != sizeof out) {
    Fail("SIPHASH failed");
    return 0;
  }
  uint64_t hash = 0;
  for (size_t i = 0; i < sizeof out; ++i) hash |= static_cast<uint64_t>(out[i]) << (8 * i);
  return hash;
}

std::string ListObjectsContext::ToStr() const {
  return fmt::format("(bcfg={} prefix={} marker={} batch={})", bcfg.ToStr(), prefix, marker, batch);
}

void S3IO::InitForOsd(uint16_t id_1, uint16_t id_2, bool flag, S3BucketCfg& cfg,
                      AbortPredicate pred) {
  owner_id_1 = id_1;
  owner_id_2 = id_2;
  owner_flag = flag;
  bucket_cfg = cfg;
  abort_pred = pred;
}

Status S3IO::PutJointObjectFromBuffer(JointPutContext&, char*, long) { return Status::Ok; }

Status S3IO::GetObjectToBuffer(Context&, char**) { return Status::Ok; }

void S3IO::InitParser() { s3::Init(); }

void S3IO::CleanupParser() { s3::Shutdown(); }

}  // namespace tiering
