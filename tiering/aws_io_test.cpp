// The object I/O against the fault-injecting stub: size classes, ranges,
// metadata, ETag checks, endpoint failover of single requests, listings
// across pages, joint uploads, large-object transfers with retry, failover
// and the abort predicate, and the local-file and buffer edge cases. The
// real servers (moto, s3rver, awscli) are in aws_io_servers_test.cpp.
#include "tiering/aws_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "foundation/logger.h"
#include "testing/log_capture.h"
#include "testing/s3/s3_stub.h"
#include "testing/vtable_slot.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/listing_walk.h"
#include "tiering/s3/file_close.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/s3_client_test_util.h"

namespace tiering {
namespace {

using aws_io_test::Harness;
using s3_test::Payload;

constexpr uint64_t kSingle = 128 * 1024;  // T_single: the pool's buffer size
constexpr uint64_t kSmallFile = 1 << 20;  // T_sfile
constexpr uint64_t kSmallPart = 64 * 1024;

// Keys of one std::hash<std::string> value, found by search. libstdc++
// hashes a text of whole 8-byte blocks (MurmurHash64A, seed 0xc70f6907)
// through a state that starts at seed ^ length * kMul and takes in each
// block b as state = (state ^ Mix(b)) * kMul, with Mix(b) = ShiftMix(b *
// kMul) * kMul and ShiftMix(v) = v ^ v >> 47; a last mix of the state is the
// hash. Mix can be undone (kMul is odd, and ShiftMix undoes itself), so from
// one state two pairs of blocks that lead to one state are found by drawing
// the second block of one pair until the second block of the other, which
// that fixes, is alphanumeric too. Each of `forks` such pairs doubles the
// keys of one state: 2^forks keys of 8 + 16 * forks bytes, in byte order.
std::vector<std::string> KeysOfOneStdHash(int forks) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  constexpr uint64_t kSeed = 0xc70f6907ULL;
  uint64_t inverse = kMul;  // Newton's steps double the bits that are right
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto mix = [&](uint64_t b) { return shift_mix(b * kMul) * kMul; };
  auto unmix = [&](uint64_t m) { return shift_mix(m * inverse) * inverse; };
  auto block = [](const std::string& text) {
    uint64_t b = 0;
    std::memcpy(&b, text.data(), sizeof b);
    return b;
  };
  auto text = [](uint64_t b) {
    std::string t(sizeof b, '\0');
    std::memcpy(t.data(), &b, sizeof b);
    return t;
  };
  auto alphanumeric = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 draw(70);
  auto drawn = [&] {
    std::string t(8, ' ');
    for (char& c : t) c = kChars[draw() % (sizeof kChars - 1)];
    return t;
  };
  const std::string prefix = "collide/";
  uint64_t state = kSeed ^ ((prefix.size() + 16 * static_cast<size_t>(forks)) * kMul);
  state = (state ^ mix(block(prefix))) * kMul;
  std::vector<std::string> keys = {prefix};
  for (int f = 0; f < forks; ++f) {
    const std::string a1 = drawn();
    std::string b1 = drawn();
    while (b1 == a1) b1 = drawn();
    const uint64_t a = (state ^ mix(block(a1))) * kMul;
    const uint64_t b = (state ^ mix(block(b1))) * kMul;
    std::string a2, b2;
    do {
      a2 = drawn();
      b2 = text(unmix(a ^ b ^ mix(block(a2))));
    } while (!alphanumeric(b2));
    state = (a ^ mix(block(a2))) * kMul;
    std::vector<std::string> next;
    for (const std::string& k : keys) {
      next.push_back(k + a1 + a2);
      next.push_back(k + b1 + b2);
    }
    keys = std::move(next);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The keys of `n` forks, asserted to share one std::hash value.
void FindKeysOfOneStdHash(int forks, std::vector<std::string>* keys) {
  *keys = KeysOfOneStdHash(forks);
  ASSERT_EQ(keys->size(), size_t{1} << forks);
  ASSERT_EQ(std::set<std::string>(keys->begin(), keys->end()).size(), keys->size());
  const size_t one = std::hash<std::string>()(keys->front());
  for (const std::string& key : *keys) ASSERT_EQ(std::hash<std::string>()(key), one) << key;
}

class AwsIOStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_TRUE(stub_) << error;
    port_ = stub_->endpoint().port;
    h_.Build(stub_->endpoint(), kSingle, kSmallFile, kSmallPart, {"127.0.0.2", "127.0.0.3"});
    io_ = h_.io.get();
    io_->bucket_cfg = h_.Cfg(stub_->endpoint().HostPort());
  }
  void TearDown() override { ShouldAbortAwsTask = nullptr; }

  std::string Host(int n) const { return fmt::format("127.0.0.{}:{}", n, port_); }
  std::vector<S3Stub::Request> Requests(const std::string& method) const {
    std::vector<S3Stub::Request> out;
    for (const S3Stub::Request& r : stub_->Requests()) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }
  std::string Stored(const std::string& key, std::map<std::string, std::string>* meta = nullptr) {
    std::string data;
    EXPECT_TRUE(stub_->GetObject("bkt", key, &data, meta)) << key;
    return data;
  }
  // Uploads `data` as `key` through PutObject with owner values.
  Status Put(const std::string& key, const std::string& data, Context* out = nullptr) {
    Context ctx = aws_io_test::PutContext(dir_, key, data);
    ctx.uid = 1001;
    ctx.gid = 1002;
    ctx.project_id = 77;
    ctx.stat_mtime_sec = 1700000000;
    ctx.stat_mtime_nsec = 5;
    ctx.stat_atime_sec = -3;
    ctx.stat_atime_nsec = 999999999;
    Status s = io_->PutObject(ctx);
    if (out != nullptr) *out = ctx;
    return s;
  }
  std::shared_ptr<AwsS3Client> PooledClient() {
    auto c = h_.pool->Reference(io_->bucket_cfg, false);
    h_.pool->Release(io_->bucket_cfg, false);
    return c;
  }

  std::unique_ptr<S3Stub> stub_;
  int port_ = 0;
  Harness h_;
  AwsIO* io_ = nullptr;
  config_test::TempDir dir_;
};

TEST_F(AwsIOStubTest, UploadSizeClassesAndMetadata) {
  struct Case {
    uint64_t size;
    bool single;
    uint64_t part;  // part size of a transfer
  } cases[] = {
      {kSingle, true, 0},
      {kSingle + 1, false, kSmallPart},  // small-file class
      {kSmallFile - 1, false, kSmallPart},
      {kSmallFile, false, kSingle},  // large-file class, parts of the pool's buffer size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    stub_->ClearRequests();
    const std::string key = "obj" + std::to_string(c.size);
    const std::string data = Payload(c.size, static_cast<unsigned>(c.size));
    Context ctx;
    ASSERT_EQ(Put(key, data, &ctx), Status::Ok);
    std::map<std::string, std::string> meta;
    EXPECT_TRUE(Stored(key, &meta) == data);
    // The stub's ETag of a single PUT is the data's MD5; a multipart one
    // ends in the part count. Either way without quotes.
    ASSERT_FALSE(ctx.etag.empty());
    EXPECT_NE(ctx.etag.front(), '"');
    if (c.single) {
      EXPECT_EQ(ctx.etag, s3::Hashing::Hex(s3::Hashing::Md5(data.data(), data.size())));
    }
    EXPECT_EQ(meta,
              (std::map<std::string, std::string>{{"vardcompressed", "none"},
                                                  {"vardoriginalsize", std::to_string(c.size)},
                                                  {"vardstatmtimesec", "1700000000"},
                                                  {"vardstatmtimensec", "5"},
                                                  {"vardstatatimesec", "-3"},
                                                  {"vardstatatimensec", "999999999"},
                                                  {"varduid", "1001"},
                                                  {"vardgid", "1002"},
                                                  {"vardprojectid", "77"}}));
    size_t parts = 0, largest = 0;
    for (const S3Stub::Request& r : Requests("PUT")) {
      if (r.query.find("partNumber") == std::string::npos) continue;
      ++parts;
      largest = std::max(largest, r.body_size);
    }
    if (c.single) {
      EXPECT_EQ(Requests("PUT").size(), 1u);
      EXPECT_EQ(parts, 0u);
    } else {
      EXPECT_EQ(parts, (c.size + c.part - 1) / c.part);
      EXPECT_EQ(largest, c.part);
    }
  }
}

TEST_F(AwsIOStubTest, ThresholdsComeFromAValidTransferBlockOnly) {
  const std::string data = Payload(1000);
  // Not valid: the pool's buffer size is T_single, whatever single_size says.
  io_->bucket_cfg.single_size = 10;
  ASSERT_EQ(Put("a", data), Status::Ok);
  EXPECT_EQ(Requests("POST").size(), 0u);

  io_->bucket_cfg.is_valid = true;
  io_->bucket_cfg.buffer_size = 256;
  io_->bucket_cfg.sfile_size = 500;
  io_->bucket_cfg.sfile_buffer_size = 128;
  for (uint32_t* n : {&io_->bucket_cfg.file_executor_nr, &io_->bucket_cfg.part_put_executor_nr,
                      &io_->bucket_cfg.part_get_executor_nr, &io_->bucket_cfg.sfile_put_executor_nr,
                      &io_->bucket_cfg.sfile_get_executor_nr}) {
    *n = 2;
  }
  io_->bucket_cfg.client_max_connections = 4;
  EXPECT_EQ(io_->SingleThreshold(), 10u);
  EXPECT_EQ(io_->SmallFileThreshold(), 500u);
  stub_->ClearRequests();
  ASSERT_EQ(Put("b", data), Status::Ok);
  EXPECT_TRUE(Stored("b") == data);
  // 1000 bytes >= T_sfile: the large-file class, in parts of the block's
  // buffer size.
  size_t parts = 0, largest = 0;
  for (const S3Stub::Request& r : Requests("PUT")) {
    ++parts;
    largest = std::max(largest, r.body_size);
  }
  EXPECT_EQ(parts, 4u);
  EXPECT_EQ(largest, 256u);
}

TEST_F(AwsIOStubTest, RangedAndWholeDownloadsIntoFilesAndBuffers) {
  const std::string data = Payload(100, 3);
  stub_->PutObject("bkt", "r", data, {{"varduid", "9"}});
  struct Case {
    uint64_t local_offset, object_offset, length;
    int64_t size_hint;
    std::string range;
  } cases[] = {
      {0, 0, 10, 0, "bytes=0-9"},
      {0, 5, 0, 100, "bytes=5-"},  // a "whole" request from offset 5, single by its hint
      {100, 5, 0, 0, "bytes=5-"},  // length 0 at a local offset: unexpected, single
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    LogCapture log(kLogInfo);
    stub_->ClearRequests();
    Context ctx;
    ctx.s3_key = "r";
    ctx.local_file = dir_.Path("r" + std::to_string(c.local_offset) + c.range);
    ctx.local_offset = c.local_offset;
    ctx.object_offset = c.object_offset;
    ctx.length = c.length;
    ctx.size_hint = c.size_hint;
    ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
    auto gets = Requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].headers["range"], c.range);
    const std::string want =
        c.length ? data.substr(c.object_offset, c.length) : data.substr(c.object_offset);
    const std::string file = config_test::ReadFile(ctx.local_file);
    ASSERT_EQ(file.size(), c.local_offset + want.size());
    EXPECT_TRUE(file.substr(c.local_offset) == want);
    EXPECT_EQ(ctx.uid, 9u);
    EXPECT_EQ(log.LinesWith("Unexpected condition").size(), c.local_offset ? 1u : 0u);
  }

  // Into memory, single and through a transfer.
  const std::string big = Payload(3 * kSingle, 4);
  stub_->PutObject("bkt", "big", big);
  for (uint64_t len : {uint64_t{10}, 2 * kSingle}) {
    Context ctx;
    ctx.s3_key = "big";
    ctx.object_offset = 7;
    ctx.length = len;
    char* out = nullptr;
    ASSERT_EQ(io_->GetObjectToBuffer(ctx, &out), Status::Ok) << len;
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::string(out, len) == big.substr(7, len));
    std::free(out);
  }
}

