// Transfer manager against the fault-injecting stub (part planning, the
// parts-in-flight bound, Content-MD5, ranged and whole downloads into files
// and buffers, failures, retries on the same handle and aborts from a
// progress callback), then against moto, awscli and s3rver.
#include "tiering/s3/transfer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/ends_within.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_stub.h"
#include "testing/s3/s3rver_fixture.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/s3_client_test_util.h"

namespace s3 {
namespace {

using s3_test::Payload;

// Exercises TransferManager end to end: a fixture builds a manager over a client and a small
// executor, a test starts a transfer, blocks in WaitUntilFinished, and only then reads the handle,
// the stored object and the requests the stub recorded. Faults are queued before the transfer they
// should hit, and the request log is cleared wherever a later phase is counted on its own. Target
// factories and callbacks capture test locals by reference, so a transfer must have ended before
// those locals go away. Tests that depend on the order of parts run with one part in flight.
constexpr uint64_t kBuffer = 64 * 1024;

// A client of `endpoint` that repeats a failed request `retries` times,
// without pausing.
std::shared_ptr<S3Client> ClientOf(const S3TestEndpoint& endpoint, long retries) {
  s3_test::ClientOptions options;
  // The number counts repeats, not attempts: 0 means one try, 1 means two. A fault must therefore
  // be armed retries + 1 times to make a request fail for good, which is why tests on a manager
  // with one repeat use Times(2).
  options.retry = std::make_shared<DefaultRetryStrategy>(retries);
  options.request_timeout_ms = 10000;
  // Twice the 4 that the executors here are built with, so the connection count is not what bounds
  // the parts in flight.
  options.max_connections = 8;
  return s3_test::ClientFor(endpoint, options, std::make_shared<s3_test::PauseLog>());
}

// ETags carry the digest as hex, while Hashing::Md5 returns it raw. MultipartEtag needs both
// forms, so the hex step is kept apart here.
std::string Md5Hex(const std::string& data) {
  return Hashing::Hex(Hashing::Md5(data.data(), data.size()));
}

// The ETag S3 gives a multipart object: MD5 of the parts' MD5s, "-" count.
std::string MultipartEtag(const std::string& data, uint64_t part_size) {
  std::string md5s;
  size_t n = 0;
  // The last substr is cut short at the end of the data, so the remainder counts as a part. For
  // kBuffer + 1 bytes the loop sees parts of 65536 bytes and 1 byte, leaves n at 2, and the tag
  // ends in "-2". Empty data would give "-0", so callers use this only for objects that really
  // went up in parts.
  for (size_t off = 0; off < data.size(); off += part_size, ++n) {
    std::string part = data.substr(off, part_size);
    // The raw digests are joined, not their hex text; hashing the hex strings would give a
    // different tag from the store's.
    md5s += Hashing::Md5(part.data(), part.size());
  }
  return "\"" + Md5Hex(md5s) + "-" + std::to_string(n) + "\"";
}

// Gives each test its own stub, directory and executor, so faults, requests and objects do not
// carry over between tests. Managers are locals of the test body and are destroyed at its end,
// where their destructor waits for queued tasks; that happens before the members here are
// released, so no task outlives the stub or the files it uses.
class TransferManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_TRUE(stub_) << error;
    executor_ = std::make_shared<PooledThreadExecutor>(4);
  }

  // A manager on a client that repeats a failed request `retries` times.
  std::shared_ptr<TransferManager> Manager(uint64_t parts_in_flight = 4, long retries = 1,
                                           TransferProgressCallback up = nullptr,
                                           TransferProgressCallback down = nullptr,
                                           bool md5 = false) {
    TransferManagerConfiguration config;
    config.s3_client = ClientOf(stub_->endpoint(), retries);
    config.transfer_executor = executor_;
    config.compute_content_md5 = md5;
    config.buffer_size = kBuffer;
    // The manager divides this by buffer_size to get its bound, so the product makes the bound
    // exactly parts_in_flight.
    config.transfer_buffer_max_heap_size = kBuffer * parts_in_flight;
    config.upload_progress_callback = std::move(up);
    config.download_progress_callback = std::move(down);
    return TransferManager::Create(config);
  }

