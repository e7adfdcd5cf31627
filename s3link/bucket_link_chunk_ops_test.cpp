// The chunk operations of the link operations, against the storage fake with
// the worker pool running: which chunks are asked and with which fields and
// flags, how the answers are folded (the first failure stops, a dirty chunk
// or one not exported stops), and a real preload from the bucket with the
// mirror doubling of the hot size.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "s3link/bucket_link_file_op.h"
#include "s3link/chunk_ops_test_util.h"

namespace {

using chunk_test::Pattern;
using s3link::BucketLinkFileOp;
using s3link::FileOpCode;
using Parts = std::list<std::pair<uint32_t, std::string>>;

class ChunkOpsTest : public chunk_test::LinkOpsTest {};

TEST_F(ChunkOpsTest, AsksTheChunksThatBeginWithinTheFile) {
  constexpr uint32_t kChunk = 1000;
  struct Case {
    std::string name;
    FileOpCode op;
    int64_t size;
    uint64_t project_id;
    bool option;
    std::vector<uint64_t> offsets;  // of the chunks asked, in order
    uint16_t flags;
  };
  const std::vector<Case> cases{
      {"empty file, check exported", FileOpCode::CheckExported, 0, 0, false, {0}, 0},
      {"empty file, preload", FileOpCode::Preload, 0, 0, false, {0, 1000, 2000, 3000}, 0x1},
      {"preload with a project", FileOpCode::Preload, 10, 9, false, {0, 1000, 2000, 3000}, 0x5},
      {"two chunks, upload", FileOpCode::UploadPart, 2000, 0, false, {0, 1000, 2000}, 0x2},
      {"upload with a project", FileOpCode::UploadPart, 1, 4, false, {0}, 0x6},
      {"dirty check", FileOpCode::CheckDirty, 3001, 4, false, {0, 1000, 2000, 3000}, 0},
      {"dont upload, set", FileOpCode::SetDontUpload, 999, 4, true, {0}, 0x10},
      {"dont upload, cleared", FileOpCode::SetDontUpload, 1001, 0, false, {0, 1000}, 0},
  };
  const std::vector<uint16_t> osds{101, 102, 103, 104};
  link_.export_cfg.bucket_id = 2;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DFS::FileInfo info;
    Describe(info, "F", c.size, Pattern(StripePatternType::Raid0, kChunk, osds), "d/f");
    info.project_id = c.project_id;
    // Preloads and uploads are answered from the script: no bucket here.
    if (c.op == FileOpCode::Preload || c.op == FileOpCode::UploadPart) {
      for (size_t i = 0; i < c.offsets.size(); ++i) {
        cluster_.fake.AnswerChunkOps(osds[i], {StorageFake::ChunkAnswer{}});
      }
    }
    BucketLinkFileOp op(c.op);
    op.upload_id = "U-" + c.name;
    op.key = "K-" + c.name;
    ops_->OperateFileChunks(link_, info, op, c.option);
    EXPECT_EQ(op.err, NimbErr::OK);

    auto reqs = NewRequests();
    ASSERT_EQ(reqs.size(), c.offsets.size());
    std::vector<uint64_t> offsets;
    for (auto const& r : reqs) offsets.push_back(static_cast<uint64_t>(r.s3i.s3_offset));
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, c.offsets);
    for (auto const& r : reqs) {
      const uint32_t i = r.partno;
      ASSERT_LT(i, osds.size());
      EXPECT_EQ(r.s3i.s3_offset, static_cast<int64_t>(i * kChunk));
      EXPECT_EQ(r.op, static_cast<uint32_t>(c.op));
      EXPECT_EQ(r.osd, osds[i]);
      EXPECT_EQ(r.target_id, osds[i]);
      EXPECT_EQ(r.feature_flags, c.flags);
      EXPECT_EQ(r.project_id, (c.flags & 0x4) != 0 ? c.project_id : 0);
      EXPECT_EQ(r.stripe_width, 4u);
      EXPECT_EQ(r.part_count, 4u);
      EXPECT_EQ(r.fsize, static_cast<uint64_t>(c.size));
      EXPECT_EQ(r.eid, "F");
      EXPECT_EQ(r.peid, "PF");
      EXPECT_EQ(r.aux_1, 7u);
      EXPECT_EQ(r.upload, op.upload_id);
      EXPECT_EQ(r.key, op.key);
      EXPECT_EQ(r.put_bid, 2u);
      EXPECT_EQ(r.mirrored, false);
      EXPECT_EQ(r.s3i.key, "d/f");
      EXPECT_EQ(r.s3i.strip, kChunk);
    }
    if (c.op == FileOpCode::SetDontUpload) {
      EXPECT_EQ(cluster_.fake.DontUpload(101, "F"), c.option);
    }
  }
}

