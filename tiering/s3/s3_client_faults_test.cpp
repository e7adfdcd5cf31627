// The S3 client against our fault-injecting stub: the error map for every
// store code and bodiless status, the retry strategies and their pauses
// (recorded, not slept), dropped connections and cut bodies, the idle
// time-out, error bodies that never end, whole objects for ranges from
// further on, completion answers that carry an error, listing pages without a
// next marker, what goes on the wire, and buffers that refuse long bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "config/config_test_util.h"
#include "testing/ends_within.h"
#include "testing/s3/s3_stub.h"
#include "tiering/s3/hashing.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/s3_client_test_util.h"

namespace s3 {
namespace {

using s3_test::Body;
using s3_test::ClientOptions;
using s3_test::PauseLog;
using s3_test::Payload;
using Fault = S3Stub::Fault;

// Each test gets its own stub and its own pause log. A test scripts faults on the stub, sends
// requests through a real client and then compares three records: the outcome the caller got, the
// requests the stub saw and the pauses the retry strategy asked for. Both logs keep growing within
// a test, so one with several phases clears them in between when it needs exact counts.
class StubClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, which is why the tests use stub_ without
  // checking it for null.
  void SetUp() override {
    std::string error;
    stub_ = S3Stub::Start(&error);
    ASSERT_TRUE(stub_) << error;
  }
  // Clients made in one test share pauses_, so pauses of two clients, or of two calls on one
  // client, end up in the same list.
  std::unique_ptr<S3Client> Client(ClientOptions o = {}) {
    return s3_test::ClientFor(stub_->endpoint(), o, pauses_);
  }
  // Counts by method alone, whatever the bucket or key, since the last ClearRequests(). Requests
  // answered by a fault count too, so the number is that of attempts, not of successful calls.
  size_t RequestsFor(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : stub_->Requests()) n += r.method == method;
    return n;
  }

  // The endless-body test resets this pointer to stop the stub and free a call that hangs; after
  // that nothing may use it.
  std::unique_ptr<S3Stub> stub_;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
};

