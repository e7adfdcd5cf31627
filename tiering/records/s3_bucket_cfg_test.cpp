/*
 * Checks the bucket configuration as text, as a map key, as a value and in its wire form. Apart
 * from the check of the defaults, the cases start from one filled record, and those on equality
 * and copying change a copy and look at it beside the original. The wire check encodes the record,
 * decodes it into a fresh one and relies on equality for the result, adding the two members that
 * equality leaves out.
 */
#include "tiering/records/s3_bucket_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Every member gets a value other than its default, so one that the wire form lost would show as a
// difference in a freshly decoded record.
S3BucketCfg Filled() {
  S3BucketCfg c;
  c.id = 9;
  c.host = "a:9000,b";
  c.bucket = "cold";
  c.protocol = 0;
  c.uri = 1;
  c.access = "AKIDVALUE";
  c.secret = "SECRETVALUE";
  c.token = "TOKENVALUE";
  c.region = "eu-west-1";
  c.type = 2;
  c.is_valid = true;
  c.buffer_size = 1;
  c.single_size = 2;
  c.file_executor_nr = 3;
  c.part_put_executor_nr = 4;
  c.part_get_executor_nr = 5;
  c.sfile_size = 6;
  c.sfile_buffer_size = 7;
  c.sfile_put_executor_nr = 8;
  c.sfile_get_executor_nr = 9;
  c.client_max_connections = 10;
  c.ver = 11;
  c.state = 1;
  return c;
}

TEST(S3BucketCfgTest, DefaultRecordAndItsText) {
  S3BucketCfg c;
  EXPECT_EQ(c.id, 0u);
  EXPECT_EQ(c.protocol, 255);
  EXPECT_EQ(c.uri, 255);
  EXPECT_EQ(c.type, 255);
  EXPECT_EQ(c.state, 3);
  EXPECT_FALSE(c.is_valid);
  // The one-byte members print as numbers, not characters, and the dot after the id stays when the
  // bucket name is empty.
  EXPECT_EQ(c.ToStr(),
            "(host= bucket=0. protocol=255 uri=255 access= secret= token= region= type=255 "
            "state=3 ver=0)");
}

TEST(S3BucketCfgTest, CredentialsAreMaskedAndNeverPrinted) {
  const S3BucketCfg c = Filled();
  const std::string text = c.ToStr();
  EXPECT_EQ(text,
            "(host=a:9000,b bucket=9.cold protocol=0 uri=1 access=*** secret=*** token=*** "
            "region=eu-west-1 type=2 state=1 ver=11)");
  // The search is for the first letters alone, so a partly printed value would fail too; it minds
  // case, so the labels secret= and token= do not match.
  for (const char* value : {"AKID", "SECRET", "TOKEN"})
    EXPECT_EQ(text.find(value), std::string::npos) << value;

  // Each credential masks on its own: one set, the others empty.
  S3BucketCfg only_secret;
  only_secret.secret = "s";
  // The neighbouring labels are part of the searched text, which shows that the empty credentials
  // print nothing at all.
  EXPECT_NE(only_secret.ToStr().find("access= secret=*** token= region="), std::string::npos);
}

