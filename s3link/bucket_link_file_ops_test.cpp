// The per-file operations against moto, with the storage fake carrying out
// the chunks' part uploads and awscli reading back what was written: the
// export of a file in parts and of an empty file, the part limit, the check
// of the bucket's object before an export and the diagnosis of a failed
// completion, the export scopes, the export types, and the chunk queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "s3link/bucket_link_file_op.h"
#include "s3link/chunk_ops_test_util.h"
#include "testing/s3/aws_cli.h"
#include "tiering/s3/s3_client_test_util.h"

namespace {

using chunk_test::Pattern;
using s3link::BucketLinkOps;
using s3link::ExportConfig;
using s3link::ExportScope;
using s3link::NameRule;

// The ETag, without quotes, of an object whose body is zero bytes. Finding it on a key shows that
// the empty PUT reached the bucket and replaced what was there.
constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

// Adds readers of the bucket to the link fixture. HeadETag goes through the same object I/O that
// the operations use, while ReadBack and Uploads run awscli against moto, so they don't depend on
// the code being tested.
class FileOpsTest : public chunk_test::LinkOpsTest {
 protected:
  // The object's ETag (unquoted) through the object I/O; empty when absent.
  std::string HeadETag(std::string const& key, uint64_t* size = nullptr) {
    // The request uses whatever object I/O is installed at the time, with the bucket set in it.
    // Any failure gives an empty string, so after a test installs DeadIO an empty answer no longer
    // means that the object is absent.
    tiering::Context ctx;
    ctx.s3_key = key;
    if (ops_->s3io->HeadObject(ctx, true) != tiering::Status::Ok) return "";
    if (size != nullptr) *size = ctx.size;
    return ctx.etag;
  }

  // The object read back with awscli.
  std::string ReadBack(std::string const& bucket, std::string const& key) {
    AwsCli cli(moto_->endpoint());
    std::string out;
    // Each read gets its own file name, so a failed download can't be mistaken for the contents of
    // an earlier one.
    const std::string local = dir_.Path("cli-" + std::to_string(++reads_));
    // A gtest ASSERT can't be used in a function that returns a value, so a failed command is
    // reported here and the function still returns.
    EXPECT_EQ(cli.Run({"s3", "cp", "s3://" + bucket + "/" + key, local}, &out), 0) << out;
    return config_test::ReadFile(local);
  }

  // The multipart uploads in progress in "bkt", as awscli lists them.
  std::string Uploads() {
    AwsCli cli(moto_->endpoint());
    std::string out;
    EXPECT_EQ(cli.Run({"s3api", "list-multipart-uploads", "--bucket", "bkt"}, &out), 0) << out;
    return out;
  }

  // An object I/O whose bucket nobody serves.
  std::shared_ptr<tiering::S3IO> DeadIO() {
    // Only the port of this copy changes; moto keeps running, so a test can still inspect the real
    // bucket while the operations fail to reach theirs.
    S3TestEndpoint ep = moto_->endpoint();
    ep.port = aws_io_test::DeadPort();
    // The harness is a fixture member and is built again by each call, so call this once per test
    // and keep using the returned pointer.
    dead_.Build(ep, kPart, 8 * kMiB, kPart);
    dead_.io->bucket_cfg = dead_.Cfg(ep.HostPort());
    return dead_.io;
  }