TEST_F(AwsIOStubTest, SingleDownloadsWriteOnlyTheRangeAsked) {
  const std::string data = Payload(1000, 6);
  stub_->PutObject("bkt", "o", data);
  using Fault = S3Stub::Fault;
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    uint64_t object_offset, length;
    Status status;
    size_t written;  // bytes of the object expected at the local offset
  } cases[] = {
      {"whole object for a range from 0: cut", Fault::IgnoreRange(), 0, 200, Status::Ok, 200},
      {"whole object for a range from 50", Fault::IgnoreRange(), 50, 200, Status::S3Failed, 0},
      {"short body of an object that goes on", Fault::ShortRange(50), 0, 200, Status::S3Failed, 50},
      {"object ends inside the range", std::nullopt, 900, 200, Status::Ok, 100},
      {"exact range", std::nullopt, 300, 200, Status::Ok, 200},
  };
  constexpr uint64_t kLocal = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->ClearFaults();
    if (c.fault) stub_->AddFault(Fault(*c.fault).On("GET", "o"));
    const std::string before(3000, 'z');
    Context ctx;
    ctx.s3_key = "o";
    ctx.local_file = dir_.Write("o", before);
    ctx.local_offset = kLocal;
    ctx.object_offset = c.object_offset;
    ctx.length = c.length;
    EXPECT_EQ(io_->GetObject(ctx), c.status);
    const std::string file = config_test::ReadFile(ctx.local_file);
    ASSERT_EQ(file.size(), before.size());
    // Nothing outside [local offset, local offset + length) changed.
    EXPECT_EQ(file.substr(0, kLocal), before.substr(0, kLocal));
    EXPECT_EQ(file.substr(kLocal + c.length), before.substr(kLocal + c.length));
    EXPECT_TRUE(file.substr(kLocal, c.written) == data.substr(c.object_offset, c.written));

    stub_->ClearFaults();
    if (c.fault) stub_->AddFault(Fault(*c.fault).On("GET", "o"));
    char* out = nullptr;
    EXPECT_EQ(io_->GetObjectToBuffer(ctx, &out), c.status) << "buffer";
    ASSERT_NE(out, nullptr);
    if (c.status == Status::Ok) {
      EXPECT_TRUE(std::string(out, c.written) == data.substr(c.object_offset, c.written));
    }
    std::free(out);
  }
}

TEST_F(AwsIOStubTest, AStoreThatDropsTheRangeChangesNoByteOfADownloadFromFurtherOn) {
  // Single requests and transfers, into files and buffers, for a range or
  // to the object's end from offset 50: the store answers the whole object
  // each time, which is refused before any byte is written.
  const std::string small = Payload(1000, 10);
  const std::string big = Payload(3 * kSingle, 11);
  stub_->PutObject("bkt", "small", small);
  stub_->PutObject("bkt", "big", big);
  stub_->AddFault(S3Stub::Fault::IgnoreRange().On("GET").Times(-1));
  struct Case {
    const char* name;
    std::string key;
    const std::string& data;  // the object stored under `key`
    uint64_t local_offset, length;
    int64_t size_hint;
  } cases[] = {
      {"single, the object's size", "small", small, 100, 1000, 0},
      {"single, to the end", "small", small, 0, 0, 1000},
      {"transfer, the object's size", "big", big, 100, 3 * kSingle, 0},
      {"transfer, to the end", "big", big, 0, 0, 3 * kSingle},
  };
  const std::string before(3 * kSingle + 200, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.s3_key = c.key;
    ctx.local_file = dir_.Write("dropped", before);
    ctx.local_offset = c.local_offset;
    ctx.object_offset = 50;
    ctx.length = c.length;
    ctx.size_hint = c.size_hint;
    EXPECT_NE(io_->GetObject(ctx), Status::Ok);
    EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == before) << "the file changed";

    char* out = nullptr;
    EXPECT_NE(io_->GetObjectToBuffer(ctx, &out), Status::Ok) << "buffer";
    if (out != nullptr && c.length > 0) {
      // The buffer is the window itself: the object's first bytes must not
      // have been put where byte 50 belongs.
      EXPECT_NE(std::string(out, 50), c.data.substr(0, 50));
    }
    std::free(out);
  }
}

TEST_F(AwsIOStubTest, DownloadsToTheEndWriteNoMoreThanTheSizeHintLeavesRoomFor) {
  // The object grew past the caller's hint: a download to its end from
  // offset 0 stays inside [0, hint), and fails.
  const std::string data = Payload(1500, 12);
  stub_->PutObject("bkt", "grown", data);
  const std::string before(2000, 'z');
  for (uint64_t local_offset : {uint64_t{0}, uint64_t{100}}) {
    SCOPED_TRACE(local_offset);
    Context ctx;
    ctx.s3_key = "grown";
    ctx.local_file = dir_.Write("grown", before);
    ctx.local_offset = local_offset;
    ctx.size_hint = 1000;
    EXPECT_EQ(io_->GetObject(ctx), Status::S3Failed);
    const std::string file = config_test::ReadFile(ctx.local_file);
    ASSERT_EQ(file.size(), before.size());
    EXPECT_EQ(file.substr(0, local_offset), before.substr(0, local_offset));
    EXPECT_EQ(file.substr(local_offset + 1000), before.substr(local_offset + 1000));
  }
}

TEST_F(AwsIOStubTest, ADownloadToTheEndOfAFarLargerObjectStopsAtTheSizeHint) {
  // The hint says 1000 bytes, the object holds 64 MiB: the download is
  // refused on the size the store announces, and the rest of the body is
  // not read. The stub sends the body a hint's worth at a time, 20 ms
  // apart, so what it has sent is close to what the client has read.
  constexpr uint64_t kHint = 1000;
  constexpr uint64_t kMost = 8 * kHint;
  stub_->PutObject("bkt", "huge", Payload(64 << 20, 14));
  stub_->AddFault(S3Stub::Fault::SlowBody(kHint, 20).On("GET", "huge"));
  const std::string before(2 * kHint, 'z');
  Context ctx;
  ctx.s3_key = "huge";
  ctx.local_file = dir_.Write("huge", before);
  ctx.size_hint = kHint;
  LogCapture log(kLogInfo);
  std::atomic<bool> done{false};
  Status status = Status::Ok;
  std::thread get([&] {
    status = io_->GetObject(ctx);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && stub_->BodyBytesSent() <= kMost && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t sent = stub_->BodyBytesSent();
  if (!done) stub_.reset();  // ends a download that reads on
  get.join();
  EXPECT_LE(sent, kMost) << "the body was read on past the hint";
  EXPECT_EQ(status, Status::S3Failed);
  EXPECT_EQ(log.LinesWith("the store sent more than the 1000 bytes asked for").size(), 1u);
  EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == before) << "the file changed";
}

TEST_F(AwsIOStubTest, WholeObjectTransfersLargerThanTheirHintAreRefusedBeforeAnyPart) {
  const std::string data = Payload(3 * kSingle, 13);
  stub_->PutObject("bkt", "whole", data);
  const int64_t size = static_cast<int64_t>(data.size());
  struct Case {
    uint64_t object_offset;
    int64_t size_hint;  // above the single-request size: a transfer
    bool taken;
  } cases[] = {
      {0, size - 1, false},
      // From offset 200 the rest the hint leaves is 200 bytes shorter.
      {200, size - 100, false},
      {0, size, true},
      {200, size, true},
      // From the hint on, or past it, the hint leaves no byte at all.
      {kSingle + 1, kSingle + 1, false},
      {kSingle + 101, kSingle + 1, false},
  };
  const std::string before(data.size() + 100, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} hint {}", c.object_offset, c.size_hint));
    LogCapture log(kLogInfo);
    stub_->ClearRequests();
    Context ctx;
    ctx.s3_key = "whole";
    ctx.local_file = dir_.Write("whole", before);
    ctx.object_offset = c.object_offset;
    ctx.size_hint = c.size_hint;
    if (!c.taken) {
      EXPECT_NE(io_->GetObject(ctx), Status::Ok);
      EXPECT_TRUE(Requests("GET").empty()) << "a part was fetched";
      EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == before);
      EXPECT_FALSE(log.LinesWith("than the").empty());
      continue;
    }
    ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
    const std::string file = config_test::ReadFile(ctx.local_file);
    const std::string want = data.substr(c.object_offset);
    EXPECT_TRUE(file.substr(0, want.size()) == want);
    EXPECT_EQ(file.substr(want.size()), before.substr(want.size()));
  }
}