TEST_F(StubClientTest, ErrorMapForStoreCodesAndBodilessAnswers) {
  stub_->PutObject("b", "obj", "data");
  // An empty name stands for an answer without an error document, and status 0 for no HTTP answer
  // at all. A known code outranks its status: RequestTimeTooSkewed is retryable although a 403 is
  // not, and Throttling although it comes with a 400. An unknown code gives UNKNOWN but keeps its
  // own text as the exception name. UNKNOWN does not settle whether to repeat: the bodiless 502 is
  // retryable, the 409 is not.
  struct Case {
    Fault fault;
    ErrorType type;
    bool retryable;
    const char* name;
    int status;
  } cases[] = {
      {Fault::Status(404, "NoSuchKey"), ErrorType::NO_SUCH_KEY, false, "NoSuchKey", 404},
      {Fault::Status(404, "NoSuchBucket"), ErrorType::NO_SUCH_BUCKET, false, "NoSuchBucket", 404},
      {Fault::Status(404, "NoSuchUpload"), ErrorType::NO_SUCH_UPLOAD, false, "NoSuchUpload", 404},
      {Fault::Status(403, "AccessDenied"), ErrorType::ACCESS_DENIED, false, "AccessDenied", 403},
      {Fault::Status(403, "SignatureDoesNotMatch"), ErrorType::SIGNATURE_DOES_NOT_MATCH, false,
       "SignatureDoesNotMatch", 403},
      {Fault::Status(403, "InvalidAccessKeyId"), ErrorType::INVALID_ACCESS_KEY_ID, false,
       "InvalidAccessKeyId", 403},
      {Fault::Status(403, "RequestTimeTooSkewed"), ErrorType::REQUEST_TIME_TOO_SKEWED, true,
       "RequestTimeTooSkewed", 403},
      {Fault::Status(503, "SlowDown"), ErrorType::SLOW_DOWN, true, "SlowDown", 503},
      {Fault::Status(400, "Throttling"), ErrorType::THROTTLING, true, "Throttling", 400},
      {Fault::Status(400, "RequestExpired"), ErrorType::REQUEST_EXPIRED, true, "RequestExpired",
       400},
      {Fault::Status(500, "InternalError"), ErrorType::INTERNAL_FAILURE, true, "InternalError",
       500},
      {Fault::Status(503, "ServiceUnavailable"), ErrorType::SERVICE_UNAVAILABLE, true,
       "ServiceUnavailable", 503},
      {Fault::Status(400, "RequestTimeout"), ErrorType::REQUEST_TIMEOUT, true, "RequestTimeout",
       400},
      {Fault::Status(416, "InvalidRange"), ErrorType::UNKNOWN, false, "InvalidRange", 416},
      {Fault::Status(409, "SomeNewCode"), ErrorType::UNKNOWN, false, "SomeNewCode", 409},
      {Fault::Status(404), ErrorType::RESOURCE_NOT_FOUND, false, "", 404},
      {Fault::Status(403), ErrorType::ACCESS_DENIED, false, "", 403},
      {Fault::Status(500), ErrorType::INTERNAL_FAILURE, true, "", 500},
      {Fault::Status(503), ErrorType::SERVICE_UNAVAILABLE, true, "", 503},
      {Fault::Status(502), ErrorType::UNKNOWN, true, "", 502},
      {Fault::Status(429), ErrorType::SLOW_DOWN, true, "", 429},
      {Fault::Status(408), ErrorType::REQUEST_TIMEOUT, true, "", 408},
      {Fault::Reset(), ErrorType::NETWORK_CONNECTION, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status));
    // No repeats, so each case is one request. A new client each time: curl
    // sends a request again by itself when a reused connection turns out to
    // be closed, which would hide the reset.
    auto client = Client({.retry = std::make_shared<DefaultRetryStrategy>(0)});
    stub_->ClearRequests();
    // The case is const, so On() narrows a copy of its fault. Without Times() a fault serves one
    // request.
    stub_->AddFault(Fault(c.fault).On("GET", "obj"));
    GetObjectOutcome out = client->GetObject({"b", "obj", "", nullptr});
    ASSERT_FALSE(out.IsSuccess());
    EXPECT_EQ(out.GetError().GetErrorType(), c.type);
    EXPECT_EQ(out.GetError().ShouldRetry(), c.retryable);
    EXPECT_EQ(out.GetError().GetExceptionName(), c.name);
    EXPECT_EQ(out.GetError().GetResponseCode(), c.status);
    // Holds for the bodiless answers and the reset as well: the client has to supply a text of its
    // own when the store sent none.
    EXPECT_FALSE(out.GetError().GetMessage().empty());
    EXPECT_EQ(stub_->Requests().size(), 1u);
  }
  // HEAD answers never have a body: the status decides.
  auto client = Client({.retry = std::make_shared<DefaultRetryStrategy>(0)});
  // The stub is given the code NoSuchKey for all three statuses. A client that took its type from
  // that code would report one type three times; the expected type comes from the number alone.
  for (int status : {404, 403, 503}) {
    stub_->AddFault(Fault::Status(status, "NoSuchKey").On("HEAD", "obj"));
    HeadObjectOutcome out = client->HeadObject({"b", "obj"});
    ASSERT_FALSE(out.IsSuccess());
    EXPECT_EQ(out.GetError().GetErrorType(), S3Error::FromHttpStatus(status).GetErrorType());
  }
  EXPECT_TRUE(pauses_->pauses().empty());
}

TEST_F(StubClientTest, DefaultStrategyRetriesRetryableErrorsWithDoublingPauses) {
  stub_->PutObject("b", "obj", "data");
  auto client = Client();

  // Three attempts fail and the fourth gets the object, so there are three pauses and four
  // requests. The first repeat goes out at once, and doubling starts from 50 ms at the second.
  stub_->AddFault(Fault::Status(503, "SlowDown").On("GET", "obj").Times(3));
  // With a null sink the client collects the body in the result, where the check below reads it.
  GetObjectOutcome recovered = client->GetObject({"b", "obj", "", nullptr});
  ASSERT_TRUE(recovered.IsSuccess()) << recovered.GetError().GetMessage();
  EXPECT_EQ(recovered.GetResult().body, "data");
  EXPECT_EQ(pauses_->pauses(), (std::vector<long>{0, 50, 100}));
  EXPECT_EQ(RequestsFor("GET"), 4u);

  // Ten repeats at most, then the last error.
  pauses_->Clear();
  // Without this the four GETs of the recovered call would be added to the count below.
  stub_->ClearRequests();
  // Times(-1) keeps the fault in force for every matching request until ClearFaults(). Eleven
  // attempts have ten pauses between them: 0, then 50 ms doubled eight times to 12800. They add up
  // to 25550 ms, which is why the pauses are recorded and not slept.
  stub_->AddFault(Fault::Status(500).On("GET", "obj").Times(-1));
  GetObjectOutcome failed = client->GetObject({"b", "obj", "", nullptr});
  ASSERT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetError().GetErrorType(), ErrorType::INTERNAL_FAILURE);
  EXPECT_EQ(pauses_->pauses(),
            (std::vector<long>{0, 50, 100, 200, 400, 800, 1600, 3200, 6400, 12800}));
  EXPECT_EQ(RequestsFor("GET"), 11u);
  // The 500 fault has no limit and matches the GETs below too, so it has to go before the 403 is
  // set.
  stub_->ClearFaults();

  // A failure that repeating will not mend is not repeated.
  pauses_->Clear();
  stub_->ClearRequests();
  stub_->AddFault(Fault::Status(403, "AccessDenied").On("GET", "obj").Times(-1));
  EXPECT_FALSE(client->GetObject({"b", "obj", "", nullptr}).IsSuccess());
  EXPECT_TRUE(pauses_->pauses().empty());
  EXPECT_EQ(RequestsFor("GET"), 1u);
}

