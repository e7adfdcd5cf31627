// tiering::ListObjectsContext: one page of a bucket listing. The caller owns
// the record: it names the bucket configuration, the prefix, where to go on
// from and the page size; the listing fills the page's objects, the marker
// to go on from and whether more keys follow. Reused from page to page, it
// also carries what the listing needs to tell a walk that goes on from one
// that stands still or goes round. A context serves one walk: a walk takes a
// new context, since what the pages before left in it tells the listing
// which markers and pages the walk has had.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tiering/object_meta.h"
#include "tiering/records/s3_bucket_cfg.h"

struct evp_mac_ctx_st;  // the crypto library's EVP_MAC_CTX

namespace tiering {

// A set of 64-bit hashes, uniformly spread, at about a word a member: one
// vector of sorted runs, longest first, and after them its last members,
// kept in the order they came until there are `kTail` of them, which then
// sort into a run of their own. A run as long as the one before it merges
// into it, as the digits of a binary counter carry, so that a member is
// moved about log2(n) times over n inserts. Beside them a bit for each value
// of a member's top bits, at least `kMarksPerMember` bits a member, tells
// most hashes that are not members without a search of the runs. A member
// inserted twice is kept twice.
class HashSet {
 public:
  bool Contains(uint64_t hash) const;
  void Insert(uint64_t hash);

 private:
  static constexpr size_t kTail = 64;
  static constexpr size_t kMarksPerMember = 4;

  bool Marked(uint64_t hash) const;
  void Mark(uint64_t hash);

  std::vector<uint64_t> members_;
  std::vector<size_t> run_ends_;  // where each sorted run of members_ ends
  std::vector<uint64_t> marks_;   // bit hash >> mark_shift_ set for each member
  int mark_shift_ = 64;
};

// SipHash-2-4 with 64-bit results under a 128-bit key, computed by the
// crypto library's MAC on one context of its own, set up once and reset for
// each text. A copy holds a context of its own under the same key. One that
// could not be set up, or whose MAC failed once, is not ok(), gives 0 from
// then on and tells why in error().
class KeyedHash {
 public:
  static constexpr size_t kKeyBytes = 16;

  // Under a key drawn now from the crypto library's random source.
  static KeyedHash Random();
  // Under `key`; the MAC takes keys of kKeyBytes bytes only.
  explicit KeyedHash(std::string_view key);
  KeyedHash(const KeyedHash& other);
  KeyedHash& operator=(const KeyedHash& other);
  KeyedHash(KeyedHash&&) noexcept;
  KeyedHash& operator=(KeyedHash&&) noexcept;
  ~KeyedHash();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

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

  std::unique_ptr<::evp_mac_ctx_st, MacFree> mac_;
  std::string error_;
};

struct ListObjectsContext {
  static constexpr uint64_t kKeptKeys = 65536;

  S3BucketCfg bcfg;  // the listing takes the pooled client of this configuration
  std::string prefix;
  // In: list keys after this one (empty: from the start). Out: where the
  // next page starts.
  std::string marker;
  std::list<ObjectMeta> objects;  // out: this page, in the store's order
  uint32_t batch = 0;             // most keys of a page
  bool truncated = false;         // out: more keys follow
  // Kept by the listing between the pages of one walk; callers leave them
  // alone. `last_key`: the key that a page asked with the store's token must
  // go past: the last key listed so far, or the key marker asked before a
  // run of pages that listed nothing. `token_marker`: the marker handed out
  // last when the store's next marker was not a key but a token of its own,
  // which has no place in the keys' order. `listed_ahead`: the keys of the
  // last page that listed a key for the first time; pages that overlap
  // repeat those, whatever order the store lists keys in. `asked`: hashes of
  // the markers the walk's pages were asked from, none of which a page may
  // go on from again. `pages`: hashes of the keys of the pages that listed a
  // key for the first time, in the store's order; a store that starts its
  // listing over with fresh markers sends one of them again. `empty_pages`:
  // truncated pages in a row that listed nothing new. `out_of_order`: this
  // walk's store lists keys out of byte order.
  std::string last_key;
  std::string token_marker;
  std::set<std::string> listed_ahead;
  HashSet asked;
  HashSet pages;
  HashSet listed;
  uint64_t listed_keys = 0;
  std::optional<KeyedHash> hash;
  uint32_t empty_pages = 0;
  bool out_of_order = false;

  // "(bcfg=<cfg text> prefix=.. marker=.. batch=..)", credentials masked.
  std::string ToStr() const;
};

}  // namespace tiering