  config_test::TempDir dir_;
  aws_io_test::Harness dead_;
  int reads_ = 0;
};

// Takes the whole multipart path: HEAD of the key, creation of the upload, one request per chunk,
// completion with the reported parts, and the new ETag handed back. With a chunk size of kPart the
// part count is (2 * kPart + kPart - 1) / kPart = 2.
TEST_F(FileOpsTest, ExportsAFileOfTwoChunksInParts) {
  const std::string data = s3_test::Payload(2 * kPart, 3);
  DFS::FileInfo info;
  Describe(info, "E2", static_cast<int64_t>(data.size()),
           Pattern(StripePatternType::Raid0, kPart, {101, 102, 103, 104}), "d/f");
  // The fake finds the data by the entry id, so this id must match the one given to Describe. The
  // parts are uploaded from here, not by ExportFile itself.
  cluster_.fake.SetFileData("E2", data);
  // Both results start with a marker value, so the test can tell an output that was cleared from
  // one that was never written.
  std::string new_etag = "old";
  std::string new_key = "old";
  ASSERT_EQ(ops_->ExportFile(link_, "/l/d/f", info, new_etag, new_key), NimbErr::OK)
      << moto_->LogTail();

  // Three chunks begin within the file (the third at its end); two parts.
  auto reqs = NewRequests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto const& r : reqs) {
    EXPECT_EQ(r.op, StorageFake::kUploadPart);
    EXPECT_EQ(r.key, "d/f");
    EXPECT_FALSE(r.upload.empty());
    // The upload is created once, before any chunk is asked, so the chunks must share its id;
    // parts sent under different ids could not be completed as one object.
    EXPECT_EQ(r.upload, reqs[0].upload);
  }
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch doesn't print the whole payload
  // twice.
  EXPECT_TRUE(ReadBack("bkt", "d/f") == data);
  uint64_t size = 0;
  const std::string etag = HeadETag("d/f", &size);
  EXPECT_EQ(size, data.size());
  // The ETag of a multipart object ends in a hyphen and its number of parts. The suffix therefore
  // shows that the third chunk, which holds no data, added no part to the completion.
  EXPECT_TRUE(etag.ends_with("-2")) << etag;
  // The file keeps its key and takes the new ETag.
  EXPECT_EQ(new_etag, etag);
  // An empty key means "unchanged": the export key d/f equals the recorded one, so GetExportType
  // answers kExportSameKey.
  EXPECT_EQ(new_key, "");
  EXPECT_EQ(Uploads().find(reqs[0].upload), std::string::npos) << "completed";

  // The storage services now answer that every chunk is exported.
  auto check = ops_->CheckFileExported(link_, "/l/d/f", info);
  EXPECT_FALSE(check.failed);
  EXPECT_TRUE(check.exported);
}

