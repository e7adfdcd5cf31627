// Keys that XML 1.0 cannot carry as they are, or that a URL encoding could
// confuse (CR, CRLF, LF, TAB, a control character, '%', '+', a space,
// non-ASCII text), through the object I/O against each store: listed by
// walks in pages of 1, 2 and 1000, each key once and with the marker its
// page gave, then HEADed and read back under the key the listing gave. Our
// stub encodes the keys when asked, or ignores the option and sends them
// raw; moto and s3rver do as they do, and each row says what that is.
// Then listings whose encoding does not decode, from the raw answerer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/log_capture.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/raw_answerer.h"
#include "testing/s3/s3_stub.h"
#include "testing/s3/s3rver_fixture.h"
#include "tiering/aws_io.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3/s3_client_test_util.h"

namespace tiering {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Each key once, and a few more: a space at the end, non-ASCII text, a
// plain key.
const std::vector<std::string>& OddKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = aws_io_test::OddKeys();
    k.insert(k.end(), {"space key ", "utf8-\xc3\xa9\xe2\x82\xac", "plain-key"});
    return k;
  }();
  return keys;
}

// One store and what it makes of the keys.
struct StoreRow {
  const char* name;
  // The HTTP status with which the store refuses to store `key`; 0 when it
  // takes it.
  int (*refused)(const std::string& key);
  bool markers_are_keys;  // its next markers (or their absence) lead to keys
};

int TakesEvery(const std::string&) { return 0; }

// moto, with its signature checks, cannot route a path holding an LF
// (404), and its check of the signature of a path holding a '%', a '+' or
// a non-ASCII byte fails (403 SignatureDoesNotMatch, for awscli's requests
// as for ours).
int MotoRefuses(const std::string& key) {
  if (key.find('\n') != std::string::npos) return 404;
  for (unsigned char c : key) {
    if (c == '%' || c == '+' || c >= 0x80) return 403;
  }
  return 0;
}

const StoreRow kStores[] = {
    // Encodes the listing as asked.
    {"stub", TakesEvery, true},
    // Ignores the option: line ends and TABs come raw, and so does the
    // control character, which XML 1.0 does not allow but our reader takes.
    {"stub_raw", TakesEvery, true},
    // Encodes the listing as asked (its EncodingType after the entries);
    // its next markers are tokens of its own.
    {"moto", MotoRefuses, false},
    // Ignores the option and sends every key raw (its XML escapes only the
    // markup characters); it sends no next marker.
    {"s3rver", TakesEvery, true},
};

void PrintTo(const StoreRow& row, std::ostream* os) { *os << row.name; }

// A store for one test: started, with bucket "bkt", its endpoint.
class Store {
 public:
  virtual ~Store() = default;
  virtual const S3TestEndpoint& endpoint() const = 0;
  virtual std::string Log() const { return {}; }
};

class StubStore : public Store {
 public:
  explicit StubStore(bool honour) {
    std::string error;
    stub_ = S3Stub::Start(&error);
    if (stub_ == nullptr) throw std::runtime_error(error);
    stub_->SetListingEncoding(honour);
  }
  const S3TestEndpoint& endpoint() const override { return stub_->endpoint(); }

 private:
  std::unique_ptr<S3Stub> stub_;
};

class MotoStore : public Store {
 public:
  MotoStore() {
    std::string error;
    moto_ = MotoFixture::Start({}, &error);
    if (moto_ == nullptr || !moto_->CreateBucket("bkt", &error)) throw std::runtime_error(error);
  }
  const S3TestEndpoint& endpoint() const override { return moto_->endpoint(); }
  std::string Log() const override { return moto_->LogTail(); }

 private:
  std::unique_ptr<MotoFixture> moto_;
};

class S3rverStore : public Store {
 public:
  S3rverStore() {
    std::string error;
    s3rver_ = S3rverFixture::Start(&error);
    if (s3rver_ == nullptr || !s3rver_->CreateBucket("bkt", &error)) {
      throw std::runtime_error(error);
    }
  }
  const S3TestEndpoint& endpoint() const override { return s3rver_->endpoint(); }
  std::string Log() const override { return s3rver_->LogTail(); }

 private:
  std::unique_ptr<S3rverFixture> s3rver_;
};

