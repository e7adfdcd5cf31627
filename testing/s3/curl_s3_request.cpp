/*
 * Sends S3 requests through a libcurl easy handle and collects status, headers and body in an
 * Answer. Each request resets the handle's options, sets them again from the arguments, and runs
 * the transfer to its end; callbacks fill the answer and feed an upload meanwhile. The strings,
 * the header list and the upload source live on the sending call's stack, so they must outlast the
 * transfer.
 */
#include "testing/s3/curl_s3_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * count;
}

// libcurl calls this once per header line. The status line "HTTP/1.1 200 OK" and the closing empty
// line have no colon and are skipped; when a name repeats, the last value wins.
size_t AppendHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t begin = line.find_first_not_of(" \t", colon + 1);
    // For an empty value as in "X-A:\r\n", begin is 4 (the CR) and end is 3 (the colon), so end <
    // begin selects the empty string.
    size_t end = line.find_last_not_of(" \t\r\n");
    (*headers)[name] =
        begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
  }
  return size * count;
}

// Position in a body that it borrows; a new one is made for each request.
struct UploadSource {
  const std::string* body;
  size_t offset = 0;
};

size_t ReadBody(char* data, size_t size, size_t count, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  // With a body of 10 bytes and room for 8, successive calls return 8, 2 and then 0, which libcurl
  // reads as the end of the upload.
  size_t n = std::min(size * count, src->body->size() - src->offset);
  src->body->copy(data, n, src->offset);
  src->offset += n;
  return n;
}

}  // namespace

CurlS3Request::Answer CurlS3Request::Send(const S3TestEndpoint& endpoint, const std::string& method,
                                          const std::string& path, const std::string& query,
                                          const std::string& body,
                                          const std::vector<std::string>& headers, bool sign) {
  // The temporary connection closes its stream when this statement ends.
  return Connection().Send(endpoint, method, path, query, body, headers, sign);
}

CurlS3Request::Connection::Connection() {
  static std::once_flag init;
  // Global set-up must be finished before the first easy handle is made; call_once also holds back
  // other threads until it is.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

CurlS3Request::Connection::~Connection() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

CurlS3Request::Answer CurlS3Request::Connection::Send(
    const S3TestEndpoint& endpoint, const std::string& method, const std::string& path,
    const std::string& query, const std::string& body, const std::vector<std::string>& headers,
    bool sign) {
  Answer answer;
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  // Options of the last request go; the open stream stays.
  curl_easy_reset(curl);
  std::string url = endpoint.Url() + path + (query.empty() ? "" : "?" + query);
  // Provider prefixes, region and service, as libcurl expects them: region "us-east-1" gives
  // "aws:amz:us-east-1:s3".
  std::string sigv4 = "aws:amz:" + endpoint.region + ":s3";
  std::string userpwd = endpoint.access_key + ":" + endpoint.secret_key;
  curl_slist* list = nullptr;
  // libcurl signs with this header's value in place of a hash of the body.
  list = curl_slist_append(list, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  UploadSource source{&body};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (!endpoint.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str());
  if (sign) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  }
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD answer announces but does not
    // carry.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    // A known size lets the upload go out with a Content-Length; an empty body is announced as 0.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the data. The explicit size lets the body
    // contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    // Replaces just the verb, as for DELETE; `body` is not sent on this path. GET needs no option
    // after the reset.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 is still CURLE_OK here and shows in the status; `error` is set when
  // the transfer itself failed.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  return answer;
}

bool CurlS3Request::CreateBucket(const S3TestEndpoint& endpoint, const std::string& bucket,
                                 std::string* error) {
  // A server under load may drop a connection before it answers; the
  // request is sent again then. A bucket made by an attempt whose answer
  // was lost is owned already.
  Answer a;
  for (int attempt = 0; attempt < 3; ++attempt) {
    a = Send(endpoint, "PUT", "/" + bucket);
    if (a.status == 200) return true;
    // On the first attempt a 409 means the bucket was there before this call, so it counts as a
    // failure.
    if (attempt > 0 && a.status == 409 &&
        a.body.find("BucketAlreadyOwnedByYou") != std::string::npos) {
      return true;
    }
    // A status of 0 means no answer and leads to another attempt; any real answer is final.
    if (a.status != 0) break;
  }
  *error = "create bucket " + bucket + ": status " + std::to_string(a.status) + " " + a.error +
           " " + a.body;
  return false;
}
