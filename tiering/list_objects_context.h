// tiering::ListObjectsContext: one page of a bucket listing. The caller owns
// the record: it names the bucket configuration, the prefix, where to go on
// from and the page size; the listing fills the page's objects, the marker
// to go on from and whether more keys follow. Reused from page to page, it
// is one walk through the bucket: the listing keeps, in a walk of the
// context's own (listing_walk.h) that callers do not reach, what it needs
// to tell a walk that goes on from one that stands still or goes round. A
// new walk takes a new context. A copy of a context goes on with a copy of
// its walk; a context moved from fails its next page.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "tiering/object_meta.h"
#include "tiering/records/s3_bucket_cfg.h"

namespace tiering {

class ListingWalk;

struct ListObjectsContext {
  S3BucketCfg bcfg;  // the listing takes the pooled client of this configuration
  std::string prefix;
  // In: list keys after this one (empty: from the start). Out: where the
  // next page starts.
  std::string marker;
  std::list<ObjectMeta> objects;  // out: this page, in the store's order
  uint32_t batch = 0;             // most keys of a page
  bool truncated = false;         // out: more keys follow

  // "(bcfg=<cfg text> prefix=.. marker=.. batch=..)", credentials masked.
  std::string ToStr() const;

 private:
  friend class ListingWalk;

  // Where the context keeps its walk: none before the walk's first page. A
  // copy holds a copy of the walk; one moved from holds none and says so.
  class WalkSlot {
   public:
    WalkSlot() noexcept;
    WalkSlot(const WalkSlot& other);
    WalkSlot& operator=(const WalkSlot& other);
    WalkSlot(WalkSlot&& other) noexcept;
    WalkSlot& operator=(WalkSlot&& other) noexcept;
    ~WalkSlot();

    std::unique_ptr<ListingWalk> walk;
    bool moved_from = false;
  };
  WalkSlot walk_;
};

}  // namespace tiering