TEST_F(StubClientTest, StandardStrategyMakesThreeAttempts) {
  stub_->AddFault(Fault::Status(503, "ServiceUnavailable").On("HEAD").Times(-1));
  // The number here is the total of attempts, while DefaultRetryStrategy takes the number of
  // repeats: 3 means three requests here, but would mean four there.
  auto client = Client({.retry = std::make_shared<StandardRetryStrategy>(3)});
  HeadBucketOutcome out = client->HeadBucket({"b"});
  ASSERT_FALSE(out.IsSuccess());
  EXPECT_EQ(RequestsFor("HEAD"), 3u);
  std::vector<long> pauses = pauses_->pauses();
  ASSERT_EQ(pauses.size(), 2u);
  // Only upper bounds are checked, the base delay for the first pause and twice that for the
  // second, so the strategy may choose shorter pauses without failing the test.
  EXPECT_LE(pauses[0], StandardRetryStrategy::kBaseDelayMs);
  EXPECT_LE(pauses[1], 2 * StandardRetryStrategy::kBaseDelayMs);
}

TEST_F(StubClientTest, RepeatedRequestsSendAndReceiveEverythingAgain) {
  config_test::TempDir dir;
  const std::string data = Payload(300000, 5);
  const std::string src = dir.Write("src", data);
  auto client = Client();

  // The connection drops before an answer: the file body is sent again whole.
  stub_->AddFault(Fault::Reset().On("PUT", "obj"));
  // The second attempt can only send the whole file if the body is taken back to its start first;
  // going on from where the dropped attempt had stopped would store a shorter or shifted object.
  PutObjectOutcome put = client->PutObject(
      {"b", "obj", {{"k", "v"}}, "", "", std::make_shared<FileBody>(src, 0, data.size())});
  ASSERT_TRUE(put.IsSuccess()) << put.GetError().GetMessage();
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("b", "obj", &stored));
  EXPECT_TRUE(stored == data);
  EXPECT_EQ(RequestsFor("PUT"), 2u);

  // A body cut short is fetched again and lands at the same file offset.
  const std::string dst = dir.Write("dst", "xy");
  stub_->AddFault(Fault::TruncateBody(1000).On("GET", "obj"));
  // The file already holds "xy" and the sink starts at offset 2. The repeat must write from offset
  // 2 again: bytes added behind those of the cut attempt would make the file longer than "xy" plus
  // the data.
  GetObjectOutcome get = client->GetObject({"b", "obj", "", std::make_shared<FileSink>(dst, 2)});
  ASSERT_TRUE(get.IsSuccess()) << get.GetError().GetMessage();
  EXPECT_TRUE(config_test::ReadFile(dst) == "xy" + data);
  // One pause for the upload and one for the download. The second is 0 and not 50 because each
  // call counts its repeats from the start.
  EXPECT_EQ(pauses_->pauses(), (std::vector<long>{0, 0}));
}

TEST_F(StubClientTest, RequestTimeoutIsAnIdleLimit) {
  const std::string data = Payload(5000, 2);
  stub_->PutObject("b", "obj", data);
  auto client =
      Client({.retry = std::make_shared<DefaultRetryStrategy>(0), .request_timeout_ms = 1000});
  // A body that keeps moving may take longer than the limit in all.
  stub_->AddFault(Fault::SlowBody(1000, 300).On("GET", "obj"));
  // The 5000 bytes come in pieces of 1000 with 300 ms between them. Four gaps make 1200 ms, more
  // than the limit of 1000 ms, yet no single gap comes near it, so the transfer must succeed.
  GetObjectOutcome steady = client->GetObject({"b", "obj", "", nullptr});
  ASSERT_TRUE(steady.IsSuccess()) << steady.GetError().GetMessage();
  EXPECT_TRUE(steady.GetResult().body == data);
  // An answer that does not come, or a body that stalls, for longer than the
  // limit fails as a network error.
  stub_->PutObject("b", "tiny", "abcd");
  // Each of the two calls below uses up one fault, in the order they are added. The second sends
  // one byte of "abcd" and then stalls for 4 s, so the limit has to apply after the body has begun
  // as well as before the answer.
  stub_->AddFault(Fault::Delay(2500).On("GET", "tiny"));
  stub_->AddFault(Fault::SlowBody(1, 4000).On("GET", "tiny"));
  for (const char* what : {"no answer", "stalled body"}) {
    GetObjectOutcome stalled = client->GetObject({"b", "tiny", "", nullptr});
    ASSERT_FALSE(stalled.IsSuccess()) << what;
    EXPECT_EQ(stalled.GetError().GetErrorType(), ErrorType::NETWORK_CONNECTION) << what;
    EXPECT_TRUE(stalled.GetError().ShouldRetry()) << what;
  }
}

