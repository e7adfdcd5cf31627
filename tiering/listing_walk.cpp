#include "tiering/listing_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/logger.h"
#include "foundation/string_tk.h"

namespace tiering {

ListObjectsContext::WalkSlot::WalkSlot() noexcept = default;

ListObjectsContext::WalkSlot::WalkSlot(const WalkSlot& other)
    : walk(other.walk ? std::make_unique<ListingWalk>(*other.walk) : nullptr),
      moved_from(other.moved_from) {}

ListObjectsContext::WalkSlot& ListObjectsContext::WalkSlot::operator=(const WalkSlot& other) {
  if (this != &other) *this = WalkSlot(other);
  return *this;
}

ListObjectsContext::WalkSlot::WalkSlot(WalkSlot&& other) noexcept
    : walk(std::move(other.walk)), moved_from(std::exchange(other.moved_from, true)) {}

ListObjectsContext::WalkSlot& ListObjectsContext::WalkSlot::operator=(WalkSlot&& other) noexcept {
  if (this != &other) {
    walk = std::move(other.walk);
    moved_from = std::exchange(other.moved_from, true);
  }
  return *this;
}

ListObjectsContext::WalkSlot::~WalkSlot() = default;

namespace {

// The walk logs under the name of the listing that takes its pages.
constexpr const char* kFunction = "ListObjects";

Status Refused(const std::string& request, const std::string& why) {
  NIMB_LOG_AS(LogTopic::s3, kLogWarn, kFunction, "Failed to list objects req={} err={}", request,
              why);
  return Status::S3Failed;
}

Status NoWalkHash(const std::string& request, const KeyedHash& hash) {
  return Refused(request, "no keyed hash for the walk: " + hash.error());
}

// Truncated pages in a row that may list no key for the first time and
// still go on from the next marker they give: a store may end a page early
// on keys it skips.
constexpr uint32_t kEmptyPagesInARow = 3;

// One in this many of the keys a walk lists past its first kKeptKeys is
// kept: those whose hash has its low bits clear.
constexpr uint64_t kSampleMask = 63;

// The first pair of the page's keys that is not in ascending byte order;
// end when there is none.
std::vector<s3::ListedObject>::const_iterator OutOfOrder(const s3::ListObjectsResult& r) {
  return std::adjacent_find(
      r.contents.begin(), r.contents.end(),
      [](const s3::ListedObject& a, const s3::ListedObject& b) { return a.key >= b.key; });
}

}  // namespace

// The keyed hashes a page of a walk is told by, taken before any of them is
// used: a hash that fails on one fails the page.
struct ListingWalk::PageHashes {
  uint64_t asked = 0;           // the marker the page was asked from
  uint64_t next = 0;            // the marker it gives to go on from
  uint64_t keys = 0;            // its keys in the store's order, with repeats
  std::vector<uint64_t> fresh;  // each key it lists, in turn
};

ListingWalk::ListingWalk(KeyedHash hash) : hash_(std::move(hash)) {}

ListingWalk* ListingWalk::ForPage(ListObjectsContext& ctx, const std::string& request) {
  ListObjectsContext::WalkSlot& slot = ctx.walk_;
  if (slot.moved_from) {
    Refused(request, "the context was moved from: its walk went with it");
    return nullptr;
  }
  // Drawn at the walk's first page; one that failed fails every page of the
  // walk, since the hashes the walk kept are of no other key. The walk
  // after it draws again.
  if (!slot.walk) slot.walk.reset(new ListingWalk(KeyedHash::Random()));
  if (!slot.walk->hash_.ok()) {
    NoWalkHash(request, slot.walk->hash_);
    return nullptr;
  }
  return slot.walk.get();
}

void ListingWalk::SetHashForTest(ListObjectsContext& ctx, KeyedHash hash) {
  std::unique_ptr<ListingWalk>& walk = ctx.walk_.walk;
  if (walk) {
    walk->hash_ = std::move(hash);
  } else {
    walk.reset(new ListingWalk(std::move(hash)));
  }
}

const KeyedHash* ListingWalk::HashForTest(const ListObjectsContext& ctx) {
  return ctx.walk_.walk ? &ctx.walk_.walk->hash_ : nullptr;
}

void ListingWalk::ForgetLastPageForTest(ListObjectsContext& ctx) {
  if (ctx.walk_.walk) ctx.walk_.walk->listed_ahead_.clear();
}

bool ListingWalk::KeptKey(uint64_t hash) const {
  return listed_keys_ < kKeptKeys || (hash & kSampleMask) == 0;
}

// Each key is hashed once: the hash of the page's keys is the keyed hash
// of their hashes laid end to end, so that pages of other keys, or of the
// same keys in another order or number, collide only where the keys' own
// keyed hashes do, under a key outsiders do not know. Only pages that list
// a key for the first time are kept, so the keys of a page that lists only
// keys the walk had are not hashed.
ListingWalk::PageHashes ListingWalk::HashPage(const std::string& asked, const std::string& next,
                                              const s3::ListObjectsResult& r,
                                              const std::vector<size_t>& fresh) {
  PageHashes h;
  h.asked = hash_.Of(asked);
  if (fresh.empty()) {
    h.next = hash_.Of(next);
    return h;
  }
  std::vector<uint64_t> keys;
  keys.reserve(r.contents.size());
  for (const s3::ListedObject& o : r.contents) keys.push_back(hash_.Of(o.key));
  h.keys = hash_.Of(
      std::string_view(reinterpret_cast<const char*>(keys.data()), keys.size() * sizeof(uint64_t)));
  // A page without a next marker goes on from its last key, hashed above.
  h.next = next == r.contents.back().key ? keys.back() : hash_.Of(next);
  h.fresh.reserve(fresh.size());
  for (const size_t i : fresh) h.fresh.push_back(keys[i]);
  return h;
}

// A marker the walk was asked from before lists a page it has had, and so
// does every one after it: the walk would go round for ever. So does a
// store that starts its listing over with markers it has not given before
// (a cursor that expired, a token another node does not know): it lists
// keys of the walk again beyond the page before, which a sound store never
// does, however it cuts its pages; the keys the walk keeps tell it. Past
// the walk's first kKeptKeys keys only a sample is kept: a round of n keys
// there, cut otherwise each time, goes on while none of them is in the
// sample (a chance of (63/64)^n: 0.6 for 30 keys, 1.5e-7 for 1000); a new
// walk draws a new key and so another sample. A store that cuts its pages
// as before sends the keys of a page before again, in the same order, which
// tells it when none of its keys is kept. A page that lists nothing new
// goes on a few times in a row.
std::string ListingWalk::StandsStill(const std::string& asked, const std::string& next,
                                     const std::list<ObjectMeta>& objects,
                                     const PageHashes& h) const {
  if (next.empty()) return "truncated page without a next marker or a key to go on from";
  if (next == asked || asked_.Contains(h.next)) {
    return fmt::format("truncated page that goes on from the marker \"{}\" the walk was asked from",
                       next);
  }
  if (!objects.empty()) {
    auto key = objects.begin();
    for (const uint64_t fresh : h.fresh) {
      if (listed_.Contains(fresh)) {
        return fmt::format(
            "truncated page that lists the key \"{}\" of a page before the one before it again: "
            "the store started its listing over",
            key->key);
      }
      ++key;
    }
    if (!pages_.Contains(h.keys)) return {};
    return "truncated page that lists the keys of an earlier page again: the store started its "
           "listing over";
  }
  if (empty_pages_ < kEmptyPagesInARow) return {};
  return fmt::format("{} truncated pages in a row without a new key", empty_pages_ + 1);
}

Status ListingWalk::Take(ListObjectsContext& ctx, const s3::ListObjectsResult& r,
                         const std::string& request) {
  // A version-1 listing without a delimiter sends no next marker: the next
  // page starts after the last key of this one.
  std::string marker = r.next_marker;
  if (marker.empty() && r.is_truncated && !r.contents.empty()) marker = r.contents.back().key;
  // The key the page goes on after: the asked marker where that is a key
  // (the caller's, or one taken from a page's last key), else, after the
  // store's token, the one kept in `last_key_`. A store in byte order lists
  // only keys past it; the key itself was listed before, or is the caller's.
  const bool after_token = !token_marker_.empty() && ctx.marker == token_marker_;
  const std::string floor = after_token ? last_key_ : ctx.marker;
  // Pages may overlap, and a store need not list keys in byte order (one
  // that compares them as UTF-16 does not): only what the walk knows it
  // listed is left out, the keys of the page before, the floor and repeats
  // on this page. A key at or below the floor that was not listed is
  // listed, and tells that the store's order is not the keys'. A store that
  // goes back further than one page may so list a key twice, never lose it.
  std::set<std::string> on_page;
  std::list<ObjectMeta> objects;
  std::vector<size_t> fresh;           // where in the page each of `objects` is
  const std::string* below = nullptr;  // the first new key at or below the floor
  for (size_t i = 0; i < r.contents.size(); ++i) {
    const s3::ListedObject& o = r.contents[i];
    if (!on_page.insert(o.key).second) continue;
    if (o.key == floor || listed_ahead_.count(o.key) != 0) continue;
    if (below == nullptr && o.key < floor) below = &o.key;
    ObjectMeta meta;
    meta.key = o.key;
    meta.size = o.size;
    meta.last_modified_ms = o.last_modified_ms;
    meta.etag = o.etag;
    StringTk::Strip(meta.etag);
    objects.push_back(std::move(meta));
    fresh.push_back(i);
  }
  const PageHashes hashes = HashPage(ctx.marker, marker, r, fresh);
  if (!hash_.ok()) return NoWalkHash(request, hash_);
  if (r.is_truncated) {
    if (const std::string why = StandsStill(ctx.marker, marker, objects, hashes); !why.empty()) {
      return Refused(request, why);
    }
  }
  if (!out_of_order_) {
    const auto it = OutOfOrder(r);
    if (it != r.contents.end() || below != nullptr) {
      out_of_order_ = true;
      const bool on_this_page = it != r.contents.end();
      NIMB_LOG_AS(LogTopic::s3, kLogWarn, kFunction,
                  "Store lists keys out of order req={} key={} after={}", request,
                  on_this_page ? std::next(it)->key : *below, on_this_page ? it->key : floor);
    }
  }
  asked_.Insert(hashes.asked);
  for (const uint64_t h : hashes.fresh) {
    if (KeptKey(h)) listed_.Insert(h);
    ++listed_keys_;
  }
  if (!objects.empty()) {
    pages_.Insert(hashes.keys);
    listed_ahead_ = std::move(on_page);
    last_key_ = r.contents.back().key;
    empty_pages_ = 0;
  } else if (r.is_truncated) {
    // The next marker is taken as a token: the floor stays where it was.
    ++empty_pages_;
    last_key_ = floor;
  }
  ctx.objects = std::move(objects);
  // A next marker that is not the page's last key is the store's own token.
  const bool token =
      !r.next_marker.empty() && (r.contents.empty() || r.next_marker != r.contents.back().key);
  token_marker_ = token ? marker : std::string();
  ctx.marker = std::move(marker);
  ctx.truncated = r.is_truncated;
  NIMB_LOG_AS(LogTopic::s3, kLogDbg, kFunction, "Listed objects nr={} marker={} truncated={}",
              ctx.objects.size(), ctx.marker, ctx.truncated);
  return Status::Ok;
}

}  // namespace tiering