// A file of size 0 branches to UploadZeroObjDirectly after the HEAD check. The cases cover the
// three export types, which decide what the file records afterwards.
TEST_F(FileOpsTest, AnEmptyFileIsOneEmptyPut) {
  const std::filesystem::path fixed("/tmp/.vard.zero.obj");
  // The path may already exist on the machine, so the test compares its state before and after
  // instead of requiring it to be absent. The upload body is read from /dev/null and needs no such
  // file.
  const bool fixed_existed = std::filesystem::exists(fixed);
  struct Case {
    std::string path;
    NameRule name;
    uint32_t export_bucket;
    std::string recorded_key;
    std::string bucket;  // where the object lands
    std::string key;
    bool etag_kept;  // the file takes the new ETag
    std::string new_key;
  };
  // Case two exports d/z as d/z.bak, a changed key, so both ETag and key are returned. Case three
  // keeps the key d/y but goes to another bucket; SetNewETagAndKey then clears both, because the
  // file's record still describes the object in the import bucket.
  const std::vector<Case> cases{
      {"/l/d/empty", NameRule::Same, 1, "d/empty", "bkt", "d/empty", true, ""},
      {"/l/d/z", NameRule::Suffix, 1, "d/z", "bkt", "d/z.bak", true, "d/z.bak"},
      {"/l/d/y", NameRule::Same, 3, "d/y", "other", "d/y", false, ""},
  };
  AwsCli cli(moto_->endpoint());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    // The link is shared by the cases, so every field that one of them changes is set again in
    // each round. The suffix is set even for NameRule::Same, which must ignore it.
    link_.export_cfg.name = c.name;
    link_.export_cfg.suffix = ".bak";
    link_.export_cfg.bucket_id = c.export_bucket;
    // PutObject is given no bucket, so the object lands in the one configured in the object I/O.
    // The link's export id only feeds GetExportType; the two have to be switched together.
    h_.io->bucket_cfg = s3_store_.GetS3BucketCfg(c.export_bucket);
    DFS::FileInfo info;
    Describe(info, "Z", 0, Pattern(StripePatternType::Raid0, kPart, {101, 102}), c.recorded_key);
    // A project id other than 0 makes the metadata check below meaningful: the object must carry
    // 0, not the file's own value.
    info.project_id = 5;
    std::string new_etag = "old";
    std::string new_key = "old";
    ASSERT_EQ(ops_->ExportFile(link_, c.path, info, new_etag, new_key), NimbErr::OK);
    EXPECT_TRUE(NewRequests().empty()) << "no chunk is asked";
    EXPECT_EQ(new_etag, c.etag_kept ? kEmptyMd5 : "");
    EXPECT_EQ(new_key, c.new_key);

    std::string out;
    ASSERT_EQ(cli.Run({"s3api", "head-object", "--bucket", c.bucket, "--key", c.key}, &out), 0)
        << out;
    EXPECT_NE(out.find("\"ContentLength\": 0"), std::string::npos) << out;
    for (const char* meta : {"\"varduid\": \"0\"", "\"vardgid\": \"0\"", "\"vardprojectid\": \"0\"",
                             "\"vardoriginalsize\": \"0\"", "\"vardstatmtimesec\": \"0\""}) {
      EXPECT_NE(out.find(meta), std::string::npos) << meta << "\n" << out;
    }
    EXPECT_EQ(ReadBack(c.bucket, c.key), "");
  }
  const std::string uploads = Uploads();
  for (Case const& c : cases) {
    // The quotes make this match a whole key in the JSON listing instead of part of a longer one.
    EXPECT_EQ(uploads.find("\"" + c.key + "\""), std::string::npos) << "no multipart upload";
  }
  EXPECT_EQ(std::filesystem::exists(fixed), fixed_existed);
}

// Covers both sides of the limit on the number of parts, and shows that the size is refused before
// an upload is created, which would otherwise leave an unfinished upload behind.
TEST_F(FileOpsTest, PartLimitIsCheckedBeforeAnyRequest) {
  // Chunks of 1 byte: 10001 bytes would need 10001 parts. The object I/O
  // reaches no server, so any request would end in another error.
  ops_->s3io = DeadIO();
  DFS::FileInfo info;
  Describe(info, "B", 10001, Pattern(StripePatternType::Raid0, 1, {101, 102, 103, 104}), "d/big");
  std::string new_etag = "old";
  std::string new_key = "old";
  EXPECT_EQ(ops_->UploadObjectByMultipart(link_, info, "d/big", new_etag, new_key),
            NimbErr::ArgumentTooLarge);
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_EQ(new_etag, "old");
  // The logged threshold is in bytes, the part limit times the chunk size: 10000 * 1 here.
  EXPECT_EQ(env_.log.LinesWith("size=10001 larger than thresold=10000").size(), 1u);

  // 10000 parts are accepted: the upload is created and every chunk asked
  // (here each answers an error, so nothing is uploaded).
  ops_->s3io = h_.io;
  // (10000 + 1 - 1) / 1 gives exactly 10000 parts. The test is "greater than", so this size
  // passes.
  info.size = 10000;
  for (uint16_t osd : {101, 102, 103, 104}) {
    StorageFake::ChunkAnswer a;
    a.err = NimbErr::IoError;
    cluster_.fake.AnswerChunkOps(osd, {a});
  }
  // The chunks' error is returned as it is, and CompleteMultipartUpload is not called.
  EXPECT_EQ(ops_->UploadObjectByMultipart(link_, info, "d/big", new_etag, new_key),
            NimbErr::IoError);
  auto reqs = NewRequests();
  // An ASSERT, because reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 4u);
  ASSERT_FALSE(reqs[0].upload.empty());
  EXPECT_NE(Uploads().find(reqs[0].upload), std::string::npos) << "left to the bucket";
  // The failure is logged once for the file, although four chunks failed.
  EXPECT_EQ(env_.log.LinesWith("Failed to export file=").size(), 1u);
  EXPECT_EQ(new_etag, "old");
}