  // Filters the stub's log by method and by a piece of the query; the empty default matches every
  // query. The piece tells multipart calls apart: "uploads" occurs only in the request that
  // creates an upload, "uploadId=" in those that work on an existing one. The result is a copy, so
  // callers may use operator[] on its headers without touching the log.
  std::vector<S3Stub::Request> RequestsFor(const std::string& method,
                                           const std::string& query_has = "") {
    std::vector<S3Stub::Request> out;
    for (const S3Stub::Request& r : stub_->Requests()) {
      if (r.method == method && r.query.find(query_has) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  config_test::TempDir dir_;
  std::unique_ptr<S3Stub> stub_;
  std::shared_ptr<PooledThreadExecutor> executor_;
};

// Walks the sizes around the switch to multipart: exactly kBuffer still goes up in one PutObject,
// and one more byte makes two parts. An empty file is also a single PutObject rather than an
// upload without parts.
TEST_F(TransferManagerTest, UploadsInOnePutOrInBufferSizedParts) {
  struct Case {
    uint64_t size;
    size_t parts;  // 0: one PutObject
  } cases[] = {{0, 0}, {1000, 0}, {kBuffer, 0}, {kBuffer + 1, 2}, {3 * kBuffer + 5, 4}};
  auto tm = Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    stub_->ClearRequests();
    // The size doubles as the seed, so each case uploads different content and a mix-up between
    // cases would show in the comparison.
    const std::string data = Payload(c.size, static_cast<unsigned>(c.size));
    const std::string key = "up/" + std::to_string(c.size);
    auto handle = tm->UploadFile(dir_.Write("f", data), "bkt", key, "text/plain",
                                 {{"vardsize", std::to_string(c.size)}});
    handle->WaitUntilFinished();
    ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED)
        << handle->GetLastError().GetMessage();
    EXPECT_EQ(handle->GetBytesTotalSize(), c.size);
    EXPECT_EQ(handle->GetBytesTransferred(), c.size);
    EXPECT_EQ(handle->IsMultipart(), c.parts > 0);
    Metadata meta = handle->GetMetadata();
    EXPECT_EQ(meta["vardsize"], std::to_string(c.size));
    EXPECT_EQ(meta["ETag"], c.parts ? MultipartEtag(data, kBuffer) : "\"" + Md5Hex(data) + "\"");

    std::string stored;
    std::map<std::string, std::string> stored_meta;
    ASSERT_TRUE(stub_->GetObject("bkt", key, &stored, &stored_meta));
    EXPECT_TRUE(stored == data);
    EXPECT_EQ(stored_meta["vardsize"], std::to_string(c.size));
    if (c.parts == 0) {
      auto puts = RequestsFor("PUT");
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].query, "");
      EXPECT_EQ(puts[0].headers["content-type"], "text/plain");
      EXPECT_EQ(puts[0].headers.count("content-md5"), 0u);
    } else {
      ASSERT_EQ(RequestsFor("POST", "uploads").size(), 1u);
      EXPECT_EQ(RequestsFor("POST", "uploads")[0].headers["content-type"], "text/plain");
      auto parts = RequestsFor("PUT", "partNumber=");
      ASSERT_EQ(parts.size(), c.parts);
      for (const auto& p : parts) {
        // A plain substring search is enough because no case has more than 4 parts; with ten or
        // more, "partNumber=1" would also match part 10.
        bool last = p.query.find("partNumber=" + std::to_string(c.parts)) != std::string::npos;
        // All parts but the last are full. For 3 * kBuffer + 5 bytes in 4 parts the last one holds
        // 196613 - 3 * 65536 = 5 bytes, and for kBuffer + 1 bytes in 2 parts it holds 1.
        EXPECT_EQ(p.body_size, last ? c.size - (c.parts - 1) * kBuffer : kBuffer) << p.query;
      }
      // Among POSTs only the completion carries an upload id, so this counts completions and
      // leaves the create request out.
      EXPECT_EQ(RequestsFor("POST", "uploadId=").size(), 1u);
      EXPECT_EQ(stub_->OpenUploads(), 0u);
    }
  }
}

// Both limits lie below the executor's 4, so it is the heap limit that holds the parts back. The
// peak must equal the limit, not just stay under it: a manager that sent parts one after another
// would fail the pass with 3.
TEST_F(TransferManagerTest, PartsInFlightStayWithinTheHeapLimit) {
  // Slow answers make the parts overlap as far as the limit lets them.
  stub_->AddFault(S3Stub::Fault::Delay(40).On("PUT").Times(-1));
  stub_->AddFault(S3Stub::Fault::Delay(40).On("GET").Times(-1));
  const std::string data = Payload(8 * kBuffer);
  const std::string file = dir_.Write("f", data);
  // The limits go up, so the equality checks hold even if the stub's peak is carried over from the
  // pass before.
  for (uint64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    auto tm = Manager(limit);
    auto up = tm->UploadFile(file, "bkt", "k", "text/plain", {});
    up->WaitUntilFinished();
    ASSERT_EQ(up->GetStatus(), TransferStatus::COMPLETED);
    EXPECT_EQ(stub_->MaxConcurrentRequests(), limit);
    std::string got(data.size(), '\0');
    auto down = tm->DownloadFile("bkt", "k", 0, data.size(), [&] {
      return std::make_shared<BufferDownloadTarget>(got.data(), got.size());
    });
    down->WaitUntilFinished();
    ASSERT_EQ(down->GetStatus(), TransferStatus::COMPLETED);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(stub_->MaxConcurrentRequests(), limit);
  }
}

TEST_F(TransferManagerTest, ContentMd5IsSentAndCheckedWhenAsked) {
  const std::string data = Payload(2 * kBuffer + 100);
  auto tm = Manager(4, 1, nullptr, nullptr, true);
  for (const std::string& body : {data, data.substr(0, 10)}) {
    stub_->ClearRequests();
    auto handle = tm->UploadFile(dir_.Write("f", body), "bkt", "md5", "text/plain", {});
    handle->WaitUntilFinished();
    ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED)
        << handle->GetLastError().GetMessage();
    size_t puts = 0;
    for (auto& r : RequestsFor("PUT")) {
      EXPECT_FALSE(r.headers["content-md5"].empty()) << r.query;  // the stub checked it
      ++puts;
    }
    // The loop above counts PUTs of either kind: 2 * 65536 + 100 bytes make three parts, and the
    // 10-byte body makes one PutObject.
    EXPECT_EQ(puts, body.size() > kBuffer ? 3u : 1u);
    std::string stored;
    ASSERT_TRUE(stub_->GetObject("bkt", "md5", &stored));
    EXPECT_TRUE(stored == body);
  }
}

