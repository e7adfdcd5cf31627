#include "tiering/hash_set.h"

#include <algorithm>
#include <cstddef>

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

}  // namespace tiering