// A multipart export whose upload cannot be opened asks no chunk: with no
// client for the bucket (none could be built) it answers RpcSendFailed,
// which the export repeats as it does for every other operation that
// finds no client; a store that cannot be reached answers S3Error.
TEST_F(FileOpsTest, AMultipartExportWithNoClientIsRepeatedLater) {
  aws_io_test::Harness no_client;
  aws_io_test::ThreadStarts refused;
  *refused.refused_from = 1;
  // The refusing thread starter must be in place before Build, which is what creates the client.
  no_client.thread_start = refused;
  no_client.Build(moto_->endpoint(), kPart, 8 * kMiB, kPart);
  no_client.io->bucket_cfg = no_client.Cfg(moto_->endpoint().HostPort());
  struct Case {
    const char* name;
    std::shared_ptr<tiering::S3IO> io;
    NimbErr result;
  };
  const std::vector<Case> cases{
      {"no client", no_client.io, NimbErr::RpcSendFailed},
      {"no store", DeadIO(), NimbErr::S3Error},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->s3io = c.io;
    DFS::FileInfo info;
    Describe(info, "M", 2 * kPart, Pattern(StripePatternType::Raid0, kPart, {101, 102}), "d/m");
    std::string new_etag = "old";
    std::string new_key = "old";
    EXPECT_EQ(ops_->UploadObjectByMultipart(link_, info, "d/m", new_etag, new_key), c.result);
    // Both failures return before OperateFileChunks, so no storage service is asked to upload
    // under an id that doesn't exist.
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_EQ(new_etag, "old");
    EXPECT_EQ(new_key, "old");
  }
  // Shows that a thread start was really attempted, so the missing client comes from the refusal.
  // The harness holds a copy of the record, and its count is visible here because it is reached
  // through a pointer.
  EXPECT_GE(*refused.started, 1);
  EXPECT_EQ(Uploads().find("d/m"), std::string::npos);
}

TEST_F(FileOpsTest, ChunkOperationsWithoutAChunkSizePatternOrWorkersAreRefused) {
  std::string new_etag = "old";
  std::string new_key = "old";
  // A chunk size of 0 would divide by zero; without a pattern there is
  // none. No upload is created, no chunk asked.
  DFS::FileInfo zero;
  Describe(zero, "Z", 100, Pattern(StripePatternType::Raid0, 0, {101, 102}), "d/zero");
  EXPECT_EQ(ops_->UploadObjectByMultipart(link_, zero, "d/zero", new_etag, new_key),
            NimbErr::InvalidArgument);
  DFS::FileInfo none;
  Describe(none, "N", 100, Pattern(StripePatternType::Raid0, kPart, {101}), "d/none");
  // Describe needs a pattern, so the file gets one first. The pointer is cleared after the delete
  // because the calls below test it for null and would otherwise read freed memory.
  delete none.pattern;
  none.pattern = nullptr;
  EXPECT_EQ(ops_->UploadObjectByMultipart(link_, none, "d/none", new_etag, new_key),
            NimbErr::InvalidArgument);
  EXPECT_EQ(Uploads().find("d/zero"), std::string::npos);
  EXPECT_EQ(Uploads().find("d/none"), std::string::npos);

  // The chunk operations themselves: no pattern, or no worker pool.
  s3link::BucketLinkFileOp op(s3link::FileOpCode::CheckDirty);
  ops_->OperateFileChunks(link_, none, op, false);
  EXPECT_EQ(op.err, NimbErr::InternalError);
  DFS::FileInfo info;
  Describe(info, "W", 100, Pattern(StripePatternType::Raid0, kPart, {101, 102}), "d/w");
  // The workers are stopped before the pool is dropped, and nothing in this test may need them
  // afterwards.
  ops_->worker_control->StopWorkers();
  ops_->worker_control.reset();
  // A fresh record is needed: the first one already holds InternalError and would hide a call that
  // set nothing.
  s3link::BucketLinkFileOp no_pool(s3link::FileOpCode::CheckDirty);
  ops_->OperateFileChunks(link_, info, no_pool, false);
  EXPECT_EQ(no_pool.err, NimbErr::InternalError);
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_EQ(new_etag, "old");
  EXPECT_EQ(env_.log.LinesWith("without a stripe pattern or workers").size(), 2u);
  // One line for the zero chunk size and one for the missing pattern, which is treated as a chunk
  // size of 0. The Assert logs here and lets the function go on to return its error.
  EXPECT_EQ(env_.log.LinesWith("without a chunk size or an object I/O").size(), 2u);
}