// Runs each range into a file and into memory. The case at kBuffer - 5 crosses a multiple of the
// buffer size in the object and still takes one GET, because parts are laid out from the requested
// offset. The last case starts exactly at the object's end and completes with nothing fetched.
TEST_F(TransferManagerTest, DownloadsRangesAndWholeObjectsInPlace) {
  const std::string data = Payload(5 * kBuffer + 333);
  stub_->PutObject("bkt", "obj", data, {{"vardowner", "7"}});
  const std::string etag = "\"" + Md5Hex(data) + "\"";
  struct Case {
    uint64_t offset;
    uint64_t length;  // 0: to the end, after a HEAD
    uint64_t expect;
  } cases[] = {
      {0, 0, data.size()},   {1000, 0, data.size() - 1000}, {0, 10, 10},
      {kBuffer - 5, 10, 10}, {7, 3 * kBuffer, 3 * kBuffer}, {data.size() - 1, 1, 1},
      {data.size(), 0, 0},
  };
  auto tm = Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // An offset equal to the size is valid for substr and gives an empty string, which the last
    // case relies on; a larger offset would throw.
    const std::string want = data.substr(c.offset, c.expect);
    for (bool to_file : {true, false}) {
      stub_->ClearRequests();
      // Into a file at local offset 5 that holds other bytes around it.
      const std::string path = dir_.Write("down", std::string(c.expect + 20, 'x'));
      std::string buffer(c.expect, '\0');
      DownloadTargetFactory factory = [&]() -> std::shared_ptr<DownloadTarget> {
        if (to_file) return std::make_shared<FileDownloadTarget>(path, 5);
        return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
      };
      auto handle = tm->DownloadFile("bkt", "obj", c.offset, c.length, factory);
      handle->WaitUntilFinished();
      ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED)
          << handle->GetLastError().GetMessage();
      EXPECT_EQ(handle->GetBytesTotalSize(), c.expect);
      EXPECT_EQ(handle->GetBytesTransferred(), c.expect);
      if (to_file) {
        // The file was filled with c.expect + 20 bytes of 'x' and the target starts at 5, so 5 old
        // bytes must survive in front and 15 behind. A target that truncated the file or wrote at
        // object offsets would break this.
        EXPECT_TRUE(config_test::ReadFile(path) ==
                    std::string(5, 'x') + want + std::string(15, 'x'));
      } else {
        EXPECT_TRUE(buffer == want);
      }
      Metadata meta = handle->GetMetadata();
      if (c.expect > 0) {
        EXPECT_EQ(meta["vardowner"], "7");
      }
      // In the empty case no GET is sent, so the ETag can only have come from the HEAD; the check
      // covers that path too.
      if (c.expect > 0 || c.length == 0) {
        EXPECT_EQ(meta["ETag"], etag);
      }
      EXPECT_EQ(RequestsFor("HEAD").size(), c.length == 0 ? 1u : 0u);
      auto gets = RequestsFor("GET");
      // Rounds up to whole parts: 10 bytes give (10 + 65535) / 65536 = 1, the full 5 * kBuffer +
      // 333 bytes give 6, and 0 bytes give 0.
      EXPECT_EQ(gets.size(), (c.expect + kBuffer - 1) / kBuffer);
      for (auto& g : gets) {
        // Skips the 6 characters of "bytes="; stoull then stops at the '-', which leaves the first
        // offset. Both ends of the range are inclusive, hence the + 1 in the length check below.
        uint64_t first = std::stoull(g.headers["range"].substr(6));
        uint64_t last = std::stoull(g.headers["range"].substr(g.headers["range"].find('-') + 1));
        // Part starts are multiples of the buffer size counted from the requested offset, not from
        // the object's start: from offset 1000 the parts begin at 1000, 66536 and so on.
        EXPECT_EQ((first - c.offset) % kBuffer, 0u) << g.headers["range"];
        EXPECT_LE(last - first + 1, kBuffer);
      }
    }
  }
}

TEST_F(TransferManagerTest, RangesOutsideTheObjectKeepInvalidRange) {
  stub_->PutObject("bkt", "small", "0123456789");
  auto tm = Manager();
  std::string buffer(100, '\0');
  auto target = [&] { return std::make_shared<BufferDownloadTarget>(buffer.data(), 100); };
  struct Case {
    uint64_t offset, length;
  } cases[] = {{10, 5}, {50, 5}, {11, 0}};
  // The object has 10 bytes, so offset 10 is the first one outside it. With a length given, the
  // range request itself is out of bounds; with length 0 the offset must exceed the size, which is
  // why that case uses 11. Offset 10 with length 0 would be an empty tail and complete.
  for (const Case& c : cases) {
    auto handle = tm->DownloadFile("bkt", "small", c.offset, c.length, target);
    handle->WaitUntilFinished();
    EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED) << c.offset;
    EXPECT_EQ(handle->GetLastError().GetExceptionName(), "InvalidRange") << c.offset;
    EXPECT_FALSE(handle->GetLastError().ShouldRetry());
  }
  // A range that runs past the end completes with the bytes there are.
  auto tail = tm->DownloadFile("bkt", "small", 8, 5, target);
  tail->WaitUntilFinished();
  EXPECT_EQ(tail->GetStatus(), TransferStatus::COMPLETED);
  // The total stays at the 5 bytes asked for, while only bytes 8 and 9 exist. A caller must
  // therefore read GetBytesTransferred to learn how much arrived, since a completed transfer need
  // not have reached its total.
  EXPECT_EQ(tail->GetBytesTotalSize(), 5u);
  EXPECT_EQ(tail->GetBytesTransferred(), 2u);
  EXPECT_EQ(buffer.substr(0, 2), "89");
}

// Uses length 0 throughout, because the limit applies to a size learnt from the store. The refusal
// must come between the HEAD and the first GET, so the absence of GETs is checked as well as the
// error.
TEST_F(TransferManagerTest, WholeObjectsLargerThanTheLimitAreRefusedBeforeAnyPart) {
  const std::string data = Payload(3 * kBuffer, 5);
  stub_->PutObject("bkt", "big", data);
  auto tm = Manager();
  const std::string path = dir_.Path("big");
  DownloadTargetFactory factory = [&]() -> std::shared_ptr<DownloadTarget> {
    return std::make_shared<FileDownloadTarget>(path, 0);
  };
  // A limit of 0 is no exception: nothing may come.
  for (uint64_t limit : {data.size() - 1, uint64_t{0}}) {
    SCOPED_TRACE(limit);
    auto refused = tm->DownloadFile("bkt", "big", 0, 0, factory, nullptr, limit);
    refused->WaitUntilFinished();
    ASSERT_EQ(refused->GetStatus(), TransferStatus::FAILED);
    EXPECT_EQ(refused->GetLastError().GetExceptionName(), "ObjectTooLarge");
    EXPECT_FALSE(refused->GetLastError().ShouldRetry());
    EXPECT_TRUE(RequestsFor("GET").empty());
  }
  // At the limit the object comes whole.
  auto taken = tm->DownloadFile("bkt", "big", 0, 0, factory, nullptr, data.size());
  taken->WaitUntilFinished();
  ASSERT_EQ(taken->GetStatus(), TransferStatus::COMPLETED) << taken->GetLastError().GetMessage();
  EXPECT_TRUE(config_test::ReadFile(path) == data);
}