TEST_F(AwsIOStubTest, LocalFileOpenAndSyncFailuresOfBothDownloadPaths) {
  stub_->PutObject("bkt", "f", Payload(2 * kSingle, 8));
  for (uint64_t length : {uint64_t{1000}, kSingle + 1}) {  // single, then a transfer
    SCOPED_TRACE(length);
    const char* function = length == 1000 ? "SingleGetObjectSync" : "MultiGetObjectSync";
    LogCapture log(kLogDbg);
    Context ctx;
    ctx.s3_key = "f";
    ctx.length = length;
    // A missing file is created.
    ctx.local_file = dir_.Path("new" + std::to_string(length));
    ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
    auto created = log.LinesWith("Created and opened chunk=" + ctx.local_file);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find(std::string(" ") + function + ":"), std::string::npos) << created[0];
    EXPECT_NE(created[0].find("[DBG]"), std::string::npos);
    // A file that can neither be opened nor created.
    ctx.local_file = dir_.Path("no-dir/f");
    EXPECT_NE(io_->GetObject(ctx), Status::Ok);
    auto failed = log.LinesWith("Failed to create+open chunk=" + ctx.local_file);
    ASSERT_FALSE(failed.empty());
    EXPECT_NE(failed[0].find("[ERR]"), std::string::npos);
    // The download arrives, but the file cannot be flushed to disk (a
    // character device takes writes and refuses fsync).
    ctx.local_file = "/dev/null";
    EXPECT_EQ(io_->GetObject(ctx), Status::LocalIoError);
    EXPECT_EQ(log.LinesWith("Failed to fsync info=(localf=/dev/null").size(), 1u);
  }
}

// Closes that fail (as a failed write-back on close would): the one of
// ordinal g_fail_close counts from 1.
std::atomic<int> g_closes{0};
std::atomic<int> g_fail_close{0};
int FailingClose(int fd) {
  ::close(fd);
  if (++g_closes != g_fail_close) return 0;
  errno = EIO;
  return -1;
}

TEST_F(AwsIOStubTest, FailedClosesOfBothDownloadPathsAreReported) {
  stub_->PutObject("bkt", "c", Payload(2 * kSingle, 9));
  s3::SetCloseFileForTest(FailingClose);
  struct Case {
    uint64_t length;  // single or through a transfer
    int fail;         // which close fails: the download's own, then the one after the fsync
    const char* line;
  } cases[] = {
      {1000, 1, "Failed to close chunk="},
      {1000, 2, "Failed to close info=(localf="},
      {kSingle + 1, 1, "close failed: Input/output error"},
      {kSingle + 1, 2, "Failed to close info=(localf="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + c.line);
    g_closes = 0;
    g_fail_close = c.fail;
    LogCapture log(kLogInfo);
    Context ctx;
    ctx.s3_key = "c";
    ctx.local_file = dir_.Path("c");
    ctx.length = c.length;
    EXPECT_EQ(io_->GetObject(ctx), Status::LocalIoError);
    EXPECT_FALSE(log.LinesWith(c.line).empty());
    EXPECT_TRUE(log.LinesWith("Failed to fsync").empty());
  }
  s3::SetCloseFileForTest(nullptr);
}

TEST_F(AwsIOStubTest, WholeDownloadIsSingleOnlyWithAHintUpToTheThreshold) {
  const std::string data = Payload(kSingle, 5);
  stub_->PutObject("bkt", "w", data);
  struct Case {
    int64_t hint;
    bool single;
  } cases[] = {{0, false}, {static_cast<int64_t>(kSingle), true}, {kSingle + 1, false}};
  for (const Case& c : cases) {
    stub_->ClearRequests();
    Context ctx;
    ctx.s3_key = "w";
    ctx.local_file = dir_.Path("w" + std::to_string(c.hint));
    ctx.size_hint = c.hint;
    ASSERT_EQ(io_->GetObject(ctx), Status::Ok) << c.hint;
    EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == data);
    // A transfer of a whole object learns its size first.
    EXPECT_EQ(Requests("HEAD").size(), c.single ? 0u : 1u) << c.hint;
  }
}

TEST_F(AwsIOStubTest, OwnerMetadataReadBackOrZeroForForeignObjects) {
  ASSERT_EQ(Put("m", "hello"), Status::Ok);
  Context got;
  got.s3_key = "m";
  got.local_file = dir_.Path("m");
  ASSERT_EQ(io_->GetObject(got), Status::Ok);
  EXPECT_EQ(got.uid, 1001u);
  EXPECT_EQ(got.gid, 1002u);
  EXPECT_EQ(got.project_id, 77u);
  EXPECT_EQ(got.stat_mtime_sec, 1700000000);
  EXPECT_EQ(got.stat_mtime_nsec, 5);
  EXPECT_EQ(got.stat_atime_sec, -3);
  EXPECT_EQ(got.stat_atime_nsec, 999999999);

  Context head;
  head.s3_key = "m";
  ASSERT_EQ(io_->HeadObject(head, false), Status::Ok);
  EXPECT_EQ(head.size, 5u);
  EXPECT_EQ(head.original_size, 5u);
  EXPECT_EQ(head.uid, 1001u);
  EXPECT_EQ(head.project_id, 77u);
  EXPECT_EQ(head.etag, s3::Hashing::Hex(s3::Hashing::Md5("hello", 5)));
  EXPECT_GT(head.last_modified_ms, 1600000000000);

  stub_->PutObject("bkt", "foreign", "x");
  Context f = got;
  f.s3_key = "foreign";
  f.local_file = dir_.Path("f");
  ASSERT_EQ(io_->GetObject(f), Status::Ok);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.gid, 0u);
  EXPECT_EQ(f.project_id, 0u);
  EXPECT_EQ(f.stat_mtime_sec, 0);
  EXPECT_EQ(f.stat_atime_nsec, 0);
}

TEST_F(AwsIOStubTest, RangePastTheEnd) {
  stub_->PutObject("bkt", "s", Payload(100), {{"varduid", "9"}});
  // Single: Ok with nothing written, and the caller's owner values kept.
  Context ctx;
  ctx.s3_key = "s";
  ctx.local_file = dir_.Write("s", "keep");
  ctx.object_offset = 1000;
  ctx.length = 10;
  ctx.uid = 5;
  ctx.gid = 6;
  ctx.project_id = 7;
  ctx.stat_mtime_sec = 8;
  ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
  EXPECT_EQ(config_test::ReadFile(ctx.local_file), "keep");
  EXPECT_EQ(ctx.uid, 5u);
  EXPECT_EQ(ctx.gid, 6u);
  EXPECT_EQ(ctx.project_id, 7u);
  EXPECT_EQ(ctx.stat_mtime_sec, 8);
  // Through a transfer it is reported.
  ctx.length = kSingle + 1;
  EXPECT_EQ(io_->GetObject(ctx), Status::S3InvalidRange);
  char* out = nullptr;
  EXPECT_EQ(io_->GetObjectToBuffer(ctx, &out), Status::S3InvalidRange);
  std::free(out);
}

TEST_F(AwsIOStubTest, ExpectedEtagChecks) {
  for (uint64_t length : {uint64_t{0}, kSingle + 10}) {
    SCOPED_TRACE(length);
    const std::string old_data = Payload(kSingle + 10, 1);
    stub_->PutObject("bkt", "e", old_data);
    Context head;
    head.s3_key = "e";
    ASSERT_EQ(io_->HeadObject(head, true), Status::Ok);
    const std::string old_etag = head.etag;
    const std::string new_data = Payload(kSingle + 10, 2);
    stub_->PutObject("bkt", "e", new_data);
    struct Case {
      std::string expected;
      Status status;
    } cases[] = {
        {"ETAG_INVALID", Status::Ok},
        {"", Status::Ok},
        {old_etag, Status::S3RemoteChanged},
        {"\"" + s3::Hashing::Hex(s3::Hashing::Md5(new_data.data(), new_data.size())) + "\"",
         Status::S3RemoteChanged}};
    for (const Case& c : cases) {
      Context ctx;
      ctx.s3_key = "e";
      ctx.local_file = dir_.Path("e");
      ctx.size_hint = static_cast<int64_t>(new_data.size());  // single for a whole object
      ctx.length = length;
      ctx.etag = c.expected;
      EXPECT_EQ(io_->GetObject(ctx), c.status) << c.expected;
      // The received bytes are in the file either way.
      EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == new_data);
      ctx.length = length ? length : new_data.size();
      char* out = nullptr;
      EXPECT_EQ(io_->GetObjectToBuffer(ctx, &out), c.status) << c.expected;
      std::free(out);
    }
  }
}

TEST_F(AwsIOStubTest, SingleRequestsFailOverToTheNextEndpoint) {
  LogCapture log(kLogInfo);
  io_->bucket_cfg.host = Host(1) + "," + Host(2) + "," + Host(3);
  stub_->AddFault(S3Stub::Fault::Status(503, "ServiceUnavailable").On("PUT"));
  ASSERT_EQ(Put("f", "data"), Status::Ok);
  auto puts = Requests("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].headers["host"], Host(1));
  EXPECT_EQ(puts[1].headers["host"], Host(2));
  EXPECT_EQ(log.LinesWith("Retry index=0 err=").size(), 1u) << log.Contents();
  EXPECT_EQ(log.LinesWith("key=f").size(), 1u);
  // The first endpoint stays down: the rotation goes on with 3, then 2.
  stub_->ClearRequests();
  for (int i = 0; i < 2; ++i) {
    Context ctx;
    ctx.s3_key = "f";
    ASSERT_EQ(io_->HeadObject(ctx, false), Status::Ok);
  }
  auto heads = Requests("HEAD");
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].headers["host"], Host(3));
  EXPECT_EQ(heads[1].headers["host"], Host(2));
  EXPECT_EQ(h_.pool->active_map(io_->bucket_cfg.id)->bits, (std::vector<bool>{false, true, true}));
}

TEST_F(AwsIOStubTest, DeadPortFailsOverAndRefusalsDoNot) {
  io_->bucket_cfg.host = "127.0.0.1:" + std::to_string(aws_io_test::DeadPort()) + "," + Host(1);
  ASSERT_EQ(Put("d", "data"), Status::Ok);
  EXPECT_EQ(Requests("PUT").size(), 1u);
  EXPECT_FALSE(PooledClient()->clients[0].active);

  // A refusal (not retryable) fails at once and marks nothing down.
  io_->bucket_cfg.host = Host(1) + "," + Host(2);
  io_->bucket_cfg.id = 8;
  stub_->ClearRequests();
  stub_->AddFault(S3Stub::Fault::Status(403, "AccessDenied").On("DELETE"));
  Context ctx;
  ctx.s3_key = "d";
  EXPECT_EQ(io_->DelObject(ctx), Status::S3Failed);
  EXPECT_EQ(Requests("DELETE").size(), 1u);
  EXPECT_EQ(PooledClient()->ActiveCount(), 2u);
}

