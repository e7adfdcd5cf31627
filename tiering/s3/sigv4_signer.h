// SigV4Signer: signs S3 requests with AWS Signature Version 4 without
// signing the payload ("x-amz-content-sha256: UNSIGNED-PAYLOAD"), over HTTP
// and HTTPS alike. It builds the canonical request (per-segment RFC 3986 path
// encoding, sorted and encoded query, every header the request carries
// signed) and adds the date, payload and Authorization headers. Holds the
// credentials and the scope, and the signing key of the last day it signed
// for (derived once a day, not once a request); threads may share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "tiering/s3/credentials.h"

namespace s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
  std::string method;  // "GET", "PUT", ...
  std::string path;    // the encoded absolute path, exactly as sent
  QueryList query;     // raw names and values (encoded by the signer)
  HeaderList headers;  // name (any case) and value; "host" among them
};

class SigV4Signer {
 public:
  static constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

  SigV4Signer(Credentials credentials, std::string region, std::string service = "s3");

  // Adds "x-amz-date" and "x-amz-content-sha256" to the request's headers,
  // then "Authorization" signed over all of them, for the time `now_ms`.
  void Sign(SignableRequest& request, int64_t now_ms) const;

  // The parts of a signature, for tests and diagnostics.
  static std::string CanonicalRequest(const SignableRequest& request, std::string* signed_headers);
  std::string StringToSign(const std::string& canonical_request, const std::string& amz_date) const;
  std::string Signature(const std::string& string_to_sign, const std::string& amz_date) const;

  // RFC 3986 encoding: unreserved characters (A-Z a-z 0-9 - _ . ~) are kept,
  // every other byte becomes %XX (upper-case hex); '/' is kept when
  // `keep_slash` is set.
  static std::string UriEncode(std::string_view text, bool keep_slash);
  // "name=value&..." sorted by encoded name, then value; an empty value
  // keeps its "=".
  static std::string CanonicalQuery(const QueryList& query);

 private:
  // The key derived from the secret for `day` ("YYYYMMDD") and the scope.
  std::string SigningKey(const std::string& day) const;

  Credentials credentials_;
  std::string region_;
  std::string service_;
  mutable Mutex key_mutex_;
  mutable std::string key_day_ NIMB_GUARDED_BY(key_mutex_);
  mutable std::string key_ NIMB_GUARDED_BY(key_mutex_);
};

}  // namespace s3