// A target whose parts land in memory and whose close fails, or that throws
// when it is made.
class FailingTarget : public DownloadTarget {
 public:
  // Keeps a borrowed pointer: the string must outlive the transfer and be large enough for every
  // part, as Part hands out addresses inside it.
  explicit FailingTarget(std::string* buffer) : buffer_(buffer) {}
  // Reports a usable target so that the transfer gets past its start and the parts are fetched;
  // the failure then appears only in Close.
  bool ok() const override { return true; }
  std::string Error() const override { return "close failed: Input/output error"; }
  std::shared_ptr<ResponseSink> Part(uint64_t offset, uint64_t length) override {
    return std::make_shared<BufferSink>(buffer_->data() + offset, length);
  }
  bool Close() override { return false; }

 private:
  std::string* buffer_;
};

TEST_F(TransferManagerTest, TargetFailuresFailTheTransferInsteadOfTheProcess) {
  stub_->PutObject("bkt", "obj", Payload(2 * kBuffer, 6));
  auto tm = Manager();
  std::string buffer(2 * kBuffer, '\0');
  // Every byte arrives, yet the transfer must not count as completed: data that could not be
  // closed may not be on disk. The message of the handle's error has to contain what the target's
  // Error() returned.
  auto closed = tm->DownloadFile("bkt", "obj", 0, buffer.size(),
                                 [&] { return std::make_shared<FailingTarget>(&buffer); });
  closed->WaitUntilFinished();
  EXPECT_EQ(closed->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(closed->GetLastError().GetExceptionName(), "LocalWriteFailed");
  EXPECT_NE(closed->GetLastError().GetMessage().find("close failed"), std::string::npos);

  // The lambda needs its return type written out, since a body that only throws would be deduced
  // as void and not fit the factory type. The exception leaves the factory on the manager's side
  // and has to end up as an error on the handle, not in the executor's thread.
  auto thrown =
      tm->DownloadFile("bkt", "obj", 0, buffer.size(),
                       []() -> std::shared_ptr<DownloadTarget> { throw std::bad_alloc(); });
  thrown->WaitUntilFinished();
  EXPECT_EQ(thrown->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(thrown->GetLastError().GetExceptionName(), "TransferTaskFailed");
  // The manager and its executor go on.
  auto again = tm->DownloadFile("bkt", "obj", 0, buffer.size(), [&] {
    return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
  });
  again->WaitUntilFinished();
  EXPECT_EQ(again->GetStatus(), TransferStatus::COMPLETED);
}

// A target whose part sinks cannot be made: making one throws, as a failed
// allocation would, inside the task of the part.
class ThrowingPartsTarget : public DownloadTarget {
 public:
  // Being usable here moves the throw from the start of the attempt into the tasks of the parts, a
  // different path from that of a throwing factory.
  bool ok() const override { return true; }
  std::string Error() const override { return ""; }
  std::shared_ptr<ResponseSink> Part(uint64_t, uint64_t) override { throw std::bad_alloc(); }
};

// A part that throws must still give back its slot and be counted as ended. Otherwise the handle
// waits for ever, later downloads find no room, or the destructor blocks; the three timed waits
// below look for these in turn.
TEST_F(TransferManagerTest, APartThatThrowsFailsTheTransferAndLeavesNoTaskBehind) {
  constexpr std::chrono::seconds kWait{10};
  const std::string data = Payload(3 * kBuffer, 7);
  stub_->PutObject("bkt", "obj", data);
  auto tm = Manager();
  // After a transfer that never finished the manager's destructor would
  // wait for ever as well: it is left behind with it.
  auto abandon = [&tm](const char* what) {
    ADD_FAILURE() << what;
    // The closure takes over the manager, so a destructor that blocks does so inside the closure
    // and not at the end of the test body. It is mutable because reset changes the captured
    // pointer.
    EndsWithin(std::chrono::seconds(0), [tm = std::move(tm)]() mutable { tm.reset(); });
  };
  for (uint64_t length : {uint64_t{3 * kBuffer}, uint64_t{0}}) {  // ranged, then whole
    SCOPED_TRACE(length);
    auto handle = tm->DownloadFile("bkt", "obj", 0, length,
                                   [] { return std::make_shared<ThrowingPartsTarget>(); });
    // The handle is captured by value: if the wait runs out, the test returns while the closure
    // may still be waiting, and the copy keeps the handle alive for it.
    if (!EndsWithin(kWait, [handle] { handle->WaitUntilFinished(); })) {
      return abandon("the transfer never finished");
    }
    EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
    EXPECT_EQ(handle->GetLastError().GetExceptionName(), "TransferTaskFailed");
    EXPECT_EQ(handle->CompletedPartCount(), 0u);
  }
  // Every part slot came back: a download that needs them all completes.
  std::string buffer(data.size(), '\0');
  auto again = tm->DownloadFile("bkt", "obj", 0, buffer.size(), [&] {
    return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
  });
  if (!EndsWithin(kWait, [again] { again->WaitUntilFinished(); })) {
    return abandon("a download after the failed ones never finished");
  }
  EXPECT_EQ(again->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_TRUE(buffer == data);
  // The destructor waits for every task the manager queued.
  EXPECT_TRUE(EndsWithin(kWait, [tm = std::move(tm)]() mutable { tm.reset(); }))
      << "a task of the manager was never counted as ended";
}

TEST_F(TransferManagerTest, FailedUploadsEndWithTheStoresError) {
  // Without client repeats one injected fault is enough to end the transfer, and the error on the
  // handle is the one from that fault.
  auto tm = Manager(4, 0);
  const std::string small = dir_.Write("small", "abc");
  const std::string big = dir_.Write("big", Payload(2 * kBuffer));
  struct Case {
    const char* name;
    std::string file;
    // The missing-file case names the method "none", which matches no request, so its error has to
    // come from reading the local file.
    S3Stub::Fault fault;
    // Empty for the connection reset: no response arrives that could name an error, so that case
    // is checked by its error type instead.
    std::string exception;
    bool retryable;
  } cases[] = {
      {"denied", small, S3Stub::Fault::Status(403, "AccessDenied").On("PUT"), "AccessDenied",
       false},
      {"throttled", small, S3Stub::Fault::Status(503, "SlowDown").On("PUT"), "SlowDown", true},
      {"reset", small, S3Stub::Fault::Reset().On("PUT"), "", true},
      {"create fails", big, S3Stub::Fault::Status(500, "InternalError").On("POST", "", "uploads"),
       "InternalError", true},
      {"complete 200 with error", big,
       S3Stub::Fault::ErrorBody200("InternalError").On("POST", "", "uploadId="), "InternalError",
       true},
      {"missing file", dir_.Path("nope"), S3Stub::Fault::Status(500).On("none"), "LocalReadFailed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops a fault that was not used up, such as the one of the method "none", before the next
    // case arms its own.
    stub_->ClearFaults();
    stub_->AddFault(c.fault);
    auto handle = tm->UploadFile(c.file, "bkt", std::string("fail/") + c.name, "text/plain", {});
    handle->WaitUntilFinished();
    EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
    S3Error e = handle->GetLastError();
    if (c.exception.empty()) {
      EXPECT_EQ(e.GetErrorType(), ErrorType::NETWORK_CONNECTION);
    } else {
      EXPECT_EQ(e.GetExceptionName(), c.exception) << e.GetMessage();
    }
    EXPECT_EQ(e.ShouldRetry(), c.retryable) << e.GetMessage();
    EXPECT_FALSE(stub_->GetObject("bkt", std::string("fail/") + c.name, nullptr));
  }
}

// A retry on the same handle sends only what did not succeed.
TEST_F(TransferManagerTest, RetryUploadResendsOnlyTheFailedParts) {
  // Five parts, the last of 7 bytes. With one part in flight they go in order, so when part 3
  // fails, parts 1 and 2 are complete and 4 and 5 have not been sent.
  const std::string data = Payload(4 * kBuffer + 7);
  const std::string file = dir_.Write("f", data);
  auto tm = Manager(1, 1);
  // Part 3 fails on its attempt and the client's one repeat.
  stub_->AddFault(
      S3Stub::Fault::Status(500, "InternalError").On("PUT", "", "partNumber=3").Times(2));
  auto handle = tm->UploadFile(file, "bkt", "retry", "text/plain", {{"m", "1"}});
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().GetExceptionName(), "InternalError");
  EXPECT_TRUE(handle->GetLastError().ShouldRetry());
  EXPECT_EQ(handle->CompletedPartCount(), 2u);  // parts after the failed one wait
  EXPECT_EQ(handle->GetBytesTransferred(), 2 * kBuffer);
  const std::string upload_id = handle->GetMultiPartId();
  ASSERT_FALSE(upload_id.empty());

  // From here on the log holds only the retry, so a repeated create request or a resent part 1 or
  // 2 would show up.
  stub_->ClearRequests();
  auto again = tm->RetryUpload(file, handle);
  EXPECT_EQ(again, handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().GetMessage();
  EXPECT_EQ(handle->GetMultiPartId(), upload_id);
  EXPECT_EQ(RequestsFor("POST", "uploads").size(), 0u);
  std::vector<std::string> sent;
  // Cuts each query at its first '&', leaving "partNumber=N". The list can be compared in order
  // because only one part is in flight.
  for (auto& r : RequestsFor("PUT")) sent.push_back(r.query.substr(0, r.query.find('&')));
  EXPECT_EQ(sent, (std::vector<std::string>{"partNumber=3", "partNumber=4", "partNumber=5"}));
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("bkt", "retry", &stored));
  EXPECT_TRUE(stored == data);
  // The tag covers all five parts, so the completion must have listed the two kept from the first
  // attempt along with the three new ones.
  EXPECT_EQ(handle->GetMetadata()["ETag"], MultipartEtag(data, kBuffer));

  // A failed completion (attempt and repeat) is sent again alone.
  stub_->AddFault(
      S3Stub::Fault::ErrorBody200("InternalError").On("POST", "", "uploadId=").Times(2));
  auto h2 = tm->UploadFile(file, "bkt", "retry2", "text/plain", {});
  h2->WaitUntilFinished();
  ASSERT_EQ(h2->GetStatus(), TransferStatus::FAILED);
  stub_->ClearRequests();
  tm->RetryUpload(file, h2)->WaitUntilFinished();
  EXPECT_EQ(h2->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_EQ(RequestsFor("PUT").size(), 0u);
  // The single POST is the completion. A new upload would have added a create request, and parts
  // sent again would have appeared as PUTs.
  EXPECT_EQ(RequestsFor("POST").size(), 1u);

  // A file that changed size starts over with a new upload.
  stub_->AddFault(
      S3Stub::Fault::Status(500, "InternalError").On("PUT", "", "partNumber=2").Times(2));
  auto h3 = tm->UploadFile(file, "bkt", "retry3", "text/plain", {});
  h3->WaitUntilFinished();
  ASSERT_EQ(h3->GetStatus(), TransferStatus::FAILED);
  // Four more bytes turn the last part from 7 into 11 bytes and leave the count at five, so the
  // number of parts would not reveal the change; the file size has to be compared.
  const std::string longer = data + "tail";
  dir_.Write("f", longer);
  tm->RetryUpload(file, h3)->WaitUntilFinished();
  ASSERT_EQ(h3->GetStatus(), TransferStatus::COMPLETED);
  ASSERT_TRUE(stub_->GetObject("bkt", "retry3", &stored));
  EXPECT_TRUE(stored == longer);
  EXPECT_EQ(stub_->OpenUploads(), 0u);  // the first upload was aborted
}

TEST_F(TransferManagerTest, RetryDownloadFetchesOnlyTheFailedParts) {
  const std::string data = Payload(4 * kBuffer);
  stub_->PutObject("bkt", "obj", data);
  const std::string path = dir_.Path("down");
  auto tm = Manager(1, 1);
  // Parts 1 and 2 pass; part 3 is cut short on its attempt and its repeat.
  stub_->AddFault(S3Stub::Fault::Delay(0).On("GET").Times(2));
  // Faults are used up in the order they were added. The Delay(0) one changes nothing but takes
  // the first two GETs, so this one meets the third and fourth: part 3 and its repeat, as only one
  // part is in flight.
  stub_->AddFault(S3Stub::Fault::TruncateBody(100).On("GET").Times(2));
  auto handle = tm->DownloadFile("bkt", "obj", 0, 0,
                                 [&] { return std::make_shared<FileDownloadTarget>(path, 0); });
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().GetErrorType(), ErrorType::NETWORK_CONNECTION);
  EXPECT_TRUE(handle->GetLastError().ShouldRetry());
  EXPECT_EQ(handle->CompletedPartCount(), 2u);

  stub_->ClearRequests();
  EXPECT_EQ(tm->RetryDownload(handle), handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().GetMessage();
  EXPECT_EQ(handle->GetBytesTransferred(), data.size());
  EXPECT_TRUE(config_test::ReadFile(path) == data);
  // The size learnt in the first attempt is kept with the plan, so the retry goes straight to
  // parts 3 and 4.
  EXPECT_EQ(RequestsFor("HEAD").size(), 0u);
  EXPECT_EQ(RequestsFor("GET").size(), 2u);
}

// An object replaced between two parts is not stitched together: the
// download fails, and its retry fetches every part of the new object.
TEST_F(TransferManagerTest, ObjectChangedDuringDownloadIsRefetchedWhole) {
  const std::string old_data = Payload(3 * kBuffer, 1);
  // Same length, different bytes: a check of the size alone would miss the replacement.
  const std::string new_data = Payload(3 * kBuffer, 2);
  stub_->PutObject("bkt", "obj", old_data);
  std::atomic<int> calls{0};
  auto tm = Manager(1, 0, nullptr, [&](TransferManager*, const std::shared_ptr<TransferHandle>&) {
    // Replaces the object once, after the first part is in the buffer, so a later part meets the
    // new one. The counter keeps rising during the retry, so no second replacement disturbs it. It
    // is atomic because the callback runs on an executor thread.
    if (++calls == 1) stub_->PutObject("bkt", "obj", new_data);
  });
  std::string buffer(old_data.size(), '\0');
  auto target = [&] {
    return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
  };
  auto handle = tm->DownloadFile("bkt", "obj", 0, old_data.size(), target);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().GetExceptionName(), "ObjectChanged");
  EXPECT_TRUE(handle->GetLastError().ShouldRetry());
  tm->RetryDownload(handle)->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().GetMessage();
  // The buffer still held the first part of the old object, so equality shows that this part was
  // fetched again rather than kept.
  EXPECT_TRUE(buffer == new_data);
  EXPECT_EQ(handle->GetMetadata()["ETag"], "\"" + Md5Hex(new_data) + "\"");
}

// A progress callback aborts its own transfer; nothing waits on anything
// that cannot finish, the upload is aborted on the store and the parts
// after it are never sent.
TEST_F(TransferManagerTest, AbortFromProgressCallback) {
  const std::string data = Payload(8 * kBuffer);
  const std::string file = dir_.Write("f", data);
  std::atomic<int> calls{0};
  // Serves uploads and downloads alike and fires only when the counter is exactly 2. Once past
  // that it lets transfers run, which is why the retries complete without a new manager and why
  // the counter is set back before the download.
  auto abort_second = [&](TransferManager* manager, const std::shared_ptr<TransferHandle>& h) {
    if (++calls == 2) manager->AbortMultipartUpload(h);
  };
  auto tm = Manager(1, 0, abort_second, abort_second);
  auto up = tm->UploadFile(file, "bkt", "aborted", "text/plain", {});
  up->WaitUntilFinished();
  EXPECT_EQ(up->GetStatus(), TransferStatus::ABORTED);
  // The abort comes from the callback of part 2 with one part in flight, so the third of the eight
  // parts must not have been sent.
  EXPECT_EQ(RequestsFor("PUT", "partNumber=").size(), 2u);
  EXPECT_EQ(RequestsFor("DELETE", "uploadId=").size(), 1u);
  EXPECT_EQ(stub_->OpenUploads(), 0u);
  EXPECT_FALSE(stub_->GetObject("bkt", "aborted", nullptr));

  // A retry of an aborted upload starts a new one and completes.
  tm->RetryUpload(file, up)->WaitUntilFinished();
  ASSERT_EQ(up->GetStatus(), TransferStatus::COMPLETED) << up->GetLastError().GetMessage();
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("bkt", "aborted", &stored));
  EXPECT_TRUE(stored == data);

  // A download aborted that way ends CANCELED.
  calls = 0;
  stub_->ClearRequests();
  std::string buffer(data.size(), '\0');
  auto down = tm->DownloadFile("bkt", "aborted", 0, 0, [&] {
    return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
  });
  down->WaitUntilFinished();
  EXPECT_EQ(down->GetStatus(), TransferStatus::CANCELED);
  EXPECT_EQ(RequestsFor("GET").size(), 2u);
  tm->RetryDownload(down)->WaitUntilFinished();
  EXPECT_EQ(down->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_TRUE(buffer == data);

  // Aborting an upload that already failed aborts it on the store.
  stub_->AddFault(S3Stub::Fault::Status(500, "InternalError").On("PUT", "", "partNumber=2"));
  auto failed = tm->UploadFile(file, "bkt", "failed", "text/plain", {});
  failed->WaitUntilFinished();
  ASSERT_EQ(failed->GetStatus(), TransferStatus::FAILED);
  // A failed upload stays open on the store so that a retry can use its parts. It remains there
  // until a retry completes it or the caller aborts it.
  EXPECT_EQ(stub_->OpenUploads(), 1u);
  tm->AbortMultipartUpload(failed);
  // AbortMultipartUpload returns at once even for a transfer that has already ended, so the status
  // is read only after waiting again.
  failed->WaitUntilFinished();
  EXPECT_EQ(failed->GetStatus(), TransferStatus::ABORTED);
  EXPECT_EQ(stub_->OpenUploads(), 0u);
}

TEST_F(TransferManagerTest, ContextTravelsWithTheHandle) {
  auto context = std::make_shared<AsyncCallerContext>("ctx-1");
  std::shared_ptr<const AsyncCallerContext> seen;
  auto tm = Manager(4, 0, [&](TransferManager*, const std::shared_ptr<TransferHandle>& h) {
    // Written on an executor thread and read by the test after WaitUntilFinished, without a lock;
    // this relies on the callback having run before the handle reports its end.
    seen = h->GetContext();
  });
  auto handle = tm->UploadFile(dir_.Write("f", "x"), "bkt", "c", "text/plain", {}, context);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  // Compares pointers: the callback must see the caller's own context object, not an equal copy.
  EXPECT_EQ(seen, context);
  EXPECT_EQ(handle->GetContext()->GetUUID(), "ctx-1");
  auto other = std::make_shared<AsyncCallerContext>("ctx-2");
  handle->SetContext(other);
  EXPECT_EQ(handle->GetContext(), other);
}

}  // namespace
}  // namespace s3

namespace s3 {
namespace {

// S3 refuses a smaller part unless it is the last one, so the small buffer of the stub tests will
// not do here. The uploads below may still end in a short part.
constexpr uint64_t kPart = 5 * 1024 * 1024;  // the smallest part S3 takes

// Against moto (signatures checked) and the awscli: what the manager writes
// is what the store computed and what awscli reads, and the other way round.
class TransferManagerMotoTest : public ::testing::Test {
 protected:
  // One server and one bucket serve the whole suite because starting them for each test would be
  // slow. Objects therefore stay between tests, and each test uses its own keys.
  static void SetUpTestSuite() {
    std::string error;
    // Ownership passes to the raw static pointer until TearDownTestSuite deletes it. A failed
    // start leaves it null with the reason in start_error_, and deleting null does no harm.
    moto_ = MotoFixture::Start({}, &error).release();
    start_error_ = error;
    if (moto_ && !moto_->CreateBucket("tm-bucket", &error)) start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so each test reports why the server
  // did not start and none uses a null fixture.
  void SetUp() override { ASSERT_TRUE(moto_ && start_error_.empty()) << start_error_; }

  std::shared_ptr<TransferManager> Manager(TransferProgressCallback up = nullptr,
                                           uint64_t parts_in_flight = 4) {
    TransferManagerConfiguration config;
    config.s3_client = ClientOf(moto_->endpoint(), 3);
    config.transfer_executor = executor_;
    config.compute_content_md5 = true;
    config.buffer_size = kPart;
    config.transfer_buffer_max_heap_size = kPart * parts_in_flight;
    config.upload_progress_callback = std::move(up);
    return TransferManager::Create(config);
  }

  std::string Download(TransferManager& tm, const std::string& key, uint64_t offset,
                       uint64_t length, Metadata* meta = nullptr) {
    const std::string path = dir_.Path("down-" + std::to_string(++downloads_));
    // The factory refers to the local path, so this function must not return before the transfer
    // has ended; the wait below ensures that. The counter in the name gives every download a fresh
    // file, so no bytes of an earlier one can pass for new ones.
    auto handle = tm.DownloadFile("tm-bucket", key, offset, length,
                                  [&] { return std::make_shared<FileDownloadTarget>(path, 0); });
    handle->WaitUntilFinished();
    EXPECT_EQ(handle->GetStatus(), TransferStatus::COMPLETED)
        << handle->GetLastError().GetMessage();
    if (meta) *meta = handle->GetMetadata();
    return config_test::ReadFile(path);
  }

  static MotoFixture* moto_;
  static std::string start_error_;
  config_test::TempDir dir_;
  int downloads_ = 0;
  std::shared_ptr<PooledThreadExecutor> executor_ = std::make_shared<PooledThreadExecutor>(4);
};

MotoFixture* TransferManagerMotoTest::moto_ = nullptr;
std::string TransferManagerMotoTest::start_error_;

TEST_F(TransferManagerMotoTest, MultipartUploadReadBackWholeAndRanged) {
  const std::string data = Payload(3 * kPart + kPart / 2, 7);
  auto tm = Manager();
  auto up = tm->UploadFile(dir_.Write("up", data), "tm-bucket", "big", "text/plain",
                           {{"vardsize", std::to_string(data.size())}});
  up->WaitUntilFinished();
  ASSERT_EQ(up->GetStatus(), TransferStatus::COMPLETED) << up->GetLastError().GetMessage();
  // 3 * kPart + kPart / 2 bytes make three full parts and a last one of 2.5 MiB.
  EXPECT_EQ(up->PartCount(), 4u);
  // moto's ETag is made from the MD5 of each part as it received it.
  EXPECT_EQ(up->GetMetadata()["ETag"], MultipartEtag(data, kPart));

  Metadata meta;
  EXPECT_TRUE(Download(*tm, "big", 0, 0, &meta) == data);
  EXPECT_EQ(meta["vardsize"], std::to_string(data.size()));
  EXPECT_EQ(meta["ETag"], MultipartEtag(data, kPart));
  // Across the first part boundary of the object, in two download parts.
  EXPECT_TRUE(Download(*tm, "big", kPart - 10, kPart + 20) == data.substr(kPart - 10, kPart + 20));

  // A single request for a small file.
  auto small = tm->UploadFile(dir_.Write("small", "tiny"), "tm-bucket", "small", "text/plain", {});
  small->WaitUntilFinished();
  ASSERT_EQ(small->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_EQ(small->GetMetadata()["ETag"], "\"" + Md5Hex("tiny") + "\"");
  EXPECT_EQ(Download(*tm, "small", 0, 0), "tiny");
}

TEST_F(TransferManagerMotoTest, AbortFromCallbackRemovesTheUpload) {
  const std::string data = Payload(3 * kPart, 3);
  // Aborts on every callback. With one part in flight the first callback comes after part 1, and
  // nothing else may be sent, hence the single completed part below.
  auto tm =
      Manager([](TransferManager* manager,
                 const std::shared_ptr<TransferHandle>& h) { manager->AbortMultipartUpload(h); },
              1);
  auto up = tm->UploadFile(dir_.Write("up", data), "tm-bucket", "aborted", "text/plain", {});
  up->WaitUntilFinished();
  ASSERT_EQ(up->GetStatus(), TransferStatus::ABORTED) << up->GetLastError().GetMessage();
  EXPECT_EQ(up->CompletedPartCount(), 1u);
  // Asks the server directly, without the client under test, whether an object came into being.
  EXPECT_EQ(CurlS3Request::Send(moto_->endpoint(), "HEAD", "/tm-bucket/aborted").status, 404);
}

TEST_F(TransferManagerMotoTest, AwsCliReadsOursAndWeReadTheirs) {
  AwsCli cli(moto_->endpoint());
  const std::string ours = Payload(kPart + 12345, 11);
  auto tm = Manager();
  auto up = tm->UploadFile(dir_.Write("ours", ours), "tm-bucket", "ours", "text/plain", {});
  up->WaitUntilFinished();
  ASSERT_EQ(up->GetStatus(), TransferStatus::COMPLETED) << up->GetLastError().GetMessage();
  std::string out;
  ASSERT_EQ(cli.Run({"s3", "cp", "s3://tm-bucket/ours", dir_.Path("cli-down")}, &out), 0) << out;
  EXPECT_TRUE(config_test::ReadFile(dir_.Path("cli-down")) == ours);

  // awscli uploads this in two parts of its own size.
  const std::string theirs = Payload(9 * 1024 * 1024 + 3, 12);
  ASSERT_EQ(cli.Run({"s3", "cp", dir_.Write("theirs", theirs), "s3://tm-bucket/theirs"}, &out), 0)
      << out;
  Metadata meta;
  EXPECT_TRUE(Download(*tm, "theirs", 0, 0, &meta) == theirs);
  // awscli cuts at 8 MiB by default, so the tag is computed from parts of 8 MiB and 1 MiB + 3
  // bytes. The manager fetches the object in kPart pieces, which must not influence the tag it
  // reports.
  EXPECT_EQ(meta["ETag"], MultipartEtag(theirs, 8 * 1024 * 1024));
}

// The same round trip through the second implementation.
TEST(TransferManagerS3rverTest, MultipartRoundTrip) {
  std::string error;
  auto s3rver = S3rverFixture::Start(&error);
  ASSERT_TRUE(s3rver) << error;
  ASSERT_TRUE(s3rver->CreateBucket("tm-bucket", &error)) << error;
  config_test::TempDir dir;
  TransferManagerConfiguration config;
  config.s3_client = ClientOf(s3rver->endpoint(), 3);
  // No Content-MD5 is asked for here, unlike in the moto tests, so the parts are sent straight
  // from the file. The manager is declared after the server, the directory and this configuration,
  // and is thus destroyed before them.
  config.transfer_executor = std::make_shared<PooledThreadExecutor>(4);
  config.buffer_size = kPart;
  config.transfer_buffer_max_heap_size = 4 * kPart;
  auto tm = TransferManager::Create(config);
  // Two full parts and a last one of 99 bytes, enough for a create, several parts and a
  // completion.
  const std::string data = Payload(2 * kPart + 99, 5);
  auto up = tm->UploadFile(dir.Write("up", data), "tm-bucket", "obj", "text/plain", {{"a", "b"}});
  up->WaitUntilFinished();
  ASSERT_EQ(up->GetStatus(), TransferStatus::COMPLETED) << up->GetLastError().GetMessage();
  std::string buffer(data.size(), '\0');
  auto down = tm->DownloadFile("tm-bucket", "obj", 0, 0, [&] {
    return std::make_shared<BufferDownloadTarget>(buffer.data(), buffer.size());
  });
  down->WaitUntilFinished();
  ASSERT_EQ(down->GetStatus(), TransferStatus::COMPLETED) << down->GetLastError().GetMessage();
  EXPECT_TRUE(buffer == data);
  // User metadata is given when the multipart upload is created, so it has to survive the
  // completion and come back with the download.
  EXPECT_EQ(down->GetMetadata()["a"], "b");
}

}  // namespace
}  // namespace s3