TEST_F(AwsIOStubTest, WithNoActiveEndpointExactlyOneAttempt) {
  io_->bucket_cfg.host = Host(1) + "," + Host(2);
  auto client = h_.pool->Reference(io_->bucket_cfg, true);
  client->SetDown(&client->clients[0]);
  client->SetDown(&client->clients[1]);
  h_.pool->Release(io_->bucket_cfg, true);
  stub_->AddFault(S3Stub::Fault::Status(503, "ServiceUnavailable").Times(-1));
  Context ctx;
  ctx.s3_key = "x";
  EXPECT_EQ(io_->HeadObject(ctx, true), Status::S3InternalError);
  EXPECT_EQ(stub_->Requests().size(), 1u);
  ListObjectsContext list;
  list.bcfg = io_->bucket_cfg;
  list.batch = 10;
  list.marker = "kept";
  EXPECT_EQ(io_->ListObjects(list), Status::S3Failed);
  EXPECT_EQ(stub_->Requests().size(), 2u);
  EXPECT_EQ(list.marker, "kept");
}

TEST_F(AwsIOStubTest, ListingPagesThroughMoreThanAThousandKeys) {
  std::set<std::string> all;
  for (int i = 0; i < 2345; ++i) {
    const std::string key = fmt::format("dir/k{:05}", i);
    stub_->PutObject("bkt", key, "v");
    all.insert(key);
  }
  stub_->PutObject("bkt", "other", "v");
  for (bool next_marker : {false, true}) {
    SCOPED_TRACE(next_marker);
    stub_->SetListingNextMarker(next_marker);
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.prefix = "dir/";
    ctx.batch = 1000;
    std::vector<std::string> keys;
    int pages = 0;
    do {
      ASSERT_EQ(io_->ListObjects(ctx), Status::Ok);
      ASSERT_LT(++pages, 10) << "the listing does not advance";
      for (const ObjectMeta& o : ctx.objects) {
        keys.push_back(o.key);
        EXPECT_EQ(o.size, 1);
        EXPECT_FALSE(o.etag.empty());
        EXPECT_NE(o.etag.front(), '"');
        EXPECT_GT(o.last_modified_ms, 0);
        EXPECT_FALSE(o.create_flag_1 || o.create_flag_2);
      }
    } while (ctx.truncated);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(keys.size(), all.size());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), all);
  }
}

TEST_F(AwsIOStubTest, ListingEntriesThatLackMembersGetZeroValues) {
  using Fault = S3Stub::Fault;
  // Entries that lack members are listed with zero values.
  stub_->AddFault(Fault::Body200("<ListBucketResult><IsTruncated>TRUE</IsTruncated>"
                                 "<Contents><Key>a</Key></Contents>"
                                 "<Contents><Key>b</Key><Size>3</Size></Contents>"
                                 "</ListBucketResult>")
                      .On("GET"));
  ListObjectsContext ctx;
  ctx.bcfg = io_->bucket_cfg;
  ctx.batch = 10;
  ASSERT_EQ(io_->ListObjects(ctx), Status::Ok);
  ASSERT_EQ(ctx.objects.size(), 2u);
  EXPECT_EQ(ctx.objects.front().key, "a");
  EXPECT_EQ(ctx.objects.front().size, 0);
  EXPECT_EQ(ctx.objects.front().last_modified_ms, 0);
  EXPECT_EQ(ctx.objects.front().etag, "");
  EXPECT_EQ(ctx.objects.back().size, 3);
  EXPECT_TRUE(ctx.truncated);
  EXPECT_EQ(ctx.marker, "b");
}

