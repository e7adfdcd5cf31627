/*
 * Runs a table of inputs through normalisation and both part queries, then checks that repeated
 * dirname() calls end at the empty path.
 */
#include "foundation/path.h"

#include <gtest/gtest.h>

namespace {

TEST(Path, NormalisesAndAnswersParts) {
  struct Case {
    char const* in;
    char const* text;
    char const* back;
    char const* dir;
  } const cases[] = {
      {"a/b/", "a/b", "b", "a"},
      {"a//b/", "a/b", "b", "a"},
      {"//a", "/a", "a", ""},
      {"/a/b", "/a/b", "b", "/a"},
      {"/a///b//c///", "/a/b/c", "c", "/a/b"},
      {"/", "", "", ""},
      {"///", "", "", ""},
      {"", "", "", ""},
      {"name", "name", "name", ""},
      {"./../x", "./../x", "x", "./.."},
  };
  for (auto const& c : cases) {
    Path p(c.in);
    EXPECT_EQ(p.str(), c.text) << c.in;
    EXPECT_EQ(p.back(), c.back) << c.in;
    EXPECT_EQ(p.dirname().str(), c.dir) << c.in;
  }
}

// Each dirname() builds a fresh Path, so its separators must be right again for the next call:
// "/x/y/z" gives "/x/y", then "/x".
TEST(Path, DirnameChainsDownToEmpty) {
  Path p("a/b/");
  Path d = p.dirname();
  EXPECT_EQ(d.str(), "a");
  EXPECT_EQ(d.back(), "a");
  EXPECT_EQ(d.dirname().str(), "");
  EXPECT_EQ(Path("/x/y/z").dirname().dirname().str(), "/x");
}

}  // namespace