// An existing object blocks the export unless its ETag matches the recorded one, the recorded one
// is the "unknown" text, or the check is off. The files are empty, so an export that goes on shows
// up as a changed ETag.
TEST_F(FileOpsTest, TheBucketsObjectIsCheckedBeforeAnExport) {
  struct Case {
    std::string name;
    std::string recorded;  // "=": the object's own ETag
    ExportConfig::ETagScope scope;
    NimbErr result;
  };
  using Scope = ExportConfig::ETagScope;
  // An empty recorded ETag is not the same as an unknown one: it is compared like any other text,
  // differs from the object's and stops the export. Only ETAG_INVALID skips the comparison.
  const std::vector<Case> cases{
      {"no ETag recorded", "", Scope::CheckETag, NimbErr::RemoteChanged},
      {"another ETag", "0123", Scope::CheckETag, NimbErr::RemoteChanged},
      {"ETag unknown", "ETAG_INVALID", Scope::CheckETag, NimbErr::OK},
      {"same ETag", "=", Scope::CheckETag, NimbErr::OK},
      {"check off", "0123", Scope::DontCheckETag, NimbErr::OK},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is written anew for each case, since a case that succeeds replaces it with an
    // empty one.
    PutObject("d/c", "remote data");
    const std::string remote = HeadETag("d/c");
    ASSERT_FALSE(remote.empty());
    link_.export_cfg.etag_scope = c.scope;
    DFS::FileInfo info;
    Describe(info, "C", 0, Pattern(StripePatternType::Raid0, kPart, {101}), "d/c");
    info.s3_info.etag = c.recorded == "=" ? remote : c.recorded;
    std::string new_etag = "old";
    std::string new_key = "old";
    EXPECT_EQ(ops_->ExportFile(link_, "/l/d/c", info, new_etag, new_key), c.result);
    // The empty file overwrote the object only when the export went on.
    EXPECT_EQ(HeadETag("d/c"), c.result == NimbErr::OK ? kEmptyMd5 : remote);
    EXPECT_EQ(new_etag, c.result == NimbErr::OK ? kEmptyMd5 : "old");
  }
  // Matches just the case with nothing recorded; the other refused case logs old_s3_etag=0123.
  EXPECT_EQ(env_.log.LinesWith("because remote s3 file changed, old_s3_etag= new_s3_etag=").size(),
            1u);
  // RemoteChanged concerns a single file and is not stored in the link; ExportFile records an
  // error there only when the check itself answers InternalError.
  EXPECT_EQ(link_.export_err, 0u);

  // The bucket cannot be asked: 1, recorded in the link_.
  ops_->s3io = DeadIO();
  DFS::FileInfo info;
  Describe(info, "C", 0, Pattern(StripePatternType::Raid0, kPart, {101}), "d/c");
  std::string new_etag;
  std::string new_key;
  EXPECT_EQ(ops_->ExportFile(link_, "/l/d/c", info, new_etag, new_key), NimbErr::InternalError);
  EXPECT_EQ(link_.export_err, 1u);
  EXPECT_EQ(env_.log.LinesWith("Failed to HeadObject file=").size(), 1u);
}