TEST_F(StubClientTest, StalledTransfersAreRetriedOnceTheIdleLimitPasses) {
  using Clock = std::chrono::steady_clock;
  const std::string data = Payload(2000, 3);
  stub_->PutObject("b", "obj", data);
  // No strategy is named, so repeats are on, unlike in the test before, where the first time-out
  // is the final result.
  auto client = Client({.request_timeout_ms = 1000});
  // The first answer sends 1000 bytes of its body and then nothing for 5 s.
  stub_->AddFault(Fault::SlowBody(1000, 5000).On("GET", "obj"));
  Clock::time_point start = Clock::now();
  GetObjectOutcome get = client->GetObject({"b", "obj", "", nullptr});
  auto took = Clock::now() - start;
  ASSERT_TRUE(get.IsSuccess()) << get.GetError().GetMessage();
  EXPECT_TRUE(get.GetResult().body == data);
  EXPECT_EQ(RequestsFor("GET"), 2u);
  // The bound lies between the idle limit of 1 s and the stall of 5 s: a client that gave up on
  // the first attempt finishes well below it, one that waited the stall out cannot.
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  // An upload whose answer does not come for 5 s is sent again.
  stub_->AddFault(Fault::Delay(5000).On("PUT", "up"));
  start = Clock::now();
  // Sending this upload twice does no harm whether or not the first attempt was stored, as both
  // put the same bytes under the same key.
  PutObjectOutcome put = client->PutObject({"b", "up", {}, "", "", Body(data)});
  took = Clock::now() - start;
  ASSERT_TRUE(put.IsSuccess()) << put.GetError().GetMessage();
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("b", "up", &stored));
  EXPECT_TRUE(stored == data);
  EXPECT_EQ(RequestsFor("PUT"), 2u);
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  // One pause for the GET and one for the PUT, so each call was repeated exactly once.
  EXPECT_EQ(pauses_->pauses().size(), 2u);
}

// A body whose content length promises more bytes than it gives.
class ShortBody : public RequestBody {
 public:
  // This is the length the client announces; Read() gives only 10 of these bytes.
  uint64_t Size() const override { return 100; }
  // Succeeds and makes the 10 bytes available again, so a client that did repeat the request would
  // not be stopped by the body itself.
  bool Rewind() override {
    given_ = false;
    return true;
  }
  // Gives its 10 bytes in one piece and 0, the end of the body, on later calls. A buffer smaller
  // than 10 bytes also gets 0, with given_ left false.
  long Read(char* dst, size_t n) override {
    if (given_ || n < 10) return 0;
    given_ = true;
    std::memset(dst, 'x', 10);
    return 10;
  }

 private:
  bool given_ = false;
};

TEST_F(StubClientTest, BodyEndingBeforeItsLengthIsNotRetried) {
  // Repeats stay enabled, so a single attempt shows that the error itself forbids them. The short
  // time-out keeps the test brief if the client were to wait for an answer to a request it never
  // finished, which would then show as another error than LocalReadFailed.
  auto client = Client({.request_timeout_ms = 500});
  PutObjectOutcome put =
      client->PutObject({"b", "short", {}, "", "", std::make_shared<ShortBody>()});
  ASSERT_FALSE(put.IsSuccess());
  EXPECT_EQ(put.GetError().GetExceptionName(), "LocalReadFailed");
  // The message must name both the bytes read and the bytes announced.
  EXPECT_NE(put.GetError().GetMessage().find("10 of 100"), std::string::npos)
      << put.GetError().GetMessage();
  EXPECT_FALSE(put.GetError().ShouldRetry());
  EXPECT_TRUE(pauses_->pauses().empty());
  // The null pointer asks only whether the object exists; a partial upload must not become one.
  EXPECT_FALSE(stub_->GetObject("b", "short", nullptr));
}