TEST_F(AwsIOStubTest, TruncatedPagesMustGoOnAfterTheMarkerTheyWereAskedFrom) {
  using Fault = S3Stub::Fault;
  struct Page {
    std::string next_marker;
    std::vector<std::string> keys;
    bool truncated = true;
  };
  // A next marker that is not the page's last key is the store's token (as
  // moto makes them): only keys can be ordered.
  const std::string token = "5d84df28ba1ba325799cfa55cd7c031a";
  struct Case {
    const char* name;
    std::string asked;
    // The store's pages in turn, each asked with the marker the one before
    // gave; all but the last must be listed.
    std::vector<Page> pages;
    // The marker the last page gives to go on from; empty for a truncated
    // last page: that page is refused.
    std::string marker;
    std::vector<std::string> walk;  // the keys the walk gives, in order
    bool out_of_order = false;      // the walk logs that the store's order is not the keys'
  };
  std::vector<Case> cases = {
      // Key markers: the caller's, or a page's last key.
      {"no next marker and no entry", "m", {{"", {}}}, "", {}},
      {"no next marker, an empty last key", "m", {{"", {""}}}, "", {}},
      {"the same next marker again", "m", {{"m", {"k"}}}, "", {}},
      {"no next marker, last key equal to the marker", "m", {{"", {"m"}}}, "", {}},
      {"a next marker after the asked one", "m", {{"n", {"n"}}}, "n", {"n"}},
      {"no next marker, last key after the marker", "m", {{"", {"mm"}}}, "mm", {"mm"}},
      {"keys compare by their bytes", "z", {{"", {"\xc3\xa9"}}}, "\xc3\xa9", {"\xc3\xa9"}},
      {"the first page", "", {{"a", {"a"}}}, "a", {"a"}},
      // Keys before the one asked were not listed by the walk: they are
      // listed, and the store's order is not the keys'.
      {"a next marker before the asked one", "m", {{"a", {"a"}}}, "a", {"a"}, true},
      {"no next marker, last key before the marker", "m", {{"", {"l"}}}, "l", {"l"}, true},
      {"a next marker after the asked one, keys before it", "m", {{"n", {"k"}}}, "n", {"k"}, true},
      {"a last page before the asked key", "m", {{"a", {"b"}, false}}, "a", {"b"}, true},
      {"a page over the caller's marker", "b", {{"", {"a", "b", "c"}}}, "c", {"a", "c"}, true},
      {"a last page over the caller's marker",
       "m",
       {{"", {"k", "m", "n"}, false}},
       "",
       {"k", "n"},
       true},
      // The store's tokens.
      {"a token that sorts before the asked key",
       "sl/a/1",
       {{token, {"sl/a/2"}}},
       token,
       {"sl/a/2"}},
      {"a token over keys before the asked one", "m", {{token, {"k"}}}, token, {"k"}, true},
      {"a token asked again", "", {{token, {"k"}}, {token, {"l"}}}, "", {"k"}},
      {"after a token, the last key again", "", {{token, {"k"}}, {"t2", {"k"}}}, "t2", {"k"}},
      {"after a token, keys that go back",
       "",
       {{token, {"k"}}, {"t2", {"j"}}},
       "t2",
       {"k", "j"},
       true},
      {"after a token, keys that go on", "", {{token, {"k"}}, {"t2", {"l"}}}, "t2", {"k", "l"}},
      {"after a token, no next marker", "", {{token, {"k"}}, {"", {"l"}}}, "l", {"k", "l"}},
      {"after a token, its last page", "", {{token, {"k"}}, {"", {"l"}, false}}, "", {"k", "l"}},
      {"a last page at the last key listed after a token",
       "",
       {{token, {"k"}}, {"", {"j", "k"}, false}},
       "",
       {"k", "j"},
       true},
      // Pages that overlap: what was listed before is left out.
      {"tokens over pages that overlap",
       "",
       {{"t1", {"a", "b"}}, {"t2", {"a", "b", "c"}}, {"", {"c", "d"}, false}},
       "",
       {"a", "b", "c", "d"}},
      {"key markers over pages that overlap",
       "",
       {{"", {"a", "b"}}, {"", {"b", "c"}}, {"", {"d"}, false}},
       "",
       {"a", "b", "c", "d"}},
      {"next markers that are keys, over pages that overlap",
       "",
       {{"b", {"a", "b"}}, {"c", {"b", "c"}}, {"", {"c", "d"}, false}},
       "",
       {"a", "b", "c", "d"}},
      // Truncated pages that list nothing new: three in a row go on from
      // their next marker (taken as a token) and keep the walk's floor, a
      // fourth is refused.
      {"an empty page", "m", {{"t1", {}}}, "t1", {}},
      {"an empty page, then keys at the caller's marker",
       "m",
       {{"t1", {}}, {"t2", {"m"}}},
       "t2",
       {}},
      {"an empty page, then keys over the caller's marker",
       "m",
       {{"t1", {}}, {"", {"k", "m", "n"}, false}},
       "",
       {"k", "n"},
       true},
      {"two empty pages", "m", {{"t1", {}}, {"t2", {}}, {"", {"n"}, false}}, "", {"n"}},
      {"three empty pages after a token",
       "",
       {{token, {"k"}}, {"t1", {}}, {"t2", {}}, {"t3", {}}, {"t4", {"j", "k", "l"}}},
       "t4",
       {"k", "j", "l"},
       true},
      {"four empty pages after a token",
       "",
       {{token, {"k"}}, {"t1", {}}, {"t2", {}}, {"t3", {}}, {"t4", {}}},
       "",
       {"k"}},
      {"four empty pages from the caller's marker",
       "m",
       {{"t1", {}}, {"t2", {}}, {"t3", {}}, {"t4", {}}},
       "",
       {}},
      {"empty pages apart",
       "",
       {{"t1", {}},
        {"t2", {}},
        {"t3", {}},
        {"t4", {"a"}},
        {"t5", {}},
        {"t6", {}},
        {"t7", {}},
        {"", {"b"}, false}},
       "",
       {"a", "b"}},
      {"an empty page that gives its marker again", "", {{token, {"k"}}, {token, {}}}, "", {"k"}},
      {"pages that list only keys listed before",
       "",
       {{"t1", {"a", "b"}}, {"t2", {"a", "b"}}, {"t3", {"b"}}, {"t4", {"a", "b"}}, {"t5", {"b"}}},
       "",
       {"a", "b"}},
      {"three pages that list only keys listed before, then a new one",
       "",
       {{"t1", {"a", "b"}},
        {"t2", {"a", "b"}},
        {"t3", {"b"}},
        {"t4", {"a", "b"}},
        {"", {"b", "c"}, false}},
       "",
       {"a", "b", "c"}},
      // A marker asked before lists again what the walk had: going on from
      // it would go round for ever.
      {"two pages that give each other's marker",
       "",
       {{"", {"b"}}, {"", {"a"}}, {"", {"b"}}},
       "",
       {"b", "a"},
       true},
      {"tokens that come round again",
       "",
       {{"t1", {"a"}}, {"t2", {"b"}}, {"t1", {"c"}}},
       "",
       {"a", "b"}},
      // A store that starts its listing over with markers it has not given
      // before (a cursor that expired, a token another node does not know)
      // sends the keys of an earlier page again, in the same order: going on
      // would go round for ever, listing each key once a round.
      {"a store that starts over with fresh tokens",
       "",
       {{"tok0", {"a", "b"}}, {"tok1", {"c", "d"}}, {"tok2", {"a", "b"}}},
       "",
       {"a", "b", "c", "d"}},
      {"rounds of two pages of a key",
       "",
       {{"tok0", {"m"}}, {"tok1", {"a"}}, {"tok2", {"m"}}},
       "",
       {"m", "a"},
       true},
      {"rounds of three pages",
       "",
       {{"tok0", {"a"}}, {"tok1", {"b"}}, {"tok2", {"c"}}, {"tok3", {"a"}}},
       "",
       {"a", "b", "c"}},
      {"rounds with empty pages between",
       "",
       {{"tok0", {"a", "b"}},
        {"tok1", {}},
        {"tok2", {"c", "d"}},
        {"tok3", {}},
        {"tok4", {"a", "b"}}},
       "",
       {"a", "b", "c", "d"}},
      // Cut otherwise or in another order, a round lists keys of a page
      // before the one before it again, which no sound store does.
      {"an earlier page's keys in another order",
       "",
       {{"tok0", {"a", "b"}}, {"tok1", {"c"}}, {"tok2", {"b", "a"}}},
       "",
       {"a", "b", "c"}},
      {"a round cut otherwise",
       "",
       {{"tok0", {"a", "b"}}, {"tok1", {"c", "d"}}, {"tok2", {"a", "b", "c"}}},
       "",
       {"a", "b", "c", "d"}},
      // Pages unlike every one before go on when they list no key of a page
      // before the one before them again, and a last page ends the walk.
      {"an earlier page's bytes in other keys",
       "",
       {{"tok0", {"a", "b"}}, {"tok1", {"c"}}, {"tok2", {"ab"}}, {"", {"d"}, false}},
       "",
       {"a", "b", "c", "ab", "d"},
       true},
      {"a last page that repeats an earlier one",
       "",
       {{"tok0", {"a"}}, {"tok1", {"b"}}, {"", {"a"}, false}},
       "",
       {"a", "b", "a"},
       true},
      // A store whose order is not the keys' (s3rver's "a/b" before "a-c",
      // after markers compared as keys): only keys listed before are left
      // out, wherever they fall.
      {"a store out of order",
       "",
       {{"", {"a/b", "a-c"}}, {"", {"a/b", "a-d"}, false}},
       "",
       {"a/b", "a-c", "a-d"},
       true},
      {"out of order over several pages",
       "",
       {{"", {"a/b", "a-c"}}, {"", {"a/b", "a-d"}}, {"", {"a/b", "a-e"}, false}},
       "",
       {"a/b", "a-c", "a-d", "a-e"},
       true},
      {"out of order, keys below the floor not listed before",
       "",
       {{"", {"a/b", "a-c"}}, {"", {"a/b", "a-b", "a-c", "a-d"}, false}},
       "",
       {"a/b", "a-c", "a-b", "a-d"},
       true},
      {"out of order for the rest of the walk",
       "",
       {{"", {"a/b", "a-c"}}, {"", {"a-a", "a/b"}, false}},
       "",
       {"a/b", "a-c", "a-a"},
       true},
      {"a key twice on one page", "", {{"", {"b", "a", "b"}, false}}, "", {"b", "a"}, true},
      {"a key twice in a row", "", {{"", {"a", "a", "b"}, false}}, "", {"a", "b"}, true},
      // The first keys out of order at a page's start.
      {"a key below the one before, on the next page",
       "",
       {{"", {"a", "b"}}, {"", {"C", "d"}, false}},
       "",
       {"a", "b", "C", "d"},
       true},
      {"a key below the one before, after a token",
       "",
       {{"tok1", {"a", "b"}}, {"", {"C", "d"}, false}},
       "",
       {"a", "b", "C", "d"},
       true},
      {"keys in UTF-16 order, one a page",
       "",
       {{"", {"x\xf0\x9f\x98\x80"}}, {"", {"x\xef\xbd\x9e"}, false}},
       "",
       {"x\xf0\x9f\x98\x80", "x\xef\xbd\x9e"},
       true},
      {"a truncated page all below the key before",
       "",
       {{"", {"A", "b"}}, {"", {"C", "D"}}, {"", {"e"}, false}},
       "",
       {"A", "b", "C", "D", "e"},
       true},
  };
  // Keys of one std::hash value tell nothing of each other: pages and
  // markers of them go on, and a store that starts over with them or a
  // marker asked again are still refused.
  std::vector<std::string> same;
  FindKeysOfOneStdHash(2, &same);
  cases.push_back({"pages of keys of one std::hash",
                   "",
                   {{"tok0", {same[0], same[1]}}, {"tok1", {same[2], same[3]}}, {"", {}, false}},
                   "",
                   same});
  cases.push_back({"markers of one std::hash",
                   "",
                   {{"", {same[0]}}, {"", {same[1]}}, {"", {same[2]}}, {"", {same[3]}}},
                   same[3],
                   same});
  cases.push_back(
      {"a store that starts over on keys of one std::hash",
       "",
       {{"tok0", {same[0], same[1]}}, {"tok1", {same[2], same[3]}}, {"tok2", {same[0], same[1]}}},
       "",
       same});
  cases.push_back({"a marker of one std::hash asked again",
                   "",
                   {{"", {same[0]}}, {"", {same[1]}}, {"", {same[0]}}},
                   "",
                   {same[0], same[1]}});
  // Walks of more pages than the ones above: a marker or the keys of a page
  // from early on are found however many pages came since.
  for (const bool marker_again : {false, true}) {
    Case c{marker_again ? "a long walk that goes on from a marker asked early on"
                        : "a long walk that comes round to a page from early on",
           "",
           {},
           "",
           {}};
    constexpr int kPages = 200;
    for (int i = 0; i < kPages; ++i) {
      c.pages.push_back({fmt::format("t{}", i), {fmt::format("k{:03}", i)}});
      c.walk.push_back(c.pages.back().keys.front());
    }
    c.pages.push_back(marker_again ? Page{"t3", {"z"}} : Page{"t200", {"k003"}});
    cases.push_back(c);
  }
  auto body = [](const Page& p) {
    std::string page = fmt::format("<ListBucketResult><IsTruncated>{}</IsTruncated>",
                                   p.truncated ? "true" : "false");
    if (!p.next_marker.empty()) page += "<NextMarker>" + p.next_marker + "</NextMarker>";
    for (const std::string& key : p.keys) {
      page += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
    }
    return page + "</ListBucketResult>";
  };
  auto keys = [](const ListObjectsContext& ctx) {
    std::vector<std::string> out;
    for (const ObjectMeta& o : ctx.objects) out.push_back(o.key);
    return out;
  };
  // One row; a page that fails before the last ends the row only.
  auto walk_row = [&](const Case& c) {
    stub_->ClearFaults();
    for (const Page& p : c.pages) stub_->AddFault(Fault::Body200(body(p)).On("GET"));
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.marker = c.asked;
    ctx.batch = 10;
    ctx.objects.resize(3);
    LogCapture log(kLogWarn);
    std::vector<std::string> walk;
    for (size_t i = 0; i + 1 < c.pages.size(); ++i) {
      ASSERT_EQ(io_->ListObjects(ctx), Status::Ok) << "page " << i;
      ASSERT_TRUE(ctx.truncated);
      for (const std::string& key : keys(ctx)) walk.push_back(key);
    }
    const Page& last = c.pages.back();
    const bool refused = c.marker.empty() && last.truncated;
    const std::string asked = ctx.marker;
    const std::vector<std::string> held = keys(ctx);
    const Status listed = io_->ListObjects(ctx);
    if (refused) {
      EXPECT_EQ(listed, Status::S3Failed);
      EXPECT_EQ(ctx.marker, asked);
      EXPECT_EQ(keys(ctx), held);
    } else {
      EXPECT_EQ(listed, Status::Ok);
      EXPECT_EQ(ctx.marker, c.marker);
      EXPECT_EQ(ctx.truncated, last.truncated);
      for (const std::string& key : keys(ctx)) walk.push_back(key);
    }
    EXPECT_EQ(walk, c.walk);
    EXPECT_EQ(log.LinesWith("Failed to list objects req=").size(), refused ? 1u : 0u);
    EXPECT_EQ(log.LinesWith("Store lists keys out of order").size(), c.out_of_order ? 1u : 0u);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walk_row(c);
  }
}

// Keys that anyone who writes to a bucket can give one std::hash value are
// listed whole, in pages of 2 (each page's keys and each marker share the
// value of the ones before) and of 1000 (two pages of 1000 such keys).
TEST_F(AwsIOStubTest, KeysOfOneStdHashAreWalkedWhole) {
  std::vector<std::string> same;
  FindKeysOfOneStdHash(11, &same);
  for (const std::string& key : same) stub_->PutObject("bkt", key, "v");
  for (const bool next_marker : {false, true}) {
    stub_->SetListingNextMarker(next_marker);
    for (const uint32_t batch : {2u, 1000u}) {
      SCOPED_TRACE(fmt::format("batch {} next_marker {}", batch, next_marker));
      ListObjectsContext ctx;
      ctx.bcfg = io_->bucket_cfg;
      ctx.batch = batch;
      LogCapture log(kLogWarn);
      std::vector<std::string> walk;
      size_t pages = 0;
      do {
        ASSERT_EQ(io_->ListObjects(ctx), Status::Ok) << "page " << pages;
        ++pages;
        for (const ObjectMeta& o : ctx.objects) walk.push_back(o.key);
      } while (ctx.truncated && pages <= same.size());
      EXPECT_EQ(pages, (same.size() + batch - 1) / batch);
      EXPECT_EQ(walk, same);
      EXPECT_TRUE(log.LinesWith("Failed to list objects").empty());
    }
  }
}

