/*
 * Runs the serde functions over tables of texts and compares whole maps or strings, so that a
 * stray extra entry fails as well as a missing one. Several tests start from a map that already
 * holds an entry, which catches a reader that clears it. TempFile puts a text on disk for
 * FromFile, while FromBuf gets the same bytes from memory.
 */
#include "foundation/serde.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using Map = std::map<std::string, std::string>;

// A file under a private temporary directory, removed with the directory.
class TempFile {
 public:
  // mkdtemp writes into its template, hence the array. Only the directory is created: the file
  // does not exist until Write, which the missing-file test relies on.
  TempFile() {
    char tmpl[] = "/tmp/serde_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/kv.conf";
  }
  // The file goes first, because rmdir removes only an empty directory; if nothing was written,
  // remove just returns an error.
  ~TempFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(std::string const& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  char const* path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

// Vertical tab, form feed, NUL and the byte 0xA0 are not in the whitespace set and must stay. The
// text with the NUL is given a length, since a plain literal would end there.
TEST(Serde, TrimTable) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"  a b \r\n\t", "a b"},
      {" \t\r\n", ""},
      {"", ""},
      {"x", "x"},
      {"\va\f", "\va\f"},
      {std::string("\0 a", 3), std::string("\0 a", 3)},
      {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (auto const& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(serde::Trim(s), c.out);
    EXPECT_EQ(s, c.out);
  }
}

// "#k=v" is stored under "#k": comments are skipped by the file and buffer readers, not by
// FromStr.
TEST(Serde, FromStrTable) {
  struct Case {
    std::string text;
    bool untrimmed;
    std::string key, value;
  } const cases[] = {
      {"a=b=c", false, "a", "b=c"},
      {"=x", false, "", "x"},
      {"key=", false, "key", ""},
      {"key", false, "key", ""},
      {"", false, "", ""},
      {"", true, "", ""},
      {"  key  =  some value \r", false, "key", "some value"},
      {"  key  =  some value \r", true, "  key  ", "  some value \r"},
      {"--log_level=5", true, "--log_level", "5"},
      {" a = b ", true, " a ", " b "},
      {"key=value # note", false, "key", "value # note"},
      {"#k=v", false, "#k", "v"},
  };
  for (auto const& c : cases) {
    Map m{{"other", "kept"}};
    serde::FromStr(c.text, m, c.untrimmed);
    EXPECT_EQ(m, (Map{{"other", "kept"}, {c.key, c.value}})) << "'" << c.text << "'";
  }
  Map m;
  serde::FromStr("k=1", m, false);
  serde::FromStr("k = 2", m, false);
  EXPECT_EQ(m, (Map{{"k", "2"}}));
}

// Texts read both as a file and as a buffer; the two readers differ only in
// when they test for comments and empty lines.
TEST(Serde, FileAndBufferTable) {
  // The maps expected from each reader. In "crlf empty line" FromFile trims the "\r" away and
  // skips the line, while FromBuf sees a line of one character and stores an empty key with an
  // empty value.
  struct Case {
    char const* name;
    std::string text;
    Map file, buf;
  } const cases[] = {
      {"plain", "a=1\nb = 2\n", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"no final line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"crlf entries", "a=1\r\nb=x y\r\n", {{"a", "1"}, {"b", "x y"}}, {{"a", "1"}, {"b", "x y"}}},
      {"crlf empty line",
       "a=1\r\n\r\nb=2\r\n",
       {{"a", "1"}, {"b", "2"}},
       {{"a", "1"}, {"b", "2"}, {"", ""}}},
      {"later line wins", "k=1\nk=2\n", {{"k", "2"}}, {{"k", "2"}}},
      {"a=b=c", "a=b=c\n", {{"a", "b=c"}}, {{"a", "b=c"}}},
      {"comments", "# c\nk=v\n#x=y\n", {{"k", "v"}}, {{"k", "v"}}},
      {"indented comment and blanks",
       "   # note\n   \nk=v\n",
       {{"k", "v"}},
       {{"# note", ""}, {"", ""}, {"k", "v"}}},
      {"empty lines", "\n\nk=v\n\n", {{"k", "v"}}, {{"k", "v"}}},
      {"no trailing comments",
       "k=value # note\n",
       {{"k", "value # note"}},
       {{"k", "value # note"}}},
      {"bare key", "flag\n", {{"flag", ""}}, {{"flag", ""}}},
      {"nul kept",
       std::string("k=a\0b\n", 6),
       {{"k", std::string("a\0b", 3)}},
       {{"k", std::string("a\0b", 3)}}},
      {"empty", "", {}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    f.Write(c.text);
    Map file{{"pre", "x"}};
    EXPECT_TRUE(serde::FromFile(f.path(), file));
    Map want_file = c.file;
    want_file.emplace("pre", "x");
    EXPECT_EQ(file, want_file);

    Map buf{{"pre", "x"}};
    serde::FromBuf(c.text.data(), static_cast<int>(c.text.size()), buf);
    Map want_buf = c.buf;
    want_buf.emplace("pre", "x");
    EXPECT_EQ(buf, want_buf);
  }
}

TEST(Serde, BufferTakesExactlyItsLength) {
  std::string text = "a=1\nb=2\n";
  Map m;
  // The fifth byte is the "b", so "=2" is never seen and b gets an empty value.
  serde::FromBuf(text.data(), 5, m);  // "a=1\nb"
  EXPECT_EQ(m, (Map{{"a", "1"}, {"b", ""}}));
  Map empty;
  serde::FromBuf(nullptr, 0, empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_THROW(serde::FromBuf(nullptr, 3, empty), std::logic_error);
  EXPECT_THROW(serde::FromBuf(text.data(), -1, empty), std::length_error);
  EXPECT_TRUE(empty.empty());
}

TEST(Serde, MissingFileLeavesMapUnchanged) {
  TempFile f;
  Map m{{"k", "v"}};
  EXPECT_FALSE(serde::FromFile(f.path(), m));
  EXPECT_EQ(m, (Map{{"k", "v"}}));
}

// Not every map survives the round trip. The keys "" and "#x" are written without their values and
// skipped on reading, the value "x\ny=z" comes back as two entries, and the key "e=q" is split at
// its "=". "\xc3k" follows "zk" because std::string compares characters as unsigned.
TEST(Serde, ToStrTable) {
  struct Case {
    Map map;
    std::string text;
    Map read_back;
  } const cases[] = {
      {{}, "", {}},
      {{{"k", ""}}, "k=\n", {{"k", ""}}},
      {{{"#x", "1"}, {"", "2"}, {"k", "v"}}, "\n#x\nk=v\n", {{"k", "v"}}},
      {{{"b", "2"}, {"a", "1"}, {"ab", "3"}},
       "a=1\nab=3\nb=2\n",
       {{"a", "1"}, {"ab", "3"}, {"b", "2"}}},
      {{{"k", "x\ny=z"}}, "k=x\ny=z\n", {{"k", "x"}, {"y", "z"}}},
      {{{"\xc3k", "v"}, {"zk", "w"}}, "zk=w\n\xc3k=v\n", {{"\xc3k", "v"}, {"zk", "w"}}},
      {{{"k", " v "}, {"e=q", "1"}}, "e=q=1\nk= v \n", {{"e", "q=1"}, {"k", "v"}}},
  };
  // Copied, because ToStr takes a non-const map and the table is const.
  for (auto c : cases) {
    std::string text = serde::ToStr(c.map);
    EXPECT_EQ(text, c.text);
    Map back;
    serde::FromBuf(text.data(), static_cast<int>(text.size()), back);
    EXPECT_EQ(back, c.read_back);
    TempFile f;
    f.Write(text);
    Map from_file;
    EXPECT_TRUE(serde::FromFile(f.path(), from_file));
    EXPECT_EQ(from_file, c.read_back);
  }
}

}  // namespace