// When completion fails, a second HEAD looks at the key the file records, not the key being
// exported. The cases vary that recorded key and ETag while the export key stays d/new.
TEST_F(FileOpsTest, AFailedCompletionIsDiagnosed) {
  PutObject("d/there", "x");
  const std::string there = HeadETag("d/there");
  struct Case {
    std::string recorded_key;
    std::string recorded_etag;
    NimbErr result;
    std::string line;
  };
  const std::vector<Case> cases{
      {"d/gone", "e", NimbErr::DontExist,
       "because it had been removed from remote s3. ignore it !"},
      {"d/there", there, NimbErr::InternalError, ""},
      {"d/there", "ETAG_INVALID", NimbErr::InternalError, ""},
      {"d/there", "e", NimbErr::RemoteChanged,
       "because remote s3 file changed, old_s3_etag=e, new_s3_etag=" + there},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.recorded_key + " " + c.recorded_etag);
    // One chunk whose service reports a part the bucket never received.
    StorageFake::ChunkAnswer bogus;
    // The part number is plausible but nothing was uploaded under it, so the store rejects the
    // completion and the diagnosis starts. The earlier check passes for every case because d/new
    // is not in the bucket.
    bogus.parts = {{1, "\"00000000000000000000000000000000\""}};
    cluster_.fake.AnswerChunkOps(101, {bogus});
    DFS::FileInfo info;
    // Five bytes in chunks of 10 make (5 + 9) / 10 = 1 part. The second chunk would begin at 10,
    // past the end, so target 102 is not asked.
    Describe(info, "N", 5, Pattern(StripePatternType::Raid0, 10, {101, 102}), c.recorded_key);
    info.s3_info.etag = c.recorded_etag;
    std::string new_etag = "old";
    std::string new_key = "old";
    EXPECT_EQ(ops_->ExportFile(link_, "/l/d/new", info, new_etag, new_key), c.result);
    EXPECT_EQ(new_etag, "old");
    EXPECT_EQ(NewRequests().size(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(env_.log.LinesWith(c.line).size(), 1u) << c.line;
    }
  }
  EXPECT_EQ(HeadETag("d/new"), "");
}