TEST_F(ChunkOpsTest, FoldingStopsAtTheFirstStoppingAnswer) {
  const std::vector<uint16_t> osds{101, 102, 103};
  auto answer = [](NimbErr err, uint32_t value, Parts parts) {
    StorageFake::ChunkAnswer a;
    a.err = err;
    a.answer = value;
    a.parts = std::move(parts);
    return a;
  };

  // Upload: the second chunk fails; the first chunk's parts are kept, the
  // third's are dropped although it was asked and answered.
  {
    DFS::FileInfo info;
    Describe(info, "U", 3 * 100 - 1, Pattern(StripePatternType::Raid0, 100, osds));
    cluster_.fake.AnswerChunkOps(101, {answer(NimbErr::OK, 0, {{1, "\"a\""}, {4, "\"d\""}})});
    cluster_.fake.AnswerChunkOps(102, {answer(NimbErr::RpcSendFailed, 0, {{2, "\"b\""}})});
    cluster_.fake.AnswerChunkOps(103, {answer(NimbErr::OK, 0, {{3, "\"c\""}})});
    BucketLinkFileOp op(FileOpCode::UploadPart);
    ops_->OperateFileChunks(link_, info, op, false);
    EXPECT_EQ(op.err, NimbErr::RpcSendFailed);
    EXPECT_EQ(op.parts, (Parts{{1, "\"a\""}, {4, "\"d\""}}));
    EXPECT_EQ(NewRequests().size(), 3u);
    EXPECT_EQ(env_.log.LinesWith("Failed to operate chunk op=2 osd=102 err=RpcSendFailed").size(),
              1u);
  }
  // Dirty check: the first chunk is dirty; the second's error is not looked at.
  {
    DFS::FileInfo info;
    Describe(info, "D", 250, Pattern(StripePatternType::Raid0, 100, osds));
    cluster_.fake.AnswerChunkOps(101, {answer(NimbErr::OK, 1, {})});
    cluster_.fake.AnswerChunkOps(102, {answer(NimbErr::IoError, 0, {})});
    BucketLinkFileOp op(FileOpCode::CheckDirty);
    ops_->OperateFileChunks(link_, info, op, false);
    EXPECT_TRUE(op.any_dirty);
    EXPECT_EQ(op.err, NimbErr::OK);
  }
  // Exported check, from the storage services' own marks: the second
  // chunk is not exported.
  {
    DFS::FileInfo info;
    Describe(info, "X", 250, Pattern(StripePatternType::Raid0, 100, osds));
    for (uint16_t osd : osds) cluster_.fake.SetExported(osd, "X", osd != 102);
    BucketLinkFileOp op(FileOpCode::CheckExported);
    ops_->OperateFileChunks(link_, info, op, false);
    EXPECT_FALSE(op.all_exported);
    EXPECT_EQ(op.err, NimbErr::OK);
    cluster_.fake.SetExported(102, "X", true);
    BucketLinkFileOp again(FileOpCode::CheckExported);
    ops_->OperateFileChunks(link_, info, again, false);
    EXPECT_TRUE(again.all_exported);
  }
}

TEST_F(ChunkOpsTest, PreloadOfAMirroredFileCountsItsHotSizeTwice) {
  // 30 bytes in chunks of 10 over mirror groups 5 and 6: group 5 (master
  // 101) holds chunks 0 and 2, group 6 (master 103) chunk 1.
  const std::string data = "0123456789abcdefghijABCDEFGHIJ";
  PutObject("d/m", data);
  struct Case {
    uint32_t entry_flags;
    int64_t hot_size;
  };
  for (Case c : {Case{EntryInfo::kFlagMirrored, 60}, Case{0, 30}}) {
    SCOPED_TRACE(c.entry_flags);
    DFS::FileInfo info;
    Describe(info, "M" + std::to_string(c.entry_flags), 30,
             Pattern(StripePatternType::Mirror, 10, {5, 6}), "d/m");
    info.entry.flags = c.entry_flags;
    info.hot_size = 5;
    EXPECT_EQ(ops_->ImportFile(link_, "/l/d/m", info), NimbErr::OK);
    EXPECT_EQ(info.hot_size, c.hot_size);
    EXPECT_TRUE(cluster_.fake.FileData(info.entry.entry_id) == data);
    auto reqs = NewRequests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::pair<uint16_t, uint16_t>> routed;
    for (auto const& r : reqs) {
      EXPECT_TRUE(r.mirrored);
      routed.emplace_back(r.osd, r.target_id);
    }
    std::sort(routed.begin(), routed.end());
    EXPECT_EQ(routed, (std::vector<std::pair<uint16_t, uint16_t>>{{5, 101}, {6, 103}}));
  }
  EXPECT_EQ(env_.log.LinesWith("Get chunk hot size after preload osd_id=5 hot_size=20").size(), 2u);
  EXPECT_EQ(env_.log.LinesWith("Get chunk hot size after preload osd_id=6 hot_size=10").size(), 2u);

  // A failing chunk stops the sum: no doubling of what was added before.
  DFS::FileInfo info;
  Describe(info, "MF", 30, Pattern(StripePatternType::Mirror, 10, {5, 6}), "d/m");
  info.entry.flags = EntryInfo::kFlagMirrored;
  StorageFake::ChunkAnswer failed;
  failed.err = NimbErr::S3Error;
  cluster_.fake.AnswerChunkOps(103, {failed});
  EXPECT_EQ(ops_->ImportFile(link_, "/l/d/m", info), NimbErr::S3Error);
  EXPECT_EQ(info.hot_size, 20);
}

}  // namespace
