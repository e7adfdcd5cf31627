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
#include <set>
#include <string>
#include <vector>

#include "tiering/object_meta.h"
#include "tiering/records/s3_bucket_cfg.h"

namespace tiering {

// A set of 64-bit hashes at one to two words a member: one vector, sorted
// but for its last members, which are kept in the order they came and merged
// into the sorted run once there are `kTail` of them. A member inserted twice
// is kept twice.
class HashSet {
 public:
  bool Contains(uint64_t hash) const;
  void Insert(uint64_t hash);

 private:
  static constexpr size_t kTail = 64;
  std::vector<uint64_t> members_;
  size_t sorted_ = 0;  // members_[0, sorted_) ascend
};

struct ListObjectsContext {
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
  uint32_t empty_pages = 0;
  bool out_of_order = false;

  // "(bcfg=<cfg text> prefix=.. marker=.. batch=..)", credentials masked.
  std::string ToStr() const;
};

}  // namespace tiering