// A walk whose keyed hash cannot be had fails its pages before any request,
// with the reason in its log line, and leaves the context as it was; a walk
// on a new context lists.
TEST_F(AwsIOStubTest, AWalkWithoutItsKeyedHashFailsBeforeAnyRequest) {
  stub_->PutObject("bkt", "a", "v");
  stub_->PutObject("bkt", "b", "v");
  for (const bool first_page : {true, false}) {
    SCOPED_TRACE(first_page);
    stub_->ClearRequests();
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.batch = 1;
    if (!first_page) {
      ASSERT_EQ(io_->ListObjects(ctx), Status::Ok);
    }
    const size_t sent = stub_->Requests().size();
    // The MAC takes keys of 16 bytes only.
    ListingWalk::SetHashForTest(ctx, KeyedHash(std::string(KeyedHash::kKeyBytes - 1, 'k')));
    const KeyedHash* hash = ListingWalk::HashForTest(ctx);
    ASSERT_TRUE(hash != nullptr && !hash->ok());
    const std::string marker = ctx.marker;
    LogCapture log(kLogWarn);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(io_->ListObjects(ctx), Status::S3Failed);
    EXPECT_EQ(stub_->Requests().size(), sent);
    EXPECT_EQ(ctx.marker, marker);
    EXPECT_EQ(log.LinesWith("Failed to list objects req=").size(), 2u);
    EXPECT_EQ(log.LinesWith("no keyed hash for the walk: " + hash->error()).size(), 2u);
  }
  ListObjectsContext fresh;
  fresh.bcfg = io_->bucket_cfg;
  fresh.batch = 10;
  ASSERT_EQ(io_->ListObjects(fresh), Status::Ok);
  EXPECT_EQ(fresh.objects.size(), 2u);
  const KeyedHash* hash = ListingWalk::HashForTest(fresh);
  ASSERT_NE(hash, nullptr);
  EXPECT_TRUE(hash->ok()) << hash->error();
}

// The keys of a walk of `ctx` from where it is to its end, in pages of its
// batch; empty after a failed page.
std::vector<std::string> WalkOn(AwsIO& io, ListObjectsContext& ctx) {
  std::vector<std::string> keys;
  for (int pages = 0; pages < 100; ++pages) {
    if (io.ListObjects(ctx) != Status::Ok) return {};
    for (const ObjectMeta& o : ctx.objects) keys.push_back(o.key);
    if (!ctx.truncated) return keys;
  }
  ADD_FAILURE() << "the walk does not end";
  return {};
}

// A context moved from, by construction or assignment, before its walk's
// first page or after one, fails its next pages with a WARN that says why
// and sends no request, even with its fields set again; the context it went
// to goes on with its walk to the end, and one assigned anew to the one
// moved from walks again.
TEST_F(AwsIOStubTest, AContextMovedFromFailsItsNextPageWithoutARequest) {
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(fmt::format("k{}", i));
    stub_->PutObject("bkt", all.back(), "v");
  }
  for (const bool first_page : {true, false}) {
    for (const bool by_assignment : {false, true}) {
      SCOPED_TRACE(fmt::format("first_page {} by_assignment {}", first_page, by_assignment));
      ListObjectsContext from;
      from.bcfg = io_->bucket_cfg;
      from.batch = 2;
      if (!first_page) {
        ASSERT_EQ(io_->ListObjects(from), Status::Ok);
      }
      const std::string marker = from.marker;
      ListObjectsContext assigned;
      std::optional<ListObjectsContext> built;
      ListObjectsContext* to = &assigned;
      if (by_assignment) {
        assigned = std::move(from);
      } else {
        to = &built.emplace(std::move(from));
      }
      // Its fields set again, as a caller that reuses the record would.
      from.bcfg = io_->bucket_cfg;
      from.batch = 2;
      from.marker = marker;
      stub_->ClearRequests();
      {
        LogCapture log(kLogWarn);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(io_->ListObjects(from), Status::S3Failed);
        EXPECT_TRUE(stub_->Requests().empty());
        EXPECT_EQ(log.LinesWith("Failed to list objects req=").size(), 2u);
        EXPECT_EQ(log.LinesWith("the context was moved from").size(), 2u);
      }
      EXPECT_EQ(to->marker, marker);
      const std::vector<std::string> rest(all.begin() + (first_page ? 0 : 2), all.end());
      EXPECT_EQ(WalkOn(*io_, *to), rest);
      from = ListObjectsContext();
      from.bcfg = io_->bucket_cfg;
      from.batch = 2;
      EXPECT_EQ(WalkOn(*io_, from), all);
    }
  }
}

// A context copied mid-walk, by construction or over a context of another
// walk, goes on with a walk of its own that knows the pages before: it
// refuses a page that lists the first keys again under a fresh token, as
// the walk it was copied from would and a new walk would not. Each then
// walks to the end, the copy first, and lists the keys left once.
TEST_F(AwsIOStubTest, ACopiedContextGoesOnWithAWalkOfItsOwn) {
  using Fault = S3Stub::Fault;
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(fmt::format("k{}", i));
    stub_->PutObject("bkt", all.back(), "v");
  }
  const std::vector<std::string> rest(all.begin() + 4, all.end());
  for (const bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment);
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.batch = 2;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(io_->ListObjects(ctx), Status::Ok);
    ListObjectsContext other;
    other.bcfg = io_->bucket_cfg;
    other.batch = 3;
    ASSERT_EQ(io_->ListObjects(other), Status::Ok);
    ListObjectsContext* copy = &other;
    std::optional<ListObjectsContext> built;
    if (by_assignment) {
      other = ctx;
    } else {
      copy = &built.emplace(ctx);
    }
    EXPECT_EQ(copy->marker, "k3");
    EXPECT_EQ(copy->batch, 2u);
    stub_->AddFault(
        Fault::Body200(
            "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>t9</NextMarker>"
            "<Contents><Key>k0</Key></Contents><Contents><Key>k1</Key></Contents>"
            "</ListBucketResult>")
            .On("GET"));
    {
      LogCapture log(kLogWarn);
      EXPECT_EQ(io_->ListObjects(*copy), Status::S3Failed);
      EXPECT_EQ(log.LinesWith("the store started its listing over").size(), 1u);
    }
    EXPECT_EQ(copy->marker, "k3");
    LogCapture log(kLogWarn);
    EXPECT_EQ(WalkOn(*io_, *copy), rest);
    EXPECT_EQ(WalkOn(*io_, ctx), rest);
    EXPECT_TRUE(log.LinesWith("Failed to list objects").empty());
  }
}

// Stores that start their listing over, each round cut otherwise than the
// one before, so that no page comes back key for key: pages that grow by a
// key each round; pages of one size over a round that is not a whole
// number of them, so that a page runs on from the round's end into the next
// round's start; and a first key gone each round. Rounds of 3 pages of 10
// keys, where the walk keeps every key, and of 10 pages of 1000 keys past
// the walk's first 66000 keys, where it keeps a sample. The walk ends
// S3Failed before the second round has listed 1000 keys again (the sample
// misses a page of about 1000 keys with a chance of (63/64)^1000, 1.5e-7),
// having listed every key up to there, none more than twice.
TEST_F(AwsIOStubTest, AStoreThatStartsOverCutOtherwiseEndsTheWalk) {
  using Fault = S3Stub::Fault;
  enum class Restart { kGrowingPages, kPagesAcrossRounds, kFirstKeyGone };
  struct Case {
    const char* name;
    Restart restart;
    size_t page;    // keys of a page in the first round
    size_t pages;   // pages of the first round
    size_t before;  // keys listed before the first round, in pages of 1000
  };
  const Case cases[] = {
      {"pages that grow each round", Restart::kGrowingPages, 10, 3, 0},
      {"pages across rounds", Restart::kPagesAcrossRounds, 10, 3, 0},
      {"the first key gone each round", Restart::kFirstKeyGone, 10, 3, 0},
      {"pages of 1000 that grow each round, past 66000 keys", Restart::kGrowingPages, 1000, 10,
       66000},
      {"pages of 1000 across rounds, past 66000 keys", Restart::kPagesAcrossRounds, 1000, 10,
       66000},
      {"pages of 1000, the first key gone each round, past 66000 keys", Restart::kFirstKeyGone,
       1000, 10, 66000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store's keys in its order, each page with a token of its own.
    std::vector<std::vector<std::string>> script;
    for (size_t i = 0; i < c.before; i += 1000) {
      script.emplace_back();
      for (size_t k = i; k < std::min(c.before, i + 1000); ++k) {
        script.back().push_back(fmt::format("a{:06}", k));
      }
    }
    // Rounds of the round's keys (one page fewer a key for pages across
    // rounds); four rounds are more than any walk should take.
    const size_t round_keys =
        c.page * c.pages - (c.restart == Restart::kPagesAcrossRounds ? c.page / 10 : 0);
    auto key = [](size_t k) { return fmt::format("r{:06}", k); };
    if (c.restart == Restart::kPagesAcrossRounds) {
      for (size_t k = 0; k < 4 * round_keys; k += c.page) {
        script.emplace_back();
        for (size_t j = k; j < k + c.page; ++j) script.back().push_back(key(j % round_keys));
      }
    } else {
      for (size_t round = 0; round < 4; ++round) {
        const size_t page = c.restart == Restart::kGrowingPages ? c.page + round : c.page;
        const size_t first = c.restart == Restart::kFirstKeyGone ? round : 0;
        for (size_t k = first; k < round_keys; k += page) {
          script.emplace_back();
          for (size_t j = k; j < std::min(round_keys, k + page); ++j) {
            script.back().push_back(key(j));
          }
        }
      }
    }
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.batch = 2000;
    LogCapture log(kLogWarn);
    std::map<std::string, int> listed;
    size_t again = 0;  // keys of the rounds after the first listed by the walk
    Status status = Status::Ok;
    size_t pages = 0;
    for (; pages < script.size() && status == Status::Ok; ++pages) {
      std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>" +
                         fmt::format("tok{}", pages) + "</NextMarker>";
      for (const std::string& k : script[pages]) {
        body += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
      }
      stub_->ClearFaults();
      stub_->AddFault(Fault::Body200(body + "</ListBucketResult>").On("GET"));
      status = io_->ListObjects(ctx);
      if (status != Status::Ok) break;
      for (const ObjectMeta& o : ctx.objects) again += ++listed[o.key] > 1 ? 1 : 0;
    }
    RecordProperty(fmt::format("pages_listed_{}", static_cast<int>(&c - cases)),
                   static_cast<int>(pages));
    EXPECT_EQ(status, Status::S3Failed) << pages << " pages";
    EXPECT_LT(again, 1000u);
    EXPECT_EQ(log.LinesWith("the store started its listing over").size(), 1u);
    // Every key of the pages before the first that holds a key again.
    std::set<std::string> sent;
    for (const std::vector<std::string>& page : script) {
      if (std::any_of(page.begin(), page.end(),
                      [&](const std::string& k) { return sent.count(k) != 0; }))
        break;
      sent.insert(page.begin(), page.end());
    }
    EXPECT_GE(sent.size(), c.before + c.page * (c.pages - 1));
    for (const std::string& k : sent) EXPECT_GE(listed[k], 1) << k;
    EXPECT_EQ(
        std::count_if(listed.begin(), listed.end(), [](const auto& k) { return k.second > 2; }), 0);
  }
}

TEST_F(AwsIOStubTest, KeysWithDotComponentsReachTheStoreUnchanged) {
  for (const std::string key : {"a/../b", "./x", "..", "d/./e/.", "f//g"}) {
    SCOPED_TRACE(key);
    stub_->ClearRequests();
    Context up = aws_io_test::PutContext(dir_, "dots", "v" + key);
    up.s3_key = key;
    ASSERT_EQ(io_->PutObject(up), Status::Ok);
    EXPECT_EQ(Stored(key), "v" + key);
    auto puts = Requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].key, key);
    Context ctx;
    ctx.s3_key = key;
    ctx.local_file = dir_.Path("dots");
    ctx.length = key.size() + 1;
    ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
    EXPECT_EQ(config_test::ReadFile(ctx.local_file).substr(0, key.size() + 1), "v" + key);
    EXPECT_EQ(Requests("GET").at(0).key, key);
  }
}