std::unique_ptr<Store> StartStore(const std::string& name) {
  if (name == "stub") return std::make_unique<StubStore>(true);
  if (name == "stub_raw") return std::make_unique<StubStore>(false);
  if (name == "moto") return std::make_unique<MotoStore>();
  return std::make_unique<S3rverStore>();
}

// One page of a walk: the keys it listed and the marker it handed on.
struct Page {
  std::vector<std::string> keys;
  std::string marker;
  bool truncated = false;
};

class ListingKeysTest : public ::testing::TestWithParam<StoreRow> {
 protected:
  void SetUp() override {
    try {
      store_ = StartStore(GetParam().name);
    } catch (const std::exception& e) {
      GTEST_FAIL() << "the store did not start: " << e.what();
    }
    h_.Build(store_->endpoint(), kMiB, 8 * kMiB, kMiB);
    io_ = h_.io.get();
    io_->bucket_cfg = h_.Cfg(store_->endpoint().HostPort());
  }

  // Pages of `batch` keys from the start until the last, a failure, or
  // `max_pages` pages.
  std::vector<Page> Walk(uint32_t batch, size_t max_pages, Status* status) {
    std::vector<Page> pages;
    ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.batch = batch;
    do {
      *status = io_->ListObjects(ctx);
      if (*status != Status::Ok) break;
      Page page;
      for (const ObjectMeta& o : ctx.objects) page.keys.push_back(o.key);
      page.marker = ctx.marker;
      page.truncated = ctx.truncated;
      pages.push_back(std::move(page));
    } while (ctx.truncated && pages.size() < max_pages);
    return pages;
  }

  std::unique_ptr<Store> store_;
  aws_io_test::Harness h_;
  AwsIO* io_ = nullptr;
  config_test::TempDir dir_;
};

std::string Data(size_t i) { return "data of key " + std::to_string(i); }

