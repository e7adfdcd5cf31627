// tiering::HashSet: a set of 64-bit hashes, uniformly spread, at about a
// word a member, for what a long walk keeps of the keys and markers it had
// (listing_walk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiering {

// One vector of sorted runs, longest first, and after them its last
// members, kept in the order they came until there are `kTail` of them,
// which then sort into a run of their own. A run as long as the one before
// it merges into it, as the digits of a binary counter carry, so that a
// member is moved about log2(n) times over n inserts. Beside them a bit for
// each value of a member's top bits, at least `kMarksPerMember` bits a
// member, tells most hashes that are not members without a search of the
// runs. A member inserted twice is kept twice.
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

}  // namespace tiering