TEST_F(AwsIOStubTest, JointUploadNumbersPartsByBaseAndStride) {
  const std::string file = Payload(10 * kSmallPart, 6);
  std::string upload_id;
  ASSERT_EQ(io_->CreateMultipartUploadID(io_->bucket_cfg, "joint", upload_id), Status::Ok);
  ASSERT_FALSE(upload_id.empty());
  auto creates = Requests("POST");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].headers["content-type"], "text/plain");

  JointPutContext ctx;
  ctx.bucket_cfg = io_->bucket_cfg;
  ctx.key = "joint";
  ctx.local_file = dir_.Write("joint", file);
  ctx.upload_id = upload_id;
  ctx.part_size = kSmallPart;
  ctx.part_no_base = 0;
  ctx.part_no_stride = 3;
  ctx.start_offset = 1000;
  ctx.end_offset = 1000 + 5 * kSmallPart / 2;  // 2.5 parts
  stub_->ClearRequests();
  ASSERT_EQ(io_->PutJointObject(ctx), Status::Ok);
  std::vector<int> numbers;
  for (const JointPutCompletedPart& p : ctx.parts) {
    numbers.push_back(p.part_number);
    EXPECT_EQ(p.etag.front(), '"');
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 4, 7}));
  auto parts = Requests("PUT");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].body_size, kSmallPart / 2);
  for (const S3Stub::Request& r : parts) EXPECT_FALSE(r.headers.at("content-md5").empty());

  // An empty range sends nothing.
  JointPutContext empty = ctx;
  empty.parts.clear();
  empty.start_offset = empty.end_offset;
  EXPECT_EQ(io_->PutJointObject(empty), Status::Ok);
  EXPECT_TRUE(empty.parts.empty());

  // One more part from memory, numbered base + 1.
  JointPutContext mem = ctx;
  mem.parts.clear();
  mem.part_no_base = 7;
  std::string tail = "tail bytes";
  ASSERT_EQ(io_->PutJointObjectFromBuffer(mem, tail.data(), static_cast<long>(tail.size())),
            Status::Ok);
  ASSERT_EQ(mem.parts.size(), 1u);
  EXPECT_EQ(mem.parts.front().part_number, 8);

  std::list<JointPutCompletedPart> all;
  all.push_back(mem.parts.front());
  all.push_back(ctx.parts.back());               // 7
  all.push_back(ctx.parts.front());              // 1
  all.push_back(*std::next(ctx.parts.begin()));  // 4
  std::string new_etag = "unchanged";
  ASSERT_EQ(io_->CompleteMultipartUpload(io_->bucket_cfg, "joint", upload_id, all, new_etag),
            Status::Ok);
  numbers.clear();
  for (const JointPutCompletedPart& p : all) numbers.push_back(p.part_number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 4, 7, 8}));
  EXPECT_NE(new_etag, "unchanged");
  EXPECT_NE(new_etag.front(), '"');
  EXPECT_TRUE(Stored("joint") == file.substr(1000, 5 * kSmallPart / 2) + tail);
}

TEST_F(AwsIOStubTest, MultipartFailures) {
  LogCapture log(kLogDbg);
  // A refused create answers S3Failed, leaves the id as it was and logs no
  // failure line.
  stub_->AddFault(S3Stub::Fault::Status(403, "AccessDenied").On("POST", "", "uploads"));
  std::string id = "before";
  EXPECT_EQ(io_->CreateMultipartUploadID(io_->bucket_cfg, "k", id), Status::S3Failed);
  EXPECT_EQ(id, "before");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
  ASSERT_EQ(io_->CreateMultipartUploadID(io_->bucket_cfg, "k", id), Status::Ok);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id, "before");

  // A failing part keeps the parts before it.
  JointPutContext ctx;
  ctx.bucket_cfg = io_->bucket_cfg;
  ctx.key = "k";
  ctx.local_file = dir_.Write("k", Payload(3 * 1000));
  ctx.upload_id = id;
  ctx.part_size = 1000;
  ctx.part_no_stride = 1;
  ctx.end_offset = 3000;
  stub_->AddFault(S3Stub::Fault::Status(400, "InvalidPart").On("PUT", "", "partNumber=2"));
  EXPECT_EQ(io_->PutJointObject(ctx), Status::S3Failed);
  ASSERT_EQ(ctx.parts.size(), 1u);
  EXPECT_EQ(log.LinesWith("Failed to put local=").size(), 1u);

  // A range past the file's end is refused before it is sent.
  ctx.parts.clear();
  ctx.end_offset = 5000;
  ctx.start_offset = 3000;
  stub_->ClearRequests();
  EXPECT_EQ(io_->PutJointObject(ctx), Status::LocalIoError);
  EXPECT_EQ(stub_->Requests().size(), 0u);

  // A failed completion leaves new_etag and sorts the parts.
  std::list<JointPutCompletedPart> parts = {{3, "\"c\""}, {1, "\"a\""}, {2, "\"b\""}};
  std::string etag = "before";
  EXPECT_EQ(io_->CompleteMultipartUpload(io_->bucket_cfg, "k", "no-such-upload", parts, etag),
            Status::S3Failed);
  EXPECT_EQ(etag, "before");
  EXPECT_EQ(parts.front().part_number, 1);
  EXPECT_EQ(parts.back().part_number, 3);
  EXPECT_EQ(log.LinesWith("Failed to complete multipart upload upload_id=no-such-upload").size(),
            1u);
}

TEST_F(AwsIOStubTest, TransferRetriesOnceThenFailsOverToTheNextEndpoint) {
  LogCapture log(kLogInfo);
  // Nothing listens on the first endpoint: both tries there fail
  // retryably, then the second endpoint answers.
  io_->bucket_cfg.host = "127.0.0.1:" + std::to_string(aws_io_test::DeadPort()) + "," + Host(2);
  const std::string data = Payload(3 * kSmallPart, 8);
  stub_->PutObject("bkt", "t", data);
  Context ctx;
  ctx.s3_key = "t";
  ctx.local_file = dir_.Path("t");
  ctx.length = data.size();  // above T_single, below T_sfile: small-file class
  ASSERT_EQ(io_->GetObject(ctx), Status::Ok);
  EXPECT_TRUE(config_test::ReadFile(ctx.local_file) == data);
  EXPECT_EQ(h_.pauses->pauses(), (std::vector<long>{1000, 1000}));
  EXPECT_EQ(log.LinesWith("Failed to download file. Will retry.").size(), 1u);
  EXPECT_EQ(log.LinesWith("Retry index=0 err=").size(), 1u) << log.Contents();
  EXPECT_EQ(h_.pool->active_map(io_->bucket_cfg.id)->bits, (std::vector<bool>{false, true}));
  auto gets = Requests("GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.back().headers["host"], Host(2));

  // A whole object (small-file class by its length of 0) learns its size
  // on the endpoint that answers, so the large-file manager that takes over
  // there plans it: parts of the pool's buffer size, not the small-file part
  // size.
  stub_->ClearRequests();
  h_.pauses->Clear();
  io_->bucket_cfg.id = 8;
  io_->bucket_cfg.host = "127.0.0.1:" + std::to_string(aws_io_test::DeadPort()) + "," + Host(2);
  Context whole;
  whole.s3_key = "t";
  whole.local_file = dir_.Path("t-whole");
  ASSERT_EQ(io_->GetObject(whole), Status::Ok);
  EXPECT_TRUE(config_test::ReadFile(whole.local_file) == data);
  uint64_t largest = 0;
  for (S3Stub::Request& g : Requests("GET")) {
    const std::string& range = g.headers["range"];
    const uint64_t first = std::stoull(range.substr(6));
    const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
    largest = std::max(largest, last - first + 1);
  }
  EXPECT_EQ(largest, kSingle);

  // One retryable failure of an upload: one WARN line, one pause, Ok.
  h_.pauses->Clear();
  stub_->AddFault(S3Stub::Fault::Status(503, "SlowDown").On("PUT").Times(1));
  ASSERT_EQ(Put("u", Payload(kSingle + 5)), Status::Ok);
  EXPECT_EQ(h_.pauses->pauses(), (std::vector<long>{1000}));
  EXPECT_EQ(log.LinesWith("Failed to upload file. Will retry.").size(), 1u);

  // A refusal stops at once: no pause, nothing marked down.
  h_.pauses->Clear();
  io_->bucket_cfg.id = 9;
  io_->bucket_cfg.host = Host(1) + "," + Host(2);
  stub_->AddFault(S3Stub::Fault::Status(403, "AccessDenied").On("GET").Times(-1));
  EXPECT_EQ(io_->GetObject(ctx), Status::S3Failed);
  EXPECT_TRUE(h_.pauses->pauses().empty());
  EXPECT_EQ(PooledClient()->ActiveCount(), 2u);
  EXPECT_EQ(log.LinesWith("Failed to download file. Will not retry.").size(), 1u);
}

TEST_F(AwsIOStubTest, RetryableFailuresEverywhereEndAfterTwoTriesPerEndpoint) {
  io_->bucket_cfg.host = Host(1) + "," + Host(2);
  stub_->PutObject("bkt", "t", Payload(2 * kSingle));
  stub_->AddFault(S3Stub::Fault::Status(500, "InternalError").On("GET").Times(-1));
  Context ctx;
  ctx.s3_key = "t";
  ctx.local_file = dir_.Path("t");
  ctx.length = 2 * kSingle;
  EXPECT_EQ(io_->GetObject(ctx), Status::S3InternalError);
  // Two tries on each endpoint, then two on the endpoint handed out with
  // none active: six tries, a pause before each but the first.
  EXPECT_EQ(h_.pauses->pauses().size(), 5u);
  EXPECT_EQ(PooledClient()->ActiveCount(), 0u);
  std::vector<std::string> hosts;
  for (const S3Stub::Request& r : Requests("GET")) {
    if (hosts.empty() || hosts.back() != r.headers.at("host"))
      hosts.push_back(r.headers.at("host"));
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{Host(1), Host(2), Host(1)}));
}