TEST_F(FileOpsTest, ExportScopes) {
  struct Case {
    std::string name;
    // Kept as a plain number so that 9, a value the switch has no case for, can be tried too.
    uint8_t scope;
    std::string arg;           // prefix or pattern
    std::string recorded_key;  // the key the file records
    uint32_t ons3;
    uint64_t aux_3;
    int dirty;  // -1: the dirty check fails; 0 clean; 1 the second chunk dirty
    NimbErr result;
    size_t asked;  // chunk requests
  };
  constexpr auto kOne = NimbErr::InternalError;  // 1: nothing to export
  // A moved key, data not on S3 or aux_3 of 2 decides for export without asking a chunk. An empty
  // recorded key does not count as moved, so the chunks are asked. Patterns are compared for
  // equality. Scope 9 still runs the dirty test: a clean file gives InternalError as usual, and
  // only a file that would be exported turns into InvalidArgument.
  const std::vector<Case> cases{
      {"none", 1, "", "d/f", 1, 0, 1, NimbErr::Ignore, 0},
      {"all", 2, "", "d/f", 1, 0, 0, NimbErr::OK, 0},
      {"pattern hit", 4, "d/f", "d/f", 1, 0, 0, NimbErr::OK, 0},
      {"pattern miss", 4, "d/g", "d/f", 1, 0, 1, NimbErr::Ignore, 0},
      {"prefix hit", 5, "d/", "d/f", 1, 0, 0, NimbErr::OK, 0},
      {"prefix miss", 5, "e/", "d/f", 1, 0, 1, NimbErr::Ignore, 0},
      {"dirty, moved key", 3, "", "old/f", 1, 0, 0, NimbErr::OK, 0},
      {"dirty, clean chunks", 3, "", "d/f", 1, 0, 0, kOne, 2},
      {"dirty, a dirty chunk", 3, "", "d/f", 1, 0, 1, NimbErr::OK, 2},
      {"dirty, no key yet", 3, "", "", 1, 0, 0, kOne, 2},
      {"dirty, not on S3", 3, "", "d/f", 0, 0, 0, NimbErr::OK, 0},
      {"dirty, aux 2", 3, "", "d/f", 1, 2, 0, NimbErr::OK, 0},
      {"dirty check failed", 3, "", "d/f", 1, 0, -1, NimbErr::NoSpaceLeft, 2},
      {"dirty prefix miss", 7, "e/", "d/f", 1, 0, 1, NimbErr::Ignore, 0},
      {"dirty prefix, clean", 7, "d", "d/f", 1, 0, 0, kOne, 2},
      {"dirty pattern miss", 6, "d/g", "d/f", 1, 0, 1, NimbErr::Ignore, 0},
      {"dirty pattern, dirty", 6, "d/f", "d/f", 1, 0, 1, NimbErr::OK, 2},
      {"unknown scope, clean", 9, "", "d/f", 1, 0, 0, kOne, 2},
      {"unknown scope, would export", 9, "", "d/f", 0, 0, 0, NimbErr::InvalidArgument, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    link_.export_cfg.scope = static_cast<ExportScope>(c.scope);
    // Prefix and pattern both get the argument; each scope reads at most one of them.
    link_.export_cfg.prefix = c.arg;
    link_.export_cfg.pattern = c.arg;
    DFS::FileInfo info;
    // With 150 bytes in chunks of 100, chunks begin at 0 and 100 within the file and the third
    // would begin at 200, so two of the three targets are asked.
    Describe(info, "S", 150, Pattern(StripePatternType::Raid0, 100, {101, 102, 103}),
             c.recorded_key);
    info.s3_info.ons3 = c.ons3;
    info.aux_3 = c.aux_3;
    // Set in both directions, because the fake is shared by the cases and would keep a dirty mark.
    // The mark sits on the second chunk, so an answer taken from the first alone would be wrong.
    cluster_.fake.SetDirty(102, "S", c.dirty == 1);
    if (c.dirty == -1) {
      StorageFake::ChunkAnswer a;
      a.err = NimbErr::NoSpaceLeft;
      cluster_.fake.AnswerChunkOps(101, {a, a});  // one for each of the two calls
    }
    EXPECT_EQ(ops_->IsInExportScope(link_, "/l/d/f", info), c.result);
    // NeedDoUpload forwards to IsInExportScope, so it repeats the same chunk requests; the count
    // below is therefore doubled.
    EXPECT_EQ(ops_->NeedDoUpload(link_, "/l/d/f", info), c.result);
    auto reqs = NewRequests();
    EXPECT_EQ(reqs.size(), 2 * c.asked);
    for (auto const& r : reqs) EXPECT_EQ(r.op, StorageFake::kCheckDirty);
  }
  EXPECT_EQ(env_.log.LinesWith("Failed check file scope=9 path=/l/d/f").size(), 2u);
  // One failing case, called twice. The second chunk is asked although the first fails, and the
  // error, not "clean", is the result.
  EXPECT_EQ(env_.log.LinesWith("Failed to operate chunk op=3 fi=").size(), 2u);
}

TEST_F(FileOpsTest, ExportTypes) {
  // A copy of bucket 1 that differs only in host. Nothing has to listen there, since GetExportType
  // compares the configured text and sends no request.
  S3BucketCfg elsewhere = s3_store_.GetS3BucketCfg(1);
  elsewhere.id = 4;
  elsewhere.host = "127.0.0.9:1";
  s3_store_.AddS3BucketCfg(4, elsewhere);
  struct Case {
    uint32_t import_bucket;
    uint32_t export_bucket;
    std::string key;
    uint32_t type;
  };
  // Ids that differ are not enough for another bucket: 1 and 2 name the same host and bucket, so
  // the key decides. Once host or bucket differs, the key no longer matters, as 1->3 with the
  // unchanged key d/f shows.
  const std::vector<Case> cases{
      {1, 1, "d/f", BucketLinkOps::kExportSameKey},
      {1, 1, "d/g", BucketLinkOps::kExportOtherKey},
      {1, 2, "d/f", BucketLinkOps::kExportSameKey},  // other id, same host and bucket
      {2, 1, "d/g", BucketLinkOps::kExportOtherKey},
      {1, 3, "d/f", BucketLinkOps::kExportOtherBucket},  // other bucket name
      {4, 1, "d/f", BucketLinkOps::kExportOtherBucket},  // other host
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.import_bucket) + "->" + std::to_string(c.export_bucket) + " " +
                 c.key);
    link_.import_cfg.bucket_id = c.import_bucket;
    link_.export_cfg.bucket_id = c.export_bucket;
    DFS::FileInfo info;
    Describe(info, "T", 1, Pattern(StripePatternType::Raid0, 100, {101}), "d/f");
    EXPECT_EQ(ops_->GetExportType(link_, c.key, info), c.type);
  }
  EXPECT_EQ(env_.log.LinesWith("Export different bucket, import=(1,").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Export different bucket, import=(4,127.0.0.9:1,bkt)").size(), 1u);
}

