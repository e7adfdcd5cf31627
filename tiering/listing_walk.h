// tiering::ListingWalk: one walk through a bucket's listing, page after page
// on one ListObjectsContext, which owns it. It takes each page the store
// answers into the context (its objects, the marker to go on from, whether
// more keys follow) and keeps, for itself, what it needs of the pages before
// to tell a store that goes on from one that stands still, starts its
// listing over or goes round. The listing (AwsIO::ListObjects) reaches it
// through the context; callers of the listing do not. A copy goes on on its
// own from where the walk was; one moved from fails its next page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "tiering/hash_set.h"
#include "tiering/keyed_hash.h"
#include "tiering/list_objects_context.h"
#include "tiering/object_meta.h"
#include "tiering/s3/model.h"
#include "tiering/status.h"

namespace tiering {

class ListingWalk {
 public:
  // The walk keeps every key it lists up to this many, and a sample after.
  static constexpr uint64_t kKeptKeys = 65536;

  // The walk of `ctx`, ready for its next page; begun, under a key drawn
  // now, at the walk's first page. Null, after a WARN that says why under
  // the request text `request`, when no page of it can be taken: its keyed
  // hash could not be had or failed, or the context was moved from.
  static ListingWalk* ForPage(ListObjectsContext& ctx, const std::string& request);

  // Takes the page `r` that the store answered to the request of `ctx`,
  // the context this walk travels in: Ok with the page's objects, the marker
  // to go on from and whether more keys follow in `ctx`. S3Failed, after a
  // WARN that says why, with `ctx` and the walk as they were, when the page
  // would not take the walk any further or a hash failed.
  Status Take(ListObjectsContext& ctx, const s3::ListObjectsResult& r, const std::string& request);

  // Test seams. The walk of `ctx` hashes with `hash` from now on, begun if
  // it was not; the hash of the walk of `ctx`, null before its first page;
  // the keys of the walk's last page let go (what the walk keeps for the
  // next page alone, left out of the heap it holds for the pages before).
  static void SetHashForTest(ListObjectsContext& ctx, KeyedHash hash);
  static const KeyedHash* HashForTest(const ListObjectsContext& ctx);
  static void ForgetLastPageForTest(ListObjectsContext& ctx);

 private:
  struct PageHashes;

  explicit ListingWalk(KeyedHash hash);

  // The hashes of a page asked from `asked` that goes on from `next`;
  // `fresh` are the places in `r.contents` of the keys it lists.
  PageHashes HashPage(const std::string& asked, const std::string& next,
                      const s3::ListObjectsResult& r, const std::vector<size_t>& fresh);
  // Why a truncated page of this walk that was asked from `asked`, goes on
  // from `next` and lists `objects` would not take it any further; empty
  // when it does.
  std::string StandsStill(const std::string& asked, const std::string& next,
                          const std::list<ObjectMeta>& objects, const PageHashes& h) const;
  bool KeptKey(uint64_t hash) const;

  // `last_key_`: the key that a page asked with the store's token must go
  // past: the last key listed so far, or the key marker asked before a run
  // of pages that listed nothing. `token_marker_`: the marker handed out
  // last when the store's next marker was not a key but a token of its own,
  // which has no place in the keys' order. `listed_ahead_`: the keys of the
  // last page that listed a key for the first time; pages that overlap
  // repeat those, whatever order the store lists keys in. `asked_`: hashes
  // of the markers the walk's pages were asked from, none of which a page
  // may go on from again. `pages_`: hashes of the keys of the pages that
  // listed a key for the first time, in the store's order; a store that
  // starts its listing over with fresh markers sends one of them again.
  // `listed_`: hashes of the keys listed, every one of the first kKeptKeys
  // and a sample after (`listed_keys_` counts them all). `empty_pages_`:
  // truncated pages in a row that listed nothing new. `out_of_order_`: this
  // walk's store lists keys out of byte order. `hash_`: keyed with the
  // walk's own secret, since outsiders choose the keys and markers.
  std::string last_key_;
  std::string token_marker_;
  std::set<std::string> listed_ahead_;
  HashSet asked_;
  HashSet pages_;
  HashSet listed_;
  uint64_t listed_keys_ = 0;
  KeyedHash hash_;
  uint32_t empty_pages_ = 0;
  bool out_of_order_ = false;
};

}  // namespace tiering