TEST_F(AwsIOStubTest, AbortPredicateStopsTransfersThatCarryAContext) {
  std::atomic<int> asked{0};
  std::atomic<bool> abort{true};
  S3BucketCfg cfg = io_->bucket_cfg;
  io_->InitForOsd(3, 4, true, cfg, [&](uint16_t a, uint16_t b, bool flag, bool fourth) {
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(fourth);
    ++asked;
    return abort.load();
  });
  EXPECT_FALSE(io_->abort_pred);
  // Slow parts: the abort comes while most are still to go.
  stub_->AddFault(S3Stub::Fault::Delay(50).On("PUT", "", "partNumber").Times(-1));
  const std::string data = Payload(kSmallFile + kSingle, 9);
  EXPECT_EQ(Put("ab", data), Status::S3Aborted);
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(stub_->OpenUploads(), 0u);

  abort = false;
  EXPECT_EQ(Put("ab", data), Status::Ok);
  EXPECT_TRUE(Stored("ab") == data);

  // A download with skip_abort_check is never offered to the predicate.
  abort = true;
  asked = 0;
  Context ctx;
  ctx.s3_key = "ab";
  ctx.local_file = dir_.Path("ab");
  ctx.length = data.size();
  ctx.skip_abort_check = true;
  EXPECT_EQ(io_->GetObject(ctx), Status::Ok);
  EXPECT_EQ(asked.load(), 0);
  ctx.skip_abort_check = false;
  EXPECT_EQ(io_->GetObject(ctx), Status::S3Aborted);
  EXPECT_GE(asked.load(), 1);
}

TEST_F(AwsIOStubTest, LocalFileFailuresAreReported) {
  stub_->PutObject("bkt", "l", Payload(2 * kSingle));
  struct Case {
    std::string file;
    Status status;
  } cases[] = {
      {"/dev/full", Status::LocalNoSpace},  // every write fails with ENOSPC
      {dir_.Path("no-dir/file"), Status::LocalIoError},
  };
  for (const Case& c : cases) {
    // A single request, then a transfer.
    for (uint64_t length : {uint64_t{1000}, kSingle + 1}) {
      Context ctx;
      ctx.s3_key = "l";
      ctx.local_file = c.file;
      ctx.length = length;
      EXPECT_EQ(io_->GetObject(ctx), c.status) << c.file << " " << length;
    }
  }
  // An upload whose file is missing is refused before anything is sent.
  stub_->ClearRequests();
  Context up;
  up.s3_key = "l";
  up.local_file = dir_.Path("missing");
  up.size = 10;
  EXPECT_EQ(io_->PutObject(up), Status::LocalOpenFailed);
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(AwsIOStubTest, BufferDownloadWithoutLengthFailsBeforeAnyRequest) {
  stub_->PutObject("bkt", "z", Payload(100));
  for (int64_t hint : {int64_t{50}, int64_t{0}}) {  // single, then through a transfer
    Context ctx;
    ctx.s3_key = "z";
    ctx.size_hint = hint;
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(io_->GetObjectToBuffer(ctx, &out), Status::S3Failed) << hint;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(AwsIOStubTest, NoEndpointsFailWithoutARequest) {
  io_->bucket_cfg.host = "";
  Context ctx;
  ctx.s3_key = "n";
  ctx.local_file = dir_.Write("n", "data");
  ctx.size = 4;
  EXPECT_EQ(io_->PutObject(ctx), Status::S3Failed);
  EXPECT_EQ(io_->HeadObject(ctx, true), Status::S3Failed);
  ctx.length = 2 * kSingle;
  EXPECT_EQ(io_->GetObject(ctx), Status::S3Failed);
  ctx.size = 2 * kSingle;
  ctx.local_file = dir_.Write("n", Payload(2 * kSingle));
  EXPECT_EQ(io_->PutObject(ctx), Status::S3Failed);
  std::string id;
  EXPECT_EQ(io_->CreateMultipartUploadID(io_->bucket_cfg, "n", id), Status::S3Failed);
  EXPECT_EQ(id, "");
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(AwsIOStubTest, HeadAndDeleteOfMissingKeys) {
  for (bool quiet : {false, true}) {
    LogCapture log(kLogDbg);
    Context ctx;
    ctx.s3_key = "missing";
    EXPECT_EQ(io_->HeadObject(ctx, quiet), Status::S3NotFound);
    auto lines = log.LinesWith("Failed to head object=missing err=16");
    ASSERT_EQ(lines.size(), 1u) << log.Contents();
    EXPECT_NE(lines[0].find(quiet ? "[DBG]" : "[WARN]"), std::string::npos) << lines[0];
  }
  Context del;
  del.s3_key = "missing";
  EXPECT_EQ(io_->DelObject(del), Status::Ok);
  stub_->PutObject("bkt", "present", "x");
  del.s3_key = "present";
  EXPECT_EQ(io_->DelObject(del), Status::Ok);
  EXPECT_TRUE(stub_->Keys("bkt").empty());
}

// ---- the interface and its records ----

class OtherIO : public S3IO {
 public:
  Status GetObject(Context&) override { return Status::S3Failed; }
  Status HeadObject(Context&, bool) override { return Status::S3Failed; }
  Status PutObject(Context&) override { return Status::S3Failed; }
  Status DelObject(Context&) override { return Status::S3Failed; }
  Status ListObjects(ListObjectsContext&) override { return Status::S3Failed; }
  Status CreateMultipartUploadID(const S3BucketCfg&, const std::string&, std::string&) override {
    return Status::S3Failed;
  }
  Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                 std::list<JointPutCompletedPart>&, std::string&) override {
    return Status::S3Failed;
  }
  Status PutJointObject(JointPutContext&) override { return Status::S3Failed; }
  BucketTestResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
};

TEST(S3IOTest, SlotsDefaultsAndTheAbortPredicate) {
  EXPECT_EQ(VtableSlot(&S3IO::InitForOsd), 0);
  EXPECT_EQ(VtableSlot(&S3IO::GetObject), 1);
  EXPECT_EQ(VtableSlot(&S3IO::HeadObject), 2);
  EXPECT_EQ(VtableSlot(&S3IO::PutObject), 3);
  EXPECT_EQ(VtableSlot(&S3IO::DelObject), 4);
  EXPECT_EQ(VtableSlot(&S3IO::ListObjects), 5);
  EXPECT_EQ(VtableSlot(&S3IO::CreateMultipartUploadID), 6);
  EXPECT_EQ(VtableSlot(&S3IO::CompleteMultipartUpload), 7);
  EXPECT_EQ(VtableSlot(&S3IO::PutJointObject), 8);
  EXPECT_EQ(VtableSlot(&S3IO::PutJointObjectFromBuffer), 9);
  EXPECT_EQ(VtableSlot(&S3IO::GetObjectToBuffer), 10);
  EXPECT_EQ(VtableSlot(&S3IO::TestBucket), 11);

  OtherIO other;
  JointPutContext joint;
  Context ctx;
  char* out = nullptr;
  EXPECT_EQ(other.PutJointObjectFromBuffer(joint, nullptr, 0), Status::Ok);
  EXPECT_EQ(other.GetObjectToBuffer(ctx, &out), Status::Ok);
  EXPECT_EQ(out, nullptr);
  S3BucketCfg cfg;
  cfg.id = 4;
  other.InitForOsd(1, 2, true, cfg, [](uint16_t, uint16_t, bool, bool) { return true; });
  EXPECT_TRUE(other.abort_pred);  // the base keeps its own copy
  EXPECT_EQ(other.bucket_cfg.id, 4u);

  AwsS3ClientPool pool;
  for (S3LibraryType type : {S3LibraryType{0}, S3LibraryType{255}}) {
    auto io = CreateS3IO(type, &pool);
    ASSERT_NE(dynamic_cast<AwsIO*>(io.get()), nullptr);
    EXPECT_EQ(io->owner_id_1, 0);
    EXPECT_FALSE(io->owner_flag);
    EXPECT_EQ(io->bucket_cfg.protocol, 255);
    EXPECT_FALSE(io->abort_pred);
  }
  LogCapture log(kLogInfo);
  auto io = CreateS3IO(1, nullptr);
  EXPECT_EQ(log.LinesWith("Unexpected condition ").size(), 1u);

  io->InitForOsd(5, 6, true, cfg, [](uint16_t a, uint16_t, bool, bool) { return a == 5; });
  EXPECT_FALSE(io->abort_pred);
  ASSERT_TRUE(ShouldAbortAwsTask);
  EXPECT_TRUE(ShouldAbortAwsTask(5, 0, false, false));
  EXPECT_EQ(io->owner_id_2, 6);
  io->InitForOsd(5, 6, true, cfg, nullptr);
  EXPECT_FALSE(ShouldAbortAwsTask);
  EXPECT_EQ(log.LinesWith("Unexpected condition ShouldAbortAwsTask not callable").size(), 1u);
}

TEST(S3IOTest, RecordsAndTexts) {
  ListObjectsContext list;
  list.prefix = "dir/";
  list.batch = 1000;
  list.bcfg.access = "AKIA";
  const std::string text = list.ToStr();
  EXPECT_EQ(text.rfind("(bcfg=(host= bucket=0."), 0u) << text;
  EXPECT_TRUE(text.ends_with(" prefix=dir/ marker= batch=1000)")) << text;
  EXPECT_EQ(text.find("AKIA"), std::string::npos);

  std::list<JointPutCompletedPart> parts = {{3, "c"}, {1, "a"}, {2, "b1"}, {2, "b2"}};
  parts.sort(JointPutCompletedPart::Compare);
  std::vector<std::string> order;
  for (const auto& p : parts) order.push_back(p.etag);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));

  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::EXACT_OBJECT_ALREADY_EXISTS),
            "exact-object-already-exists");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::NOT_STARTED), "not-started");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::IN_PROGRESS), "in-progress");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::CANCELED), "canceled");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::FAILED), "failed");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::COMPLETED), "completed");
  EXPECT_EQ(AwsIO::StatusToStr(s3::TransferStatus::ABORTED), "aborted");
  EXPECT_EQ(AwsIO::StatusToStr(static_cast<s3::TransferStatus>(9)), "unknown");

  Context fresh;
  EXPECT_EQ(fresh.uid + fresh.gid + fresh.project_id + fresh.size + fresh.length, 0u);
  EXPECT_TRUE(fresh.etag.empty() && fresh.s3_key.empty() && !fresh.skip_abort_check);
}

}  // namespace
}  // namespace tiering
