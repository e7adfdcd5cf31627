// The administrator's operations on a link: the file listing of the link's
// directory over the metadata fake, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgs/list_dir_from_offset_msg.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/link_ops_test_util.h"

namespace {

using link_test::LinkCluster;
using s3link::BucketLink;
using s3link::BucketLinkAdminOp;
using s3link::BucketLinkOp;

// The record that the tests here start from. Its dir is the path that Files() makes the root
// lookup answer for, so the two must change together.
BucketLink AdminLinkRecord() {
  BucketLink link;
  link.id = 1;
  link.dir = "/l";
  return link;
}

// The directory /l, entry e1 of metadata node 3, holding `n` files.
std::vector<MdsFake::DirEntry> Files(LinkCluster& c, int n) {
  c.mds_fake.AnswerLocate(link_test::kRootAddr, {link_test::At(1, 3, EntryInfo::kTypeDirectory)});
  std::vector<MdsFake::DirEntry> files;
  for (int i = 0; i < n; ++i) {
    // The two numbers come back in the op's first_values and second_values and tell which file
    // they belong to: f24 carries 124 and 224.
    files.push_back({"f" + std::to_string(i), EntryInfo::kTypeRegularFile, uint64_t(100 + i),
                     uint64_t(200 + i)});
  }
  return files;
}

BucketLinkAdminOp ListFiles(uint32_t max_files, int32_t cold) {
  BucketLinkAdminOp op;
  op.op = BucketLinkOp::Admin;
  op.sub = BucketLinkOp::ListFiles;
  op.hot_size = 4096;
  op.cold = cold;
  op.max_files = max_files;
  // The leftover entry shows what a call does to the list: a listing that succeeds replaces it,
  // while a refused op must leave it as it was.
  op.files = {"stale"};
  return op;
}

TEST(AdminLinkTest, ListFilesStopsAtTheMaximum) {
  LinkCluster c;
  const auto files = Files(c, 25);
  c.mds_fake.AnswerListing(link_test::kMdsAddr, files, link_test::kListPageSize);
  BucketLink link = AdminLinkRecord();
  BucketLinkAdminOp op = ListFiles(10, 30);
  ASSERT_EQ(c.ops->AdminLink(link, op), NimbErr::OK);
  ASSERT_EQ(op.files.size(), 10u);
  for (size_t i = 0; i < op.files.size(); ++i) EXPECT_EQ(op.files[i], "/l/f" + std::to_string(i));
  // Three pages of four filled the queue past the maximum; the walk gave up
  // at the fourth page.
  auto lists = c.mds_fake.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].msg->hot_size, 4096);
  EXPECT_EQ(lists[0].msg->cold, 30);
  // Values arrive for four pages of four files although only ten paths do: max_files bounds the
  // paths handed back, not the values.
  EXPECT_EQ(op.first_values.size(), 16u);
  EXPECT_EQ(op.first_values.front(), 100u);
  EXPECT_EQ(op.second_values.front(), 200u);
}

TEST(AdminLinkTest, ListFilesWithoutAFillTestDoesNotWaitForRoom) {
  // With cold -1 the walk never tests the queue and lists the whole tree;
  // nothing takes from the queue meanwhile, and still the walk ends.
  LinkCluster c;
  const auto files = Files(c, 25);
  // The fake reports how many pages it prepared, so the check below holds the walk to the full
  // listing without fixing a page count here.
  const size_t pages =
      c.mds_fake.AnswerListing(link_test::kMdsAddr, files, link_test::kListPageSize);
  BucketLink link = AdminLinkRecord();
  BucketLinkAdminOp op = ListFiles(10, -1);
  ASSERT_EQ(c.ops->AdminLink(link, op), NimbErr::OK);
  ASSERT_EQ(op.files.size(), 10u);
  EXPECT_EQ(op.files.front(), "/l/f0");
  EXPECT_EQ(op.files.back(), "/l/f9");
  auto lists = c.mds_fake.RequestsOf<ListDirFromOffsetMsg>();
  EXPECT_EQ(lists.size(), pages);
  // The -1 is widened to an unsigned 64-bit number on its way into the walk and must still read as
  // -1 in the message.
  EXPECT_EQ(lists[0].msg->cold, -1);
  EXPECT_EQ(op.first_values.size(), 25u);
  EXPECT_EQ(op.second_values.back(), 224u);
}

TEST(AdminLinkTest, ListFilesOfAnEmptyOrMissingDirectory) {
  LinkCluster c;
  // Called only for the lookup answer it sets up; the list it returns is empty and not needed.
  Files(c, 0);
  c.mds_fake.AnswerListing(link_test::kMdsAddr, {}, link_test::kListPageSize);
  BucketLink link = AdminLinkRecord();
  BucketLinkAdminOp op = ListFiles(10, 0);
  ASSERT_EQ(c.ops->AdminLink(link, op), NimbErr::OK);
  EXPECT_TRUE(op.files.empty());
  EXPECT_TRUE(op.first_values.empty());

  c.mds_fake.AnswerLocate(link_test::kRootAddr,
                          {link_test::At(0, 2, EntryInfo::kTypeDirectory, NimbErr::DontExist)});
  // A failed walk returns before the list is assigned, so this entry has to survive the call.
  op.files = {"kept"};
  EXPECT_EQ(c.ops->AdminLink(link, op), NimbErr::DontExist);
  EXPECT_EQ(op.files, std::vector<std::string>{"kept"});
}

TEST(AdminLinkTest, OtherOperationsAreNotSupported) {
  LinkCluster c;
  BucketLink link = AdminLinkRecord();
  BucketLinkAdminOp op = ListFiles(10, 0);
  // The op is tested before the sub, so ListFiles as sub does not help here, and this refusal logs
  // no failed condition.
  op.op = BucketLinkOp::UpdateLink;
  EXPECT_EQ(c.ops->AdminLink(link, op), NimbErr::NotSupported);
  EXPECT_TRUE(c.env.log.LinesWith("Unexpected condition").empty());

  op.op = BucketLinkOp::Admin;
  op.sub = 3;
  EXPECT_EQ(c.ops->AdminLink(link, op), NimbErr::NotSupported);
  EXPECT_EQ(c.env.log.LinesWith("Unexpected condition Unsuported admin op").size(), 1u);
  EXPECT_EQ(op.files, std::vector<std::string>{"stale"});
  // Both refusals happen before any message goes out.
  EXPECT_TRUE(c.RequestTypes().empty());
}

}  // namespace
