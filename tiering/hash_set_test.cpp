// The walk's hash set: membership over runs that merge as they grow.
#include "tiering/hash_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tiering {
namespace {

// The walk's hash set finds each member, in its sorted run or in the tail
// not yet merged, and nothing else, over many merges.
TEST(HashSetTest, FindsEveryMemberAndNoOther) {
  HashSet set;
  std::mt19937_64 draw(7);
  std::vector<uint64_t> members = {0, UINT64_MAX - 1};
  for (int i = 0; i < 1000; ++i) members.push_back(draw());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_FALSE(set.Contains(members[i])) << i;
    set.Insert(members[i]);
    for (size_t j = 0; j <= i; ++j) ASSERT_TRUE(set.Contains(members[j])) << i << " " << j;
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(set.Contains(draw()));
  for (uint64_t m : members) EXPECT_FALSE(set.Contains(m + 1) || set.Contains(m - 1)) << m;
}

}  // namespace
}  // namespace tiering
