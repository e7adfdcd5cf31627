/*
 * Checks the signer in two ways: whole requests are signed and compared with stored Authorization
 * headers, and the static helpers behind the canonical request, the encoding and the query string
 * are checked on their own. The second kind narrows down a failure of the first, because a
 * signature shows that something differs but not what. Tests that sign use a fixed time so that
 * results repeat. Two of them read the last header as the signature, so Sign must append
 * Authorization after the other headers it adds.
 */
#include "tiering/s3/sigv4_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tiering/s3/date_time.h"

namespace s3 {
namespace {

// Reference signatures computed once with botocore 1.43 (S3SigV4Auth with the
// payload left unsigned, the clock fixed at 2026-12-16T06:07:08Z, the
// credentials below, the same headers); the signer must give the same
// Authorization header for each request.
struct SignCase {
  const char* name;
  // The request before signing: it leaves out x-amz-date and x-amz-content-sha256, which Sign
  // adds. Paths come percent-encoded already, as in a%20b%2Bc, while query values stay raw, as in
  // "dir/sub x".
  SignableRequest request;
  const char* region;
  // The whole header value, so a wrong credential scope or signed header list fails the case as
  // well as a wrong signature.
  const char* authorization;
};

const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const int64_t kWhen = DateTime::FromCivil(2026, 12, 16, 6, 7, 8, 0);

TEST(SigV4Signer, MatchesReferenceSignatures) {
  const SignCase cases[] = {
      {"ranged get",
       {"GET", "/bkt/dir/obj.bin", {}, {{"Range", "bytes=0-9"}, {"host", "127.0.0.1:9000"}}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=9c694357ac8e5f77a179f1654516e0b22601e9b0a6548b9ab5b7c43e401809f7"},
      {"put with metadata and an encoded key",
       {"PUT",
        "/bkt/a%20b%2Bc/%C3%BC~x.txt",
        {},
        {{"Content-Length", "11"},
         {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
         {"x-amz-meta-varduid", "1000"},
         {"x-amz-meta-vardcompressed", "none"},
         {"host", "127.0.0.1:9000"}}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, "
       "SignedHeaders=content-length;content-md5;host;x-amz-content-sha256;x-amz-date;"
       "x-amz-meta-vardcompressed;x-amz-meta-varduid, "
       "Signature=09774bff2e315dd9f330d347cdd62506542c544e8eacabc672313a780a5b77d4"},
      {"listing with query values to encode, other region",
       {"GET",
        "/bkt",
        {{"max-keys", "1000"}, {"prefix", "dir/sub x"}, {"marker", "dir/a+b=&"}},
        {{"host", "127.0.0.1:9000"}}},
       "eu-west-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/eu-west-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=d0b2ab7fcb3214e75f4584d8998f9c7f01b77aaf63c94d7420f121470fc11d2d"},
      {"create multipart upload, empty query value",
       {"POST",
        "/obj",
        {{"uploads", ""}},
        {{"Content-Type", "text/plain"}, {"Content-Length", "0"}, {"host", "bkt.s3.example.test"}}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, "
       "SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=2d7fe42e53f86abfd4abb6ddaa8d08f81ef05e52f927a5f5238722025b89a86f"},
      {"virtual-host head bucket on an IP endpoint",
       {"HEAD", "/", {}, {{"host", "bkt.127.0.0.1:9000"}}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=c56fa445253b1c8d6da0d08cc2385e207a34385486e41103b28fd0e1368717bd"},
      {"upload part with an upload id to encode",
       {"PUT",
        "/bkt/obj",
        {{"partNumber", "3"}, {"uploadId", "VXBsb2FkIElE+/="}},
        {{"Content-Length", "5"},
         {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
         {"host", "127.0.0.1:9000"}}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, "
       "SignedHeaders=content-length;content-md5;host;x-amz-content-sha256;x-amz-date, "
       "Signature=b3757d5da87800dfe4d0f24c9043b7a60f5913fa02eab4487efa7d99bb59ae96"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    SigV4Signer signer(kCredentials, c.region);
    // Sign changes the request in place, so each case signs a copy of its const entry.
    SignableRequest r = c.request;
    signer.Sign(r, kWhen);
    std::string authorization, date, payload;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") authorization = value;
      if (name == "x-amz-date") date = value;
      if (name == "x-amz-content-sha256") payload = value;
    }
    EXPECT_EQ(authorization, c.authorization);
    EXPECT_EQ(date, "20261216T060708Z");
    EXPECT_EQ(payload, "UNSIGNED-PAYLOAD");
  }
}

TEST(SigV4Signer, WrongSecretGivesAnotherSignature) {
  SignableRequest a{"GET", "/bkt/k", {}, {{"host", "h"}}};
  SignableRequest b = a;
  SigV4Signer(kCredentials, "us-east-1").Sign(a, kWhen);
  // The access key id is the same, so the Credential part matches and just the signature can tell
  // the two headers apart.
  SigV4Signer({kCredentials.access_key_id, "other"}, "us-east-1").Sign(b, kWhen);
  EXPECT_NE(a.headers.back().second, b.headers.back().second);
}

// The signer keeps the signing key of the last day it signed for: a signer
// used across days, back and forth, from several threads, must sign every
// request as a fresh signer does.
TEST(SigV4Signer, OneSignerSignsAcrossDaysAsFreshOnes) {
  const int64_t kDay = 24 * 3600 * 1000LL;
  // The days run 16, 17, 15, 16 and 19 December: a step forward, a step back past the start, a
  // return to a day already used and a jump. A key kept for the wrong day would show as a mismatch
  // at that index.
  const int64_t times[] = {kWhen, kWhen + kDay, kWhen - kDay, kWhen, kWhen + 3 * kDay};
  const SignableRequest base{"GET", "/bkt/k", {}, {{"host", "127.0.0.1:9000"}}};
  auto authorization = [&](const SigV4Signer& signer, int64_t when) {
    SignableRequest r = base;
    signer.Sign(r, when);
    return r.headers.back().second;
  };
  std::vector<std::string> expected;
  for (int64_t t : times)
    expected.push_back(authorization(SigV4Signer(kCredentials, "us-east-1"), t));
  EXPECT_NE(expected[0], expected[1]);

  SigV4Signer shared(kCredentials, "us-east-1");
  for (size_t i = 0; i < std::size(times); ++i) {
    EXPECT_EQ(authorization(shared, times[i]), expected[i]) << "time " << i;
  }
  // Threads count mismatches here and the main thread checks once after the joins; expected is
  // only read by then, so it needs no lock.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        // Thread t starts at index t and moves one entry per round, so threads in step mix several
        // days: at n = 3 they use indexes 3, 4, 0 and 1. Neighbouring entries, last to first
        // included, are different days, so each signing asks for another day than the thread's
        // previous one.
        const size_t i = static_cast<size_t>(t + n) % std::size(times);
        if (authorization(shared, times[i]) != expected[i]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SigV4Signer, CanonicalRequestAsBotocoreBuildsIt) {
  // botocore's canonical request of the listing case above (before signing).
  SignableRequest r{"GET",
                    "/bkt",
                    {{"max-keys", "1000"}, {"prefix", "dir/sub x"}, {"marker", "dir/a+b=&"}},
                    {{"host", "127.0.0.1:9000"},
                     {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                     {"x-amz-date", "20261216T060708Z"}}};
  std::string signed_headers;
  EXPECT_EQ(SigV4Signer::CanonicalRequest(r, &signed_headers),
            "GET\n/bkt\nmarker=dir%2Fa%2Bb%3D%26&max-keys=1000&prefix=dir%2Fsub%20x\n"
            "host:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-amz-date:20261216T060708Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(signed_headers, "host;x-amz-content-sha256;x-amz-date");
}

TEST(SigV4Signer, HeaderNamesAndValuesAreNormalised) {
  SignableRequest r{
      "PUT", "/k", {}, {{"X-Amz-Meta-B", "  two   words "}, {"host", "h"}, {"x-amz-meta-a", "1"}}};
  std::string signed_headers;
  // Sorting has to follow lower-casing: compared raw, X-Amz-Meta-B would come before host, since
  // capital letters sort first in ASCII. The value loses its outer spaces and inner runs shrink to
  // one, so "  two   words " becomes "two words".
  std::string canonical = SigV4Signer::CanonicalRequest(r, &signed_headers);
  EXPECT_NE(canonical.find("host:h\nx-amz-meta-a:1\nx-amz-meta-b:two words\n"), std::string::npos)
      << canonical;
  EXPECT_EQ(signed_headers, "host;x-amz-meta-a;x-amz-meta-b");
}

TEST(SigV4Signer, UriEncoding) {
  // keep_slash leaves "/" as it is; otherwise it becomes %2F. Input is treated as raw bytes, so
  // text that is already encoded is encoded again, "%2F" giving "%252F", and a two-byte UTF-8
  // letter gives two escapes.
  struct {
    const char* in;
    bool keep_slash;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"dir/sub/file", true, "dir/sub/file"},
      {"dir/sub", false, "dir%2Fsub"},
      {"\xc3\xbc*!'()", true, "%C3%BC%2A%21%27%28%29"},
      {"%2F", true, "%252F"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SigV4Signer::UriEncode(c.in, c.keep_slash), c.out) << c.in;
  }
}

// Equal names fall back to the order of their values, so a=y precedes a=z though it was given
// second. An empty value still keeps its equals sign, and no parameters at all give an empty
// string.
TEST(SigV4Signer, CanonicalQuerySortsByEncodedName) {
  EXPECT_EQ(SigV4Signer::CanonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(SigV4Signer::CanonicalQuery({{"prefix", ""}, {"max-keys", "5"}, {"marker", "m"}}),
            "marker=m&max-keys=5&prefix=");
  EXPECT_EQ(SigV4Signer::CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}}), "a=y&a=z&b=2");
  EXPECT_EQ(SigV4Signer::CanonicalQuery({}), "");
}

}  // namespace
}  // namespace s3
