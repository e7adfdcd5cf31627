// The listing stages of an import run against a store whose listing does
// not go on: the same truncated page again and again, with a next marker
// that stands still or goes back. The walk must end as a failed listing
// does, after the first page, and the run with it.
#include "s3link/importing_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/importing_test_util.h"
#include "testing/s3/s3_stub.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkState;

// An import of link 3 from bucket "bkt" of the fault stub, which holds the
// objects k0 to k4.
class ImportListingTest : public ::testing::Test, protected import_test::StubImportCluster {
 protected:
  static constexpr int kObjects = 5;

  ImportListingTest() : StubImportCluster(2, s3link::PreloadMode::Meta) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartStub(&error)) << error;
    for (int i = 0; i < kObjects; ++i) stub_->PutObject("bkt", Key(i), "data");
    link_.import_filter_time = 5000;
    records_.Put(link_);
  }

  static std::string Key(int i) { return "k" + std::to_string(i); }

  // Every listing is answered with the page of all the objects, truncated,
  // with `next_marker` as its next marker.
  void RepeatPage(std::string const& next_marker) {
    std::string page = "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>" +
                       next_marker + "</NextMarker>";
    for (int i = 0; i < kObjects; ++i) {
      page += "<Contents><Key>" + Key(i) +
              "</Key><LastModified>2030-01-01T00:00:00.000Z</LastModified><Size>4</Size>"
              "<ETag>\"e\"</ETag></Contents>";
    }
    page += "</ListBucketResult>";
    stub_->AddFault(S3Stub::Fault::Body200(page).On("GET", "", "max-keys").Times(-1));
  }

  size_t Listings() const {
    size_t n = 0;
    for (auto const& r : stub_->Requests()) {
      n += r.method == "GET" && r.query.find("max-keys") != std::string::npos;
    }
    return n;
  }
  bool Logged(std::string const& text) const {
    return env_.log.Contents().find(text) != std::string::npos;
  }
  BucketLink Kept() const { return records_.links().at(3); }
};

TEST_F(ImportListingTest, APageThatDoesNotGoOnEndsTheRunFailedAfterTheFirstPage) {
  // The next marker of the first page is taken (it is after the empty
  // marker it was asked from); the second page, asked from it, names it
  // again.
  RepeatPage(Key(kObjects - 1));
  NimbErr result = NimbErr::OK;
  chunk_test::RunWithin(
      *ops_, [&] { result = ops_->ImportLink(link_, false); }, std::chrono::seconds(15));
  ASSERT_FALSE(HasFailure()) << "the listing did not end; listings sent: " << Listings();
  EXPECT_EQ(result, NimbErr::DontExist);
  // One good page and one refused page for each of the two walks.
  EXPECT_EQ(Listings(), 4u);
  EXPECT_TRUE(Logged("Failed to list objects req="));
  EXPECT_TRUE(Logged("Failed to list objects bcfg="));
  EXPECT_TRUE(Logged("Failed to count objects bcfg="));
  EXPECT_EQ(Kept().state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(Kept().history.state.code, BucketLinkState::ImportFailed);
  EXPECT_EQ(link_.history.total, static_cast<uint64_t>(kObjects));
  EXPECT_EQ(link_.import_total, static_cast<uint64_t>(kObjects));
  EXPECT_EQ(link_.import_filter_time, 5000u);
  EXPECT_EQ(ns_.CreatedFiles().size(), static_cast<size_t>(kObjects));
}

}  // namespace