TEST_P(ListingKeysTest, OddKeysAreListedOnceHeadedAndReadBackUnderTheStoredKey) {
  const StoreRow& row = GetParam();
  auto client = s3_test::ClientFor(store_->endpoint(), {}, h_.pauses);
  std::map<std::string, std::string> stored;  // key -> data, of the keys the store took
  for (size_t i = 0; i < OddKeys().size(); ++i) {
    const std::string& key = OddKeys()[i];
    s3::PutObjectRequest put;
    put.bucket = "bkt";
    put.key = key;
    put.body = s3_test::Body(Data(i));
    auto out = client->PutObject(put);
    if (const int status = row.refused(key); status != 0) {
      ASSERT_FALSE(out.IsSuccess()) << testing::PrintToString(key);
      EXPECT_EQ(out.GetError().GetResponseCode(), status) << testing::PrintToString(key);
      continue;
    }
    ASSERT_TRUE(out.IsSuccess()) << testing::PrintToString(key) << ": "
                                 << out.GetError().GetMessage() << "\n"
                                 << store_->Log();
    stored[key] = Data(i);
  }
  std::set<std::string> want;
  for (const auto& [key, data] : stored) want.insert(key);
  // What is left is worth listing: a CR, a control character and a space
  // (in moto's case too).
  ASSERT_GE(want.size(), 6u);

  for (const uint32_t batch : {1u, 2u, 1000u}) {
    SCOPED_TRACE("pages of " + std::to_string(batch));
    LogCapture log(kLogWarn);
    Status status = Status::Ok;
    const std::vector<Page> pages = Walk(batch, 2 * stored.size() + 4, &status);
    ASSERT_EQ(status, Status::Ok) << log.Contents() << store_->Log();
    std::vector<std::string> keys;
    for (const Page& p : pages) keys.insert(keys.end(), p.keys.begin(), p.keys.end());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want)
        << testing::PrintToString(keys);
    EXPECT_EQ(keys.size(), want.size()) << "a key listed twice: " << testing::PrintToString(keys);
    EXPECT_FALSE(pages.back().truncated);
    for (size_t i = 0; i + 1 < pages.size(); ++i) {
      ASSERT_FALSE(pages[i].keys.empty()) << "page " << i;
      // The next page goes on from this one's last key (moto hands out
      // tokens of its own instead, which are not keys).
      if (row.markers_are_keys) {
        EXPECT_EQ(pages[i].marker, pages[i].keys.back()) << "page " << i;
      } else {
        EXPECT_EQ(stored.count(pages[i].marker), 0u) << "page " << i;
      }
    }
    EXPECT_EQ(pages.size(), (want.size() + batch - 1) / batch);
  }

  // Every key as listed names its object.
  int gets = 0;
  for (const std::string& key : want) {
    SCOPED_TRACE(testing::PrintToString(key));
    Context head;
    head.s3_key = key;
    ASSERT_EQ(io_->HeadObject(head, false), Status::Ok) << store_->Log();
    EXPECT_EQ(head.size, stored[key].size());
    Context get;
    get.s3_key = key;
    get.local_file = dir_.Path("get-" + std::to_string(++gets));
    get.size_hint = stored[key].size();
    ASSERT_EQ(io_->GetObject(get), Status::Ok) << store_->Log();
    EXPECT_EQ(config_test::ReadFile(get.local_file), stored[key]);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ListingKeysTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

// A listing whose encoding does not decode fails the page cleanly, naming
// what did not decode, and leaves the walk's record as it was; the page
// after it, sound again, goes on from there.
TEST(ListingKeysAnswerTest, AnEncodingThatDoesNotDecodeFailsThePage) {
  RawAnswerer raw;
  aws_io_test::Harness h;
  h.Build(raw.s3_endpoint(), kMiB, 8 * kMiB, kMiB);
  auto page = [](const std::string& keys, const std::string& next) {
    const std::string body = "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>" +
                             std::string(next.empty() ? "false" : "true") + "</IsTruncated>" +
                             (next.empty() ? "" : "<NextMarker>" + next + "</NextMarker>") + keys +
                             "</ListBucketResult>";
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto entry = [](const std::string& key) {
    return "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  };
  ListObjectsContext ctx;
  ctx.bcfg = h.Cfg(raw.endpoint());
  ctx.batch = 2;
  raw.Push({page(entry("a%0Db") + entry("c+d"), "c+d")});
  ASSERT_EQ(h.io->ListObjects(ctx), Status::Ok);
  ASSERT_EQ(ctx.objects.size(), 2u);
  EXPECT_EQ(ctx.objects.back().key, "c d");
  EXPECT_EQ(ctx.marker, "c d");

  const struct {
    const char* name;
    std::string answer;
    std::string named;
  } bad[] = {
      {"a bad escape", page(entry("e%G1"), ""),
       "the key of entry 0 \"e%G1\" is not URL-encoded: bad escape \"%G1\" at 1"},
      {"an escape cut short", page(entry("e") + entry("f%4"), ""),
       "the key of entry 1 \"f%4\" is not URL-encoded: bad escape \"%4\" at 1"},
      {"a bad next marker", page(entry("e"), "e%"),
       "NextMarker \"e%\" is not URL-encoded: bad escape \"%\" at 1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    LogCapture log(kLogWarn);
    raw.Push({c.answer});
    EXPECT_EQ(h.io->ListObjects(ctx), Status::S3Failed);
    EXPECT_EQ(log.LinesWith("Failed to list objects req=").size(), 1u) << log.Contents();
    EXPECT_EQ(log.LinesWith(c.named).size(), 1u) << log.Contents();
    ASSERT_EQ(ctx.objects.size(), 2u);
    EXPECT_EQ(ctx.marker, "c d");
    EXPECT_TRUE(ctx.truncated);
  }
  raw.Push({page(entry("e%25"), "")});
  ASSERT_EQ(h.io->ListObjects(ctx), Status::Ok);
  ASSERT_EQ(ctx.objects.size(), 1u);
  EXPECT_EQ(ctx.objects.front().key, "e%");
  EXPECT_FALSE(ctx.truncated);
  // Each page went on from the decoded key, encoded once.
  const std::vector<std::string> heads = raw.requests();
  ASSERT_EQ(heads.size(), 5u);
  for (size_t i = 1; i < heads.size(); ++i) {
    EXPECT_NE(heads[i].find("&marker=c%20d&"), std::string::npos) << heads[i];
  }
}

}  // namespace
}  // namespace tiering