TEST_F(FileOpsTest, ChunkQueriesAndMarks) {
  DFS::FileInfo info;
  Describe(info, "Q", 150, Pattern(StripePatternType::Raid0, 100, {101, 102}), "d/q");
  struct Case {
    bool first_exported;
    bool second_fails;
    bool failed;
    bool exported;
  };
  // In the last case the chunk that did answer is exported, yet the file must not count as
  // exported: CheckFileExported forces exported to false whenever a chunk failed.
  for (Case c : {Case{true, false, false, true}, Case{false, false, false, false},
                 Case{true, true, true, false}}) {
    cluster_.fake.SetExported(101, "Q", c.first_exported);
    cluster_.fake.SetExported(102, "Q", true);
    if (c.second_fails) {
      StorageFake::ChunkAnswer a;
      a.err = NimbErr::RpcTimedout;
      cluster_.fake.AnswerChunkOps(102, {a});
    }
    auto check = ops_->CheckFileExported(link_, "/l/d/q", info);
    EXPECT_EQ(check.failed, c.failed);
    EXPECT_EQ(check.exported, c.exported);
  }
  // Three checks of two chunks each; the chunk that answers with an error is counted as well.
  EXPECT_EQ(NewRequests().size(), 6u);

  // Setting the mark first and clearing it second shows that false really removes it instead of
  // leaving it alone.
  for (bool flag : {true, false}) {
    EXPECT_EQ(ops_->SetFileDontUpload(link_, "/l/d/q", info, flag), NimbErr::OK);
    EXPECT_EQ(cluster_.fake.DontUpload(101, "Q"), flag);
    EXPECT_EQ(cluster_.fake.DontUpload(102, "Q"), flag);
    auto reqs = NewRequests();
    ASSERT_EQ(reqs.size(), 2u);
    // The same operation is sent for both values; the difference travels in the request's feature
    // flags.
    for (auto const& r : reqs) EXPECT_EQ(r.feature_flags, flag ? 0x10 : 0);
  }
  StorageFake::ChunkAnswer a;
  a.err = NimbErr::InUse;
  cluster_.fake.AnswerChunkOps(101, {a});
  // One failing chunk is enough to fail the call, and its error reaches the caller unchanged.
  EXPECT_EQ(ops_->SetFileDontUpload(link_, "/l/d/q", info, true), NimbErr::InUse);
}

}  // namespace