TEST_F(StubClientTest, AnEndlessErrorBodyIsReadUpToItsCapAndRetried) {
  stub_->PutObject("b", "obj", "data");
  // Each attempt ends once the start of the error body is in: the retry
  // strategy gets the error it is, eleven times.
  stub_->AddFault(Fault::EndlessBody(503, "SlowDown").On("GET").Times(-1));
  auto client = Client();
  // Both ways of taking in a body are tried, since an error body must be capped in each. The calls
  // return the error itself so that one set of checks serves outcomes of different types.
  struct Case {
    const char* name;
    std::function<S3Error()> call;
  } cases[] = {
      {"object into a sink",
       [&] {
         auto sink = std::make_shared<StringSink>();
         GetObjectOutcome out = client->GetObject({"b", "obj", "", sink});
         // The bytes of an error answer belong to the error and must not reach the caller's sink,
         // in any of the eleven attempts.
         EXPECT_TRUE(sink->data().empty());
         return out.IsSuccess() ? S3Error() : out.GetError();
       }},
      {"listing read into memory",
       [&] {
         ListObjectsOutcome out = client->ListObjects({"b", "", "", 10});
         return out.IsSuccess() ? S3Error() : out.GetError();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_->Clear();
    stub_->ClearRequests();
    S3Error error;
    // A call still reading then is ended by stopping the stub.
    ASSERT_TRUE(EndsWithin(
        std::chrono::seconds(10), [&] { error = c.call(); }, [this] { stub_.reset(); }))
        << "the client went on reading the error body";
    // When the time runs out, stub_ has been reset and the ASSERT above leaves the test, so the
    // checks from here on do not touch a null stub.
    EXPECT_EQ(error.GetErrorType(), ErrorType::SLOW_DOWN);
    EXPECT_EQ(error.GetExceptionName(), "SlowDown");
    EXPECT_EQ(error.GetResponseCode(), 503);
    EXPECT_TRUE(error.ShouldRetry());
    // The first attempt and ten repeats. Only the capped reading lets them happen: a client that
    // waited for the end of the first error body would never reach the second.
    EXPECT_EQ(RequestsFor("GET"), 11u);
    EXPECT_EQ(pauses_->pauses().size(), 10u);
  }
}

TEST_F(StubClientTest, AWholeObjectForARangeFromFurtherOnNeverReachesTheSink) {
  const std::string data = Payload(1000, 5);
  stub_->PutObject("b", "obj", data);
  stub_->AddFault(Fault::IgnoreRange().On("GET").Times(-1));
  auto client = Client();
  // The middle range is 1000 bytes long, exactly the size of the object, so comparing lengths
  // cannot tell the whole object from the part asked for. The last one counts from the end and
  // names no first byte, so it cannot be taken for a range from 0.
  for (const char* range : {"bytes=50-", "bytes=50-1049", "bytes=-10"}) {
    SCOPED_TRACE(range);
    auto sink = std::make_shared<StringSink>();
    GetObjectOutcome out = client->GetObject({"b", "obj", range, sink});
    ASSERT_FALSE(out.IsSuccess());
    EXPECT_EQ(out.GetError().GetExceptionName(), kRangeIgnored);
    EXPECT_EQ(out.GetError().GetResponseCode(), 200);
    // With the fault in force for every GET, a repeat would bring the same whole object; the
    // caller has to choose another way.
    EXPECT_FALSE(out.GetError().ShouldRetry());
    EXPECT_TRUE(sink->data().empty());
  }
  // From byte 0 the whole object starts with the bytes asked for.
  auto sink = std::make_shared<StringSink>();
  GetObjectOutcome out = client->GetObject({"b", "obj", "bytes=0-9", sink});
  ASSERT_TRUE(out.IsSuccess()) << out.GetError().GetMessage();
  // The sink receives all 1000 bytes although ten were asked for. A caller that asks from byte 0
  // must be ready for more than its range.
  EXPECT_TRUE(sink->data() == data);
  EXPECT_TRUE(pauses_->pauses().empty());
}

TEST_F(StubClientTest, CompletionWithAnErrorBodyIsAFailure) {
  auto client = Client();
  const std::string part = Payload(1000, 4);
  // Starts an upload, sends its single part and returns the completion request unsent, so that a
  // fault can be set before it goes out. The checks are EXPECTs because gtest's ASSERTs cannot be
  // used in a function that returns a value.
  auto upload = [&](const std::string& key) {
    CreateMultipartUploadOutcome c = client->CreateMultipartUpload({"b", key, "text/plain", {}});
    EXPECT_TRUE(c.IsSuccess());
    UploadPartOutcome p =
        client->UploadPart({"b", key, c.GetResult().upload_id, 1,
                            Hashing::Md5Base64(part.data(), part.size()), Body(part)});
    EXPECT_TRUE(p.IsSuccess()) << p.GetError().GetMessage();
    return CompleteMultipartUploadRequest{
        "b", key, c.GetResult().upload_id, {{1, p.GetResult().etag}}};
  };

  // A retryable code in a 200 answer is repeated like any retryable error.
  CompleteMultipartUploadRequest first = upload("first");
  // Set after upload() has returned, so the POST that started the upload cannot use the fault up.
  stub_->AddFault(Fault::ErrorBody200("InternalError").On("POST", "first", "uploadId"));
  CompleteMultipartUploadOutcome done = client->CompleteMultipartUpload(first);
  ASSERT_TRUE(done.IsSuccess()) << done.GetError().GetMessage();
  EXPECT_TRUE(stub_->GetObject("b", "first", nullptr));
  EXPECT_EQ(pauses_->pauses(), (std::vector<long>{0}));

  CompleteMultipartUploadRequest second = upload("second");
  stub_->AddFault(Fault::ErrorBody200("AccessDenied", "no").On("POST", "second", "uploadId"));
  CompleteMultipartUploadOutcome refused = client->CompleteMultipartUpload(second);
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.GetError().GetErrorType(), ErrorType::ACCESS_DENIED);
  // The status stays the 200 that was received while the type and message come from the body. Code
  // that looks at the status alone would take this for a finished upload.
  EXPECT_EQ(refused.GetError().GetResponseCode(), 200);
  EXPECT_EQ(refused.GetError().GetMessage(), "no");
  EXPECT_FALSE(stub_->GetObject("b", "second", nullptr));
}

TEST_F(StubClientTest, MultipartPartsAreSortedAndDigestsChecked) {
  auto client = Client();
  // 5 MiB is the least S3 accepts for a part other than the last; the last one may be as small as
  // these 777 bytes.
  const std::string a = Payload(5 * 1024 * 1024, 1), b = Payload(777, 2);
  CreateMultipartUploadOutcome c = client->CreateMultipartUpload({"b", "mp", "text/plain", {}});
  ASSERT_TRUE(c.IsSuccess());
  const std::string id = c.GetResult().upload_id;
  // Part 2 goes up before part 1: the part number, not the order of arrival, decides where the
  // bytes end up.
  UploadPartOutcome p2 =
      client->UploadPart({"b", "mp", id, 2, Hashing::Md5Base64(b.data(), b.size()), Body(b)});
  UploadPartOutcome p1 =
      client->UploadPart({"b", "mp", id, 1, Hashing::Md5Base64(a.data(), a.size()), Body(a)});
  ASSERT_TRUE(p1.IsSuccess() && p2.IsSuccess());

  // The digest is that of "x" while the body is b, so the store must refuse the part. Part 3 is
  // not named in the completion below and does not affect the object.
  UploadPartOutcome bad =
      client->UploadPart({"b", "mp", id, 3, Hashing::Md5Base64("x", 1), Body(b)});
  ASSERT_FALSE(bad.IsSuccess());
  EXPECT_EQ(bad.GetError().GetExceptionName(), "BadDigest");
  EXPECT_FALSE(bad.GetError().ShouldRetry());

  stub_->ClearRequests();
  // The parts are handed over as 2, 1. S3 wants them in ascending order, so the client has to sort
  // them before it writes the document.
  CompleteMultipartUploadOutcome done = client->CompleteMultipartUpload(
      {"b", "mp", id, {{2, p2.GetResult().etag}, {1, p1.GetResult().etag}}});
  ASSERT_TRUE(done.IsSuccess()) << done.GetError().GetMessage();
  std::string stored;
  ASSERT_TRUE(stub_->GetObject("b", "mp", &stored));
  EXPECT_TRUE(stored == a + b);
  // The log was cleared just before the completion, so entry 0 is that request.
  EXPECT_EQ(stub_->Requests().at(0).headers.at("content-type"), "application/xml");

  ASSERT_TRUE(client->CreateMultipartUpload({"b", "gone", "", {}}).IsSuccess());
  // Only "gone" is still open; the count also shows that completing "mp" closed its upload.
  EXPECT_EQ(stub_->OpenUploads(), 1u);
}

TEST_F(StubClientTest, ListingPagesAndTheirQueries) {
  for (const char* k : {"a/1", "a/2", "a/3", "b/1"}) stub_->PutObject("b", k, k);
  auto client = Client();
  // The first page is cut short but names no next marker. The client reports that as it is,
  // truncated with an empty marker, and leaves it to the caller to go on from the last key, here
  // "a/2".
  stub_->SetListingNextMarker(false);
  ListObjectsOutcome first = client->ListObjects({"b", "", "", 2});
  ASSERT_TRUE(first.IsSuccess()) << first.GetError().GetMessage();
  EXPECT_TRUE(first.GetResult().is_truncated);
  EXPECT_EQ(first.GetResult().next_marker, "");
  ASSERT_EQ(first.GetResult().contents.size(), 2u);
  EXPECT_EQ(first.GetResult().contents[1].key, "a/2");
  // Each object holds its own key as content, so "a/2" has 3 bytes.
  EXPECT_EQ(first.GetResult().contents[1].size, 3);
  EXPECT_GT(first.GetResult().contents[1].last_modified_ms, 0);

  stub_->SetListingNextMarker(true);
  // The marker itself is excluded: after "a/1" comes "a/2", and as "a/3" is still left under the
  // prefix, the page is truncated and names where to go on.
  ListObjectsOutcome second = client->ListObjects({"b", "a/", "a/1", 1});
  ASSERT_TRUE(second.IsSuccess()) << second.GetError().GetMessage();
  EXPECT_EQ(second.GetResult().next_marker, "a/2");
  ASSERT_EQ(second.GetResult().contents.size(), 1u);

  std::vector<S3Stub::Request> seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The prefix is always sent, the marker only when set, URL-encoded keys
  // always asked for; sorted and encoded.
  EXPECT_EQ(seen[0].query, "encoding-type=url&max-keys=2&prefix=");
  // Parameters are in the order of their names, as the signature needs them: "marker" comes before
  // "max-keys" because r sorts before x. The slash is encoded in query values, though it stays as
  // it is in an object's path.
  EXPECT_EQ(seen[1].query, "encoding-type=url&marker=a%2F1&max-keys=1&prefix=a%2F");
  EXPECT_EQ(seen[0].path, "/b");
}

TEST_F(StubClientTest, WhatGoesOnTheWire) {
  auto client = Client();
  PutObjectRequest put{
      "b",         "dir/a b+c", {{"varduid", "7"}}, "text/plain", Hashing::Md5Base64("data", 4),
      Body("data")};
  ASSERT_TRUE(client->PutObject(put).IsSuccess());
  // Range ends are inclusive, so 1-2 of "data" is "at".
  GetObjectOutcome get = client->GetObject({"b", "dir/a b+c", "bytes=1-2", nullptr});
  ASSERT_TRUE(get.IsSuccess()) << get.GetError().GetMessage();
  EXPECT_EQ(get.GetResult().body, "at");
  EXPECT_EQ(get.GetResult().metadata.at("varduid"), "7");
  EXPECT_EQ(get.GetResult().content_range, "bytes 1-2/4");

  std::vector<S3Stub::Request> seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[0].headers;
  // The slash separates path segments and stays; the space becomes %20 and the plus %2B, since a
  // bare plus could be read as a space. The key the stub decodes must be the one the caller gave.
  EXPECT_EQ(seen[0].path, "/b/dir/a%20b%2Bc");
  EXPECT_EQ(seen[0].key, "dir/a b+c");
  EXPECT_EQ(h.at("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(h.at("x-amz-meta-varduid"), "7");
  EXPECT_EQ(h.at("content-md5"), Hashing::Md5Base64("data", 4));
  EXPECT_EQ(h.at("content-type"), "text/plain");
  EXPECT_EQ(h.at("content-length"), "4");
  // These credentials carry no session token, and the header must then be left out, not sent
  // empty.
  EXPECT_EQ(h.count("x-amz-security-token"), 0u);
  // No 100-continue round trip (the stub's record may hold an empty entry).
  auto expect = h.find("expect");
  EXPECT_TRUE(expect == h.end() || expect->second.empty()) << expect->second;
  // Signed names are in lower case and sorted. A header added to the signed set changes this list,
  // and the text here has to change with it.
  EXPECT_NE(h.at("authorization")
                .find("SignedHeaders=content-length;content-md5;content-type;"
                      "host;x-amz-content-sha256;x-amz-date;x-amz-meta-varduid"),
            std::string::npos);
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=1-2");
}

TEST_F(StubClientTest, BucketNamesAreEncodedInPathsAndRefusedInHostNames) {
  // Path style: any name goes, percent-encoded like a key.
  auto path_style = Client();
  stub_->ClearRequests();
  ASSERT_TRUE(path_style->PutObject({"my bucket", "k", {}, "", "", Body("x")}).IsSuccess());
  std::vector<S3Stub::Request> seen = stub_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/my%20bucket/k");
  EXPECT_EQ(seen[0].bucket, "my bucket");
  EXPECT_TRUE(stub_->GetObject("my bucket", "k", nullptr));
  // Virtual-host style: a name that cannot be a host name is refused before
  // anything is sent; letters, digits, '-' and '_' pass.
  auto host_style = Client({.virtual_host = true, .buckets = {"ok-name_1"}});
  stub_->ClearRequests();
  // In a URL these characters would change the host: a slash ends it, a colon starts a port, an at
  // sign turns what stands before it into user information and a hash starts a fragment. Escaping
  // does not help as it does in a path, so the name is refused.
  for (const char* bad : {"my bucket", "a/b", "a:80", "a@b", "evil.example#"}) {
    HeadBucketOutcome head = host_style->HeadBucket({bad});
    ASSERT_FALSE(head.IsSuccess()) << bad;
    EXPECT_EQ(head.GetError().GetExceptionName(), "InvalidBucketName") << bad;
    EXPECT_FALSE(head.GetError().ShouldRetry()) << bad;
  }
  EXPECT_TRUE(stub_->Requests().empty());
  HeadBucketOutcome fine = host_style->HeadBucket({"ok-name_1"});
  EXPECT_TRUE(fine.IsSuccess()) << fine.GetError().GetMessage();
}

TEST_F(StubClientTest, BuffersRefuseBodiesThatDoNotFit) {
  stub_->PutObject("b", "obj", Payload(100, 1));
  auto client = Client();
  std::string buf(128, '#');
  // The sink is told of 99 of the 128 bytes, one fewer than the body needs. The other 29 keep
  // their '#' and would show a write beyond the limit without leaving the real buffer.
  auto small = std::make_shared<BufferSink>(buf.data(), 99);
  GetObjectOutcome out = client->GetObject({"b", "obj", "", small});
  ASSERT_FALSE(out.IsSuccess());
  EXPECT_EQ(out.GetError().GetExceptionName(), "ResponseBodyTooLarge");
  EXPECT_FALSE(out.GetError().ShouldRetry());
  EXPECT_EQ(buf.substr(99), std::string(29, '#'));
  // One request although repeats are enabled: the body would be too long the second time as well.
  EXPECT_EQ(RequestsFor("GET"), 1u);

  // A buffer that fits exactly takes the body.
  auto exact = std::make_shared<BufferSink>(buf.data(), 100);
  ASSERT_TRUE(client->GetObject({"b", "obj", "", exact}).IsSuccess());
  EXPECT_EQ(buf.substr(0, 100), Payload(100, 1));

  // No buffer, or one of 0 bytes: refused before anything is sent.
  stub_->ClearRequests();
  // A sink over no memory is not the same as no sink: a null sink pointer makes the client collect
  // the body in the result, while these two are invalid arguments.
  for (auto sink :
       {std::make_shared<BufferSink>(nullptr, 100), std::make_shared<BufferSink>(buf.data(), 0)}) {
    GetObjectOutcome refused = client->GetObject({"b", "obj", "", sink});
    ASSERT_FALSE(refused.IsSuccess());
    EXPECT_EQ(refused.GetError().GetErrorType(), ErrorType::INVALID_PARAMETER_VALUE);
    EXPECT_FALSE(refused.GetError().ShouldRetry());
  }
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(StubClientTest, LocalFileFailuresAreReported) {
  config_test::TempDir dir;
  auto client = Client();
  // A file shorter than the announced length fails instead of hanging.
  const std::string path = dir.Write("short", "abc");
  // The length of 10 is given by the caller, and the file has only 3 bytes.
  PutObjectOutcome put =
      client->PutObject({"b", "k", {}, "", "", std::make_shared<FileBody>(path, 0, 10)});
  ASSERT_FALSE(put.IsSuccess());
  EXPECT_EQ(put.GetError().GetExceptionName(), "LocalReadFailed");
  EXPECT_FALSE(put.GetError().ShouldRetry());
  PutObjectOutcome missing =
      client->PutObject({"b", "k", {}, "", "", std::make_shared<FileBody>(dir.Path("none"))});
  ASSERT_FALSE(missing.IsSuccess());
  EXPECT_EQ(missing.GetError().GetExceptionName(), "LocalReadFailed");
  // The stub has a record of neither request, so both failures come from the local file and not
  // from an answer.
  EXPECT_TRUE(stub_->Requests().empty());
}

}  // namespace
}  // namespace s3