TEST(S3BucketCfgTest, EqualityLeavesOutTypeAndStateAndHashFollowsIt) {
  const S3BucketCfg base = Filled();
  const std::hash<S3BucketCfg> hash;

  S3BucketCfg other = base;
  other.state = 4;
  other.type = 0;
  EXPECT_TRUE(other == base);
  // Equal records must hash alike, or an unordered map could miss an entry it holds.
  EXPECT_EQ(hash(other), hash(base));

  // Every other member takes part, one at a time.
  const std::vector<std::pair<const char*, void (*)(S3BucketCfg&)>> changes = {
      {"id", [](S3BucketCfg& c) { c.id++; }},
      {"host", [](S3BucketCfg& c) { c.host += "x"; }},
      {"bucket", [](S3BucketCfg& c) { c.bucket += "x"; }},
      {"protocol", [](S3BucketCfg& c) { c.protocol = 1; }},
      {"uri", [](S3BucketCfg& c) { c.uri = 0; }},
      {"access", [](S3BucketCfg& c) { c.access += "x"; }},
      {"secret", [](S3BucketCfg& c) { c.secret += "x"; }},
      {"token", [](S3BucketCfg& c) { c.token += "x"; }},
      {"region", [](S3BucketCfg& c) { c.region += "x"; }},
      {"is_valid", [](S3BucketCfg& c) { c.is_valid = false; }},
      {"buffer_size", [](S3BucketCfg& c) { c.buffer_size++; }},
      {"single_size", [](S3BucketCfg& c) { c.single_size++; }},
      {"file_executor_nr", [](S3BucketCfg& c) { c.file_executor_nr++; }},
      {"part_put_executor_nr", [](S3BucketCfg& c) { c.part_put_executor_nr++; }},
      {"part_get_executor_nr", [](S3BucketCfg& c) { c.part_get_executor_nr++; }},
      {"sfile_size", [](S3BucketCfg& c) { c.sfile_size++; }},
      {"sfile_buffer_size", [](S3BucketCfg& c) { c.sfile_buffer_size++; }},
      {"sfile_put_executor_nr", [](S3BucketCfg& c) { c.sfile_put_executor_nr++; }},
      {"sfile_get_executor_nr", [](S3BucketCfg& c) { c.sfile_get_executor_nr++; }},
      {"client_max_connections", [](S3BucketCfg& c) { c.client_max_connections++; }},
      {"ver", [](S3BucketCfg& c) { c.ver++; }},
  };
  for (auto const& [name, change] : changes) {
    // A fresh copy each time keeps an earlier change from hiding a member that the comparison
    // ignores.
    S3BucketCfg c = base;
    change(c);
    EXPECT_FALSE(c == base) << name;
    EXPECT_FALSE(base == c) << name;
  }

  // The hash is the one the client pool relies on: access ^ secret ^ the id
  // and the version, so that the versions of one bucket spread over the
  // map's buckets.
  EXPECT_EQ(hash(base), std::hash<std::string>()(base.access) ^
                            std::hash<std::string>()(base.secret) ^ (size_t{9} << 32 | 11));
  // Access, secret and id stay fixed and the version fills the low 32 bits; exclusive or with a
  // constant never merges two values, so versions 0 to 99 must give 100 hashes.
  std::unordered_set<size_t> version_hashes;
  for (uint32_t ver = 0; ver < 100; ++ver) {
    S3BucketCfg c = base;
    c.ver = ver;
    version_hashes.insert(hash(c));
  }
  EXPECT_EQ(version_hashes.size(), 100u);

  // As a map key: a state change finds the entry, a new secret does not.
  std::unordered_map<S3BucketCfg, int> clients{{base, 1}};
  S3BucketCfg reported = base;
  reported.state = 2;
  EXPECT_EQ(clients.count(reported), 1u);
  S3BucketCfg rotated = base;
  rotated.secret = "new";
  EXPECT_EQ(clients.count(rotated), 0u);
}

TEST(S3BucketCfgTest, CopiesAreIndependent) {
  S3BucketCfg a = Filled();
  S3BucketCfg b = a;
  b.host = "elsewhere";
  b.secret.clear();
  EXPECT_EQ(a.host, "a:9000,b");
  EXPECT_EQ(a.secret, "SECRETVALUE");
}

TEST(S3BucketCfgTest, WireFormCarriesEveryMemberAndAnEmptyRecordHasTheMinimumLength) {
  auto encode = [](S3BucketCfg const& r) {
    // The first pass has no buffer and only counts the bytes, so that the second gets one of
    // exactly the right size.
    Encoder measure(nullptr, 0);
    S3BucketCfg::Fields(r, measure);
    std::vector<char> bytes(measure.position());
    Encoder e(bytes.data(), bytes.size());
    S3BucketCfg::Fields(r, e);
    return bytes;
  };
  // Six empty texts of 5 bytes each and 69 bytes of fixed-size members make 99.
  EXPECT_EQ(encode(S3BucketCfg()).size(), S3BucketCfg::kMinWireLen);

  const S3BucketCfg sent = Filled();
  const std::vector<char> bytes = encode(sent);
  S3BucketCfg got;
  Decoder d(bytes.data(), bytes.size());
  S3BucketCfg::Fields(got, d);
  ASSERT_TRUE(d.Good());
  EXPECT_EQ(d.Remaining(), 0u);
  EXPECT_TRUE(got == sent);
  // Equality ignores these two, so they are checked by themselves.
  EXPECT_EQ(got.type, 2);
  EXPECT_EQ(got.state, 1);
}

}  // namespace
