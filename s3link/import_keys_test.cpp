// An import of a bucket whose keys XML 1.0 cannot carry as they are, or
// that a URL encoding could confuse (CR, CRLF, LF, TAB, a control
// character, '%', '+', a space, non-ASCII text, in file and directory
// names): every object becomes one file under its own key, whether the
// store URL-encodes the listing as asked or ignores the option and sends
// the keys raw. Against the fault stub of our own, in both of its ways.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "s3link/bucket_link_ops.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/importing_test_util.h"
#include "s3link/storage_cluster_test_util.h"
#include "testing/s3/s3_stub.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace {

using s3link::BucketLinkState;
using s3link::PreloadMode;

// The keys listings may confuse, non-ASCII text, and such texts in
// directory names.
const std::vector<std::string>& OddKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = aws_io_test::OddKeys();
    k.insert(k.end(),
             {"utf8-\xc3\xa9", "d\r\n+ %\xe2\x82\xac/in\tdir", "d\r\n+ %\xe2\x82\xac/x+y z"});
    return k;
  }();
  return keys;
}

// An import run of link 3 on /data/in from bucket "bkt" of a stub that
// honours the listing's encoding option or not (the test's parameter).
class ImportKeysTest : public ::testing::TestWithParam<bool>,
                       protected import_test::StubImportCluster {
 protected:
  ImportKeysTest() : StubImportCluster(4, PreloadMode::Meta) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartStub(&error)) << error;
    stub_->SetListingEncoding(GetParam());
  }
};

TEST_P(ImportKeysTest, EveryObjectBecomesAFileUnderItsOwnKey) {
  for (const std::string& key : OddKeys()) stub_->PutObject("bkt", key, "data of " + key);
  ASSERT_EQ(ops_->ImportLink(link_, false), NimbErr::OK) << env_.log.Contents();

  std::set<std::string> want;
  for (const std::string& key : OddKeys()) want.insert("data/in/" + key);
  const std::vector<std::string> created = ns_.CreatedFiles();
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()), want)
      << testing::PrintToString(created);
  EXPECT_EQ(created.size(), want.size());
  const auto files = ns_.Files();
  for (const std::string& key : OddKeys()) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto it = files.find("data/in/" + key);
    ASSERT_NE(it, files.end());
    EXPECT_EQ(it->second.key, key);
    EXPECT_EQ(it->second.size, static_cast<int64_t>(("data of " + key).size()));
  }
  EXPECT_TRUE(ns_.HasDir("data/in/d\r\n+ %\xe2\x82\xac"));
  EXPECT_EQ(link_.history.succeeded, OddKeys().size());
  EXPECT_EQ(link_.history.failed, 0u);
  EXPECT_EQ(link_.history.skipped, 0u);
  EXPECT_EQ(records_.links().at(3).state.code, BucketLinkState::Imported);
}

INSTANTIATE_TEST_SUITE_P(Listings, ImportKeysTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Encoded" : "Raw");
});

}  // namespace
