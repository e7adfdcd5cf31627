/*
 * Computes AWS Signature Version 4 for a request and appends the headers that carry it. Sign
 * drives the steps: it adds the date and payload headers, reduces the request to its canonical
 * text, hashes that into the string to sign, and signs this with a key derived for the day. The
 * text must match what the server rebuilds from the received request byte for byte, so encoding,
 * sorting and blanks all matter. The only state that changes is the cached day key, guarded by a
 * mutex.
 */
#include "tiering/s3/sigv4_signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tiering/s3/date_time.h"
#include "tiering/s3/hashing.h"

namespace s3 {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims both ends and folds inner runs of blanks into one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Only remembers the blank; it is written when another character follows. Leading blanks are
      // dropped because `out` is still empty, trailing ones because nothing follows: "  a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

SigV4Signer::SigV4Signer(Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string SigV4Signer::UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // Read as unsigned so that bytes from 0x80 up give a table index of 0 to 15 after the shift. A
  // space, 0x20, becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string SigV4Signer::CanonicalQuery(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting comes after encoding because the order can differ: raw "{" sorts after "a", but its
  // encoded form "%7B" sorts before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string SigV4Signer::CanonicalRequest(const SignableRequest& request,
                                          std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    headers.emplace_back(Lower(name), CanonicalValue(value));
  }
  // Stable, so values of a repeated name are joined in the order the request holds them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string names;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Repeated names are joined into one line with commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Removes the newline of the previous line to extend it: "x-a" with values 1 and 2 gives
      // "x-a:1,2". The name is not listed again.
      canonical_headers.pop_back();
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!names.empty()) names.push_back(';');
    names += headers[i].first;
  }
  std::string payload(kUnsignedPayload);
  for (const auto& [name, value] : headers) {
    if (name == "x-amz-content-sha256") payload = value;
  }
  if (signed_headers != nullptr) *signed_headers = names;
  // `canonical_headers` ends in its own newline, so the format yields the blank line that the
  // standard requires before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                     request.path.empty() ? "/" : request.path, CanonicalQuery(request.query),
                     canonical_headers, names, payload);
}

std::string SigV4Signer::StringToSign(const std::string& canonical_request,
                                      const std::string& amz_date) const {
  // The first eight characters of the date are the day. This scope must equal the one in the
  // Authorization header.
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date,
                     amz_date.substr(0, 8), region_, service_,
                     Hashing::Hex(Hashing::Sha256(canonical_request)));
}

std::string SigV4Signer::SigningKey(const std::string& day) const {
  {
    MutexLock lock(key_mutex_);
    // Comparing the day is enough, since credentials, region and service stay as constructed.
    if (key_day_ == day) return key_;
  }
  // Derived without the lock. Two threads may both do the work on a new day, but they get the same
  // key.
  std::string key = Hashing::HmacSha256("AWS4" + credentials_.secret_key, day);
  key = Hashing::HmacSha256(key, region_);
  key = Hashing::HmacSha256(key, service_);
  key = Hashing::HmacSha256(key, "aws4_request");
  MutexLock lock(key_mutex_);
  key_day_ = day;
  key_ = key;
  return key;
}

std::string SigV4Signer::Signature(const std::string& string_to_sign,
                                   const std::string& amz_date) const {
  return Hashing::Hex(Hashing::HmacSha256(SigningKey(amz_date.substr(0, 8)), string_to_sign));
}

void SigV4Signer::Sign(SignableRequest& request, int64_t now_ms) const {
  // One timestamp serves every step, so header, scope and key cannot fall on different days around
  // midnight.
  std::string amz_date = DateTime::AmzDate(now_ms);
  request.headers.emplace_back("x-amz-date", amz_date);
  request.headers.emplace_back("x-amz-content-sha256", std::string(kUnsignedPayload));
  std::string signed_headers;
  std::string canonical = CanonicalRequest(request, &signed_headers);
  std::string signature = Signature(StringToSign(canonical, amz_date), amz_date);
  // Added last, as the signature cannot cover itself. Headers are appended, not replaced, so sign
  // a fresh request once and change nothing signed afterwards.
  request.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, "
                  "Signature={}",
                  credentials_.access_key_id, amz_date.substr(0, 8), region_, service_,
                  signed_headers, signature));
}

}  // namespace s3
