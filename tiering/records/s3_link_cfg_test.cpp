/*
 * Checks that a link configuration copied by construction and by assignment keeps its values but
 * not the execute-now mark, which stays set in the source.
 */
#include "tiering/records/s3_link_cfg.h"

#include <gtest/gtest.h>

#include <list>

namespace {

TEST(S3LinkCfgTest, CopiesCarryEveryValueButTheExecuteNowMark) {
  S3LinkCfg src(12);
  src.exec_now = true;
  src.value_1 = 1;
  src.text = "t";
  src.value_2 = 2;
  src.num_1 = 3;
  src.num_2 = 4;
  src.num_3 = 5;
  src.flag = 6;

  S3LinkCfg assigned;
  // Set beforehand, so that the false found below shows that assignment clears it.
  assigned.exec_now = true;
  assigned = src;
  std::list<S3LinkCfg> copies{src};
  for (S3LinkCfg const* c : {&assigned, &copies.front()}) {
    EXPECT_FALSE(c->exec_now);
    EXPECT_EQ(c->value_1, 1u);
    EXPECT_EQ(c->text, "t");
    EXPECT_EQ(c->value_2, 2u);
    EXPECT_EQ(c->link_id, 12u);
    EXPECT_EQ(c->num_1, 3u);
    EXPECT_EQ(c->num_2, 4u);
    EXPECT_EQ(c->num_3, 5u);
    EXPECT_EQ(c->flag, 6);
  }
  EXPECT_TRUE(src.exec_now);
}

}  // namespace
