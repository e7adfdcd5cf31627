#include "tiering/s3/s3_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "foundation/mutex.h"
#include "tiering/s3/curl_handle_pool.h"
#include "tiering/s3/date_time.h"
#include "tiering/s3/sigv4_signer.h"
#include "tiering/s3/xml_reader.h"

namespace s3 {

namespace {

Mutex g_curl_lock;
bool g_curl_ready = false;

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
// Error bodies and XML answers are read into memory up to these sizes; an
// error body beyond its limit is cut there and not read further (the code
// comes first), an XML answer beyond its limit is refused.
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr size_t kXmlBodyLimit = 64 * 1024 * 1024;
constexpr long kTransferBufferSize = 512 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // lower-case names
  std::string body_text;
  uint64_t body_bytes = 0;  // of a 2xx answer, as they came
  const std::string* Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// One HTTP exchange as the operations describe it.
struct HttpCall {
  std::string method;
  std::string bucket;
  std::string key;
  QueryList query;
  HeaderList headers;
  RequestBody* body = nullptr;   // null: no body
  ResponseSink* sink = nullptr;  // body of a 2xx answer; null: kept in `body_text`
  size_t body_limit = kXmlBodyLimit;
  bool head = false;
  bool needs_key = true;
  // Checks a 2xx answer; an error makes the attempt fail with it (and be
  // repeated by the retry strategy like any other failure).
  std::function<std::optional<S3Error>(const HttpAnswer&)> check;
  // Checks the status and headers of a 2xx answer before any byte of its
  // body reaches the sink; an error ends the attempt there.
  std::function<std::optional<S3Error>(const HttpAnswer&)> check_head;
};

// State of one attempt shared with the libcurl callbacks.
struct Exchange {
  const HttpCall* call = nullptr;
  HttpAnswer* answer = nullptr;
  ResponseSink* sink = nullptr;
  bool sink_refused = false;
  std::optional<S3Error> head_refused;
  bool body_failed = false;
  std::string body_error;
  bool error_body_cut = false;
  bool text_overflow = false;
  // The empty line after the headers of the final answer came. Without it
  // the answer is cut short (libcurl takes a connection that closes inside
  // the head, or a head stopped by a NUL byte, for a finished answer).
  bool head_ended = false;
  uint64_t body_sent = 0;
  // Idle tracking: the clock starts once the connection is up (the connect
  // time-out covers what comes before) and is reset whenever a byte moves.
  bool connected = false;
  std::chrono::steady_clock::time_point last_move;
  curl_off_t uploaded = 0;

  bool Success() const { return answer->status >= 200 && answer->status < 300; }
  void Moved() { last_move = std::chrono::steady_clock::now(); }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->Moved();
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (also after an interim 1xx answer) starts the
    // answer over.
    x->answer->headers.clear();
    x->head_ended = false;
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
    }
    x->answer->status = status;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // End of the headers (an empty line; one of blanks is no end): check
    // them, then tell the sink what is coming.
    x->head_ended = true;
    if (x->Success() && x->call->check_head) {
      x->head_refused = x->call->check_head(*x->answer);
      if (x->head_refused) return 0;
    }
    if (x->Success() && x->sink != nullptr && !x->call->head) {
      if (const std::string* cl = x->answer->Header("content-length")) {
        int64_t length = 0;
        if (XmlReader::ParseSize(*cl, &length) && !x->sink->Expect(static_cast<uint64_t>(length))) {
          x->sink_refused = true;
          return 0;
        }
      }
    }
    return len;
  }
  std::string_view t = Trim(line);
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    x->answer->headers.emplace_back(Lower(Trim(t.substr(0, colon))),
                                    std::string(Trim(t.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->Moved();
  if (x->Success()) {
    x->answer->body_bytes += len;
    if (x->sink != nullptr) {
      if (!x->sink->Write(data, len)) {
        x->sink_refused = true;
        return 0;
      }
      return len;
    }
    if (len > x->call->body_limit - x->answer->body_text.size()) {
      x->text_overflow = true;
      return 0;
    }
    x->answer->body_text.append(data, len);
    return len;
  }
  // An error answer: keep the start of its body for the error code. Once
  // the limit is reached the rest is not read: a body that never ends must
  // not hold the attempt.
  size_t room = kErrorBodyLimit - x->answer->body_text.size();
  x->answer->body_text.append(data, std::min(len, room));
  if (len <= room) return len;
  x->error_body_cut = true;
  return 0;
}

size_t OnRead(char* dst, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  RequestBody* body = x->call->body;
  long got = body->Read(dst, size * n);
  if (got < 0) {
    x->body_failed = true;
    x->body_error = body->Error();
    return CURL_READFUNC_ABORT;
  }
  if (got == 0 && x->body_sent < body->Size()) {
    // The content length promised more: the store would wait for the rest
    // and then refuse the request, however often it is sent.
    x->body_failed = true;
    x->body_error =
        fmt::format("body ended after {} of {} announced bytes", x->body_sent, body->Size());
    return CURL_READFUNC_ABORT;
  }
  x->body_sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// Called once the connection is set up, before the request is sent.
int OnConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->Moved();
  return CURL_PREREQFUNC_OK;
}

// Upload progress: bytes handed to the connection count as moving.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (ulnow != x->uploaded) {
    x->uploaded = ulnow;
    x->Moved();
  }
  return 0;
}

// Runs the transfer of `h` on its multi handle `m`. With `idle_limit_ms`
// above 0, the transfer is stopped (and *idle set) once no byte has moved
// for that long after the connection came up.
CURLcode Drive(CURL* h, CURLM* m, Exchange* x, long idle_limit_ms, bool* idle) {
  using Clock = std::chrono::steady_clock;
  *idle = false;
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    long wait_ms = 1000;
    if (idle_limit_ms > 0 && x->connected) {
      auto quiet =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x->last_move);
      if (quiet.count() >= idle_limit_ms) {
        *idle = true;
        break;
      }
      wait_ms = std::min<long>(wait_ms, idle_limit_ms - static_cast<long>(quiet.count()));
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(m, h);
  return rc;
}

// The error of a failed answer: from its error body when it has one, else
// from its status.
S3Error ErrorOfAnswer(const HttpAnswer& answer) {
  std::string code, message;
  if (!answer.body_text.empty() && XmlReader::ReadError(answer.body_text, &code, &message)) {
    return S3Error::FromCode(code, message, answer.status);
  }
  return S3Error::FromHttpStatus(answer.status);
}

S3Error InvalidAnswer(const std::string& what, int status) {
  return S3Error(ErrorType::UNKNOWN, "InvalidResponse", what, false, status);
}

Metadata MetadataOf(const HttpAnswer& answer) {
  Metadata out;
  for (const auto& [name, value] : answer.headers) {
    if (name.size() > kMetaPrefix.size() && name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) {
      out[name.substr(kMetaPrefix.size())] = value;
    }
  }
  return out;
}

std::string HeaderOr(const HttpAnswer& answer, std::string_view name) {
  const std::string* v = answer.Header(name);
  return v == nullptr ? std::string() : *v;
}

int64_t LastModifiedOf(const HttpAnswer& answer) {
  int64_t ms = 0;
  if (const std::string* v = answer.Header("last-modified")) DateTime::ParseRfc1123(*v, &ms);
  return ms;
}

void AddMetadata(const Metadata& metadata, HeaderList* headers) {
  for (const auto& [k, v] : metadata) headers->emplace_back(std::string(kMetaPrefix) + k, v);
}

S3Error Missing(std::string_view what) {
  return S3Error::Local(ErrorType::MISSING_PARAMETER, "MissingParameter",
                        fmt::format("{} is empty", what));
}

// What a request carries into names and header lines must not be able to
// change where it goes or which headers it has. In the path a bucket name is
// percent-encoded like a key; in a host name (`virtual_host`) only letters,
// digits, '.', '-' and '_' can stand.
std::optional<S3Error> Validate(const HttpCall& call, bool virtual_host) {
  if (call.bucket.empty()) return Missing("bucket name");
  for (unsigned char c : call.bucket) {
    if (virtual_host && !std::isalnum(c) && c != '.' && c != '-' && c != '_') {
      return S3Error::Local(ErrorType::INVALID_PARAMETER_VALUE, "InvalidBucketName",
                            fmt::format("bucket name \"{}\" has a character outside "
                                        "letters, digits, '.', '-' and '_', which a host "
                                        "name cannot carry",
                                        call.bucket));
    }
  }
  if (call.needs_key && call.key.empty()) return Missing("object key");
  for (const auto& [name, value] : call.headers) {
    bool bad_name = name.empty();
    for (unsigned char c : name) bad_name |= c <= ' ' || c == ':' || c >= 0x7f;
    bool bad_value = value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    if (bad_name || bad_value) {
      return S3Error::Local(ErrorType::INVALID_PARAMETER_VALUE, "InvalidParameterValue",
                            fmt::format("header \"{}\" cannot be sent", name));
    }
  }
  return std::nullopt;
}

}  // namespace

void Init() {
  MutexLock lock(g_curl_lock);
  if (!g_curl_ready) g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
}

void Shutdown() {
  MutexLock lock(g_curl_lock);
  if (g_curl_ready) curl_global_cleanup();
  g_curl_ready = false;
}

class S3Client::Impl {
 public:
  Impl(Credentials credentials, ClientConfiguration config)
      : config_(std::move(config)),
        signer_(std::move(credentials), config_.region),
        pool_(config_.max_connections) {
    if (!config_.retry_strategy) config_.retry_strategy = std::make_shared<DefaultRetryStrategy>();
    endpoint_ = config_.endpoint_override;
    if (endpoint_.empty()) {
      endpoint_ = config_.region == "us-east-1"
                      ? "s3.amazonaws.com"
                      : fmt::format("s3.{}.amazonaws.com", config_.region);
    }
    for (const std::string& route : config_.connect_to) {
      connect_to_ = curl_slist_append(connect_to_, route.c_str());
    }
  }
  ~Impl() { curl_slist_free_all(connect_to_); }

  const ClientConfiguration& config() const { return config_; }

  void OverrideEndpoint(const std::string& endpoint) {
    MutexLock lock(endpoint_lock_);
    endpoint_ = endpoint;
  }

  // Sends `call` by the retry strategy; the answer of the last attempt, or
  // the error that ended the request.
  Outcome<HttpAnswer> Send(const HttpCall& call) {
    if (std::optional<S3Error> invalid = Validate(call, config_.use_virtual_addressing)) {
      return *std::move(invalid);
    }
    std::string endpoint;
    {
      MutexLock lock(endpoint_lock_);
      endpoint = endpoint_;
    }
    for (long retries = 0;; ++retries) {
      Outcome<HttpAnswer> outcome = Attempt(call, endpoint);
      if (outcome.IsSuccess()) return outcome;
      const S3Error& error = outcome.GetError();
      if (!config_.retry_strategy->ShouldRetry(error, retries)) return outcome;
      long delay = config_.retry_strategy->CalculateDelayBeforeNextRetry(error, retries);
      Pause(std::chrono::milliseconds(delay));
    }
  }

 private:
  void Pause(std::chrono::milliseconds delay) {
    if (config_.sleep) {
      config_.sleep(delay);
    } else if (delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
  }

  Outcome<HttpAnswer> Attempt(const HttpCall& call, const std::string& endpoint) {
    HttpAnswer answer;
    Exchange x;
    x.call = &call;
    x.answer = &answer;
    if (call.body != nullptr && !call.body->Rewind()) {
      return S3Error::Local(ErrorType::UNKNOWN, "LocalReadFailed",
                            fmt::format("request body unusable: {}", call.body->Error()));
    }
    if (call.sink != nullptr) {
      if (!call.sink->Reset()) {
        return S3Error::Local(ErrorType::INVALID_PARAMETER_VALUE, "InvalidParameterValue",
                              fmt::format("response sink unusable: {}", call.sink->Error()));
      }
      x.sink = call.sink;
    }

    // Address: "bucket.endpoint/key" or "endpoint/bucket/key".
    std::string host = endpoint;
    std::string path = "/";
    if (!call.bucket.empty()) {
      if (config_.use_virtual_addressing) {
        host = call.bucket + "." + endpoint;
      } else {
        path += SigV4Signer::UriEncode(call.bucket, false);
        if (!call.key.empty()) path += "/";
      }
    }
    path += SigV4Signer::UriEncode(call.key, true);

    SignableRequest req;
    req.method = call.method;
    req.path = path;
    req.query = call.query;
    req.headers = call.headers;
    req.headers.emplace_back("host", host);
    if (call.body != nullptr) {
      req.headers.emplace_back("content-length", std::to_string(call.body->Size()));
    }
    signer_.Sign(req, NowMs());

    std::string url =
        fmt::format("{}://{}{}", config_.scheme == Scheme::kHttps ? "https" : "http", host, path);
    std::string query = SigV4Signer::CanonicalQuery(call.query);
    if (!query.empty()) url += "?" + query;

    CurlHandlePool::Lease lease(pool_);
    CURL* h = lease.get();
    if (h == nullptr) {
      return S3Error::Local(ErrorType::UNKNOWN, "ClientSetupFailed",
                            "cannot create a connection handle");
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      if (name == "content-length") continue;  // curl sends it from the body size
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    // No 100-continue round trip, and no default content type on bodies.
    headers = curl_slist_append(headers, "Expect:");
    bool has_type = false;
    for (const auto& [name, value] : call.headers) has_type |= Lower(name) == "content-type";
    if (!has_type) headers = curl_slist_append(headers, "Content-Type:");

    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Keys are sent as they are named: "a/../b" is a key, not a path to
    // shorten.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, config_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, config_.verify_ssl ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, config_.verify_ssl ? 2L : 0L);
    if (!config_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca_file.c_str());
    if (connect_to_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBufferSize);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    if (call.head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (call.body != nullptr) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body->Size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      if (call.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    } else if (call.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }

    bool idle = false;
    CURLcode rc = Drive(h, lease.multi(), &x, config_.request_timeout_ms, &idle);
    curl_slist_free_all(headers);

    if (x.body_failed) {
      return S3Error::Local(ErrorType::UNKNOWN, "LocalReadFailed",
                            fmt::format("request body failed: {}", x.body_error));
    }
    if (x.head_refused) return *std::move(x.head_refused);
    if (x.sink_refused) {
      if (x.sink->Overflowed()) {
        return S3Error::Local(ErrorType::UNKNOWN, "ResponseBodyTooLarge", x.sink->Error());
      }
      return S3Error::Local(ErrorType::UNKNOWN, "LocalWriteFailed", x.sink->Error());
    }
    if (x.text_overflow) {
      return InvalidAnswer(fmt::format("answer longer than {} bytes", call.body_limit),
                           answer.status);
    }
    // The error answer as far as it was read; the transfer was stopped there.
    if (x.error_body_cut) return ErrorOfAnswer(answer);
    if (idle) {
      return S3Error::Network(fmt::format("no byte moved for {} ms", config_.request_timeout_ms));
    }
    // An answer cut short inside its head is no answer: none of the checks
    // of a finished head ran on it. It is repeated like a cut body.
    if (rc == CURLE_OK && !x.head_ended) {
      return S3Error::Network(
          fmt::format("the answer (status {}) ended inside its head", answer.status));
    }
    if (rc != CURLE_OK) {
      return S3Error::FromCurl(
          static_cast<int>(rc),
          fmt::format("curl error {}: {}{}{}", static_cast<int>(rc), curl_easy_strerror(rc),
                      error_text[0] ? ": " : "", error_text));
    }
    if (!x.Success()) return ErrorOfAnswer(answer);
    if (call.check) {
      if (std::optional<S3Error> error = call.check(answer)) return *std::move(error);
    }
    if (x.sink != nullptr && !x.sink->Finish()) {
      return S3Error::Local(ErrorType::UNKNOWN, "LocalWriteFailed", x.sink->Error());
    }
    return answer;
  }

  ClientConfiguration config_;
  SigV4Signer signer_;
  CurlHandlePool pool_;
  curl_slist* connect_to_ = nullptr;
  Mutex endpoint_lock_;
  std::string endpoint_;
};

S3Client::S3Client(Credentials credentials, ClientConfiguration config) {
  Init();
  impl_ = std::make_unique<Impl>(std::move(credentials), std::move(config));
}

S3Client::~S3Client() = default;

const ClientConfiguration& S3Client::config() const { return impl_->config(); }

void S3Client::OverrideEndpoint(const std::string& endpoint) { impl_->OverrideEndpoint(endpoint); }

namespace {

HttpCall MakeCall(const char* method, const std::string& bucket, const std::string& key) {
  HttpCall call;
  call.method = method;
  call.bucket = bucket;
  call.key = key;
  return call;
}

void AddHeaderIfSet(const char* name, const std::string& value, HttpCall* call) {
  if (!value.empty()) call->headers.emplace_back(name, value);
}

// The result of a 2xx answer whose body is an XML document that `read`
// takes apart; a document it refuses is an invalid answer.
template <typename R>
Outcome<R> ReadDocument(const Outcome<HttpAnswer>& out,
                        bool (*read)(std::string_view, R*, std::string*), std::string_view what) {
  if (!out.IsSuccess()) return out.GetError();
  R result;
  std::string why;
  if (!read(out.GetResult().body_text, &result, &why)) {
    return InvalidAnswer(fmt::format("{}: {}", what, why), out.GetResult().status);
  }
  return result;
}

}  // namespace

PutObjectOutcome S3Client::PutObject(const PutObjectRequest& request) {
  HttpCall call = MakeCall("PUT", request.bucket, request.key);
  AddHeaderIfSet("content-type", request.content_type, &call);
  AddHeaderIfSet("content-md5", request.content_md5, &call);
  AddMetadata(request.metadata, &call.headers);
  StringBody empty("");
  call.body = request.body ? request.body.get() : &empty;
  call.body_limit = kErrorBodyLimit;
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  return PutObjectResult{HeaderOr(out.GetResult(), "etag")};
}

GetObjectOutcome S3Client::GetObject(const GetObjectRequest& request) {
  HttpCall call = MakeCall("GET", request.bucket, request.key);
  AddHeaderIfSet("range", request.range, &call);
  // A store that ignores the range answers 200 with the whole object; that
  // body starts with the bytes asked for only when the range starts at 0.
  if (!request.range.empty() && request.range.rfind("bytes=0-", 0) != 0) {
    call.check_head = [&request](const HttpAnswer& answer) -> std::optional<S3Error> {
      if (answer.status != 200) return std::nullopt;
      return S3Error(
          ErrorType::UNKNOWN, kRangeIgnored,
          fmt::format("the store sent the whole object for the range \"{}\"", request.range), false,
          answer.status);
    };
  }
  StringSink own;
  call.sink = request.sink ? request.sink.get() : &own;
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  const HttpAnswer& a = out.GetResult();
  GetObjectResult result;
  result.metadata = MetadataOf(a);
  result.etag = HeaderOr(a, "etag");
  result.content_type = HeaderOr(a, "content-type");
  result.content_range = HeaderOr(a, "content-range");
  // A body sent without a Content-Length (chunked, or ended by the close)
  // is as long as what came.
  result.content_length = a.body_bytes;
  int64_t length = 0;
  if (const std::string* cl = a.Header("content-length")) {
    result.content_length = XmlReader::ParseSize(*cl, &length) ? static_cast<uint64_t>(length) : 0;
  }
  result.last_modified_ms = LastModifiedOf(a);
  if (!request.sink) result.body = std::move(own.data());
  return result;
}

HeadObjectOutcome S3Client::HeadObject(const HeadObjectRequest& request) {
  HttpCall call = MakeCall("HEAD", request.bucket, request.key);
  call.head = true;
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  const HttpAnswer& a = out.GetResult();
  HeadObjectResult result;
  result.metadata = MetadataOf(a);
  result.etag = HeaderOr(a, "etag");
  result.content_type = HeaderOr(a, "content-type");
  int64_t length = 0;
  std::string cl = HeaderOr(a, "content-length");
  if (!XmlReader::ParseSize(cl, &length)) {
    return InvalidAnswer(fmt::format("Content-Length \"{}\"", cl), a.status);
  }
  result.content_length = static_cast<uint64_t>(length);
  result.last_modified_ms = LastModifiedOf(a);
  return result;
}

DeleteObjectOutcome S3Client::DeleteObject(const DeleteObjectRequest& request) {
  Outcome<HttpAnswer> out = impl_->Send(MakeCall("DELETE", request.bucket, request.key));
  if (!out.IsSuccess()) return out.GetError();
  return DeleteObjectResult{};
}

ListObjectsOutcome S3Client::ListObjects(const ListObjectsRequest& request) {
  HttpCall call = MakeCall("GET", request.bucket, "");
  call.needs_key = false;
  call.query.emplace_back("max-keys", std::to_string(request.max_keys));
  call.query.emplace_back("prefix", request.prefix);
  if (!request.marker.empty()) call.query.emplace_back("marker", request.marker);
  call.query.emplace_back("encoding-type", "url");
  const Outcome<HttpAnswer> answer = impl_->Send(call);
  ListObjectsOutcome out = ReadDocument(answer, &XmlReader::ReadListObjects, "listing");
  if (!out.IsSuccess()) return out;
  // A page of another prefix, or from another marker, is not the page
  // asked for: a marker that reached the store other than as it was meant
  // names another place in the keys' order.
  const ListObjectsResult& r = out.GetResult();
  for (const auto* echo : {&r.prefix, &r.marker}) {
    const bool prefix = echo == &r.prefix;
    const std::string& asked = prefix ? request.prefix : request.marker;
    if (*echo && **echo != asked) {
      return InvalidAnswer(fmt::format("listing: {} \"{}\" where \"{}\" was asked",
                                       prefix ? "Prefix" : "Marker", **echo, asked),
                           answer.GetResult().status);
    }
  }
  return out;
}

CreateMultipartUploadOutcome S3Client::CreateMultipartUpload(
    const CreateMultipartUploadRequest& request) {
  HttpCall call = MakeCall("POST", request.bucket, request.key);
  call.query.emplace_back("uploads", "");
  AddHeaderIfSet("content-type", request.content_type, &call);
  AddMetadata(request.metadata, &call.headers);
  StringBody empty("");
  call.body = &empty;
  return ReadDocument(impl_->Send(call), &XmlReader::ReadCreateMultipartUpload,
                      "create multipart upload");
}

UploadPartOutcome S3Client::UploadPart(const UploadPartRequest& request) {
  if (request.upload_id.empty()) return Missing("upload id");
  HttpCall call = MakeCall("PUT", request.bucket, request.key);
  call.query.emplace_back("partNumber", std::to_string(request.part_number));
  call.query.emplace_back("uploadId", request.upload_id);
  AddHeaderIfSet("content-md5", request.content_md5, &call);
  StringBody empty("");
  call.body = request.body ? request.body.get() : &empty;
  call.body_limit = kErrorBodyLimit;
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  return UploadPartResult{HeaderOr(out.GetResult(), "etag")};
}

CompleteMultipartUploadOutcome S3Client::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& request) {
  if (request.upload_id.empty()) return Missing("upload id");
  std::vector<CompletedPart> parts = request.parts;
  std::stable_sort(parts.begin(), parts.end(), [](const CompletedPart& a, const CompletedPart& b) {
    return a.part_number < b.part_number;
  });
  HttpCall call = MakeCall("POST", request.bucket, request.key);
  call.query.emplace_back("uploadId", request.upload_id);
  call.headers.emplace_back("content-type", "application/xml");
  StringBody body(XmlReader::WriteCompleteMultipartUpload(parts));
  call.body = &body;
  // The store may answer 200 and still fail the completion in the body.
  call.check = [](const HttpAnswer& answer) -> std::optional<S3Error> {
    std::string code, message;
    if (XmlReader::ReadError(answer.body_text, &code, &message)) {
      return S3Error::FromCode(code, message, answer.status);
    }
    return std::nullopt;
  };
  return ReadDocument(impl_->Send(call), &XmlReader::ReadCompleteMultipartUpload,
                      "complete multipart upload");
}

AbortMultipartUploadOutcome S3Client::AbortMultipartUpload(
    const AbortMultipartUploadRequest& request) {
  if (request.upload_id.empty()) return Missing("upload id");
  HttpCall call = MakeCall("DELETE", request.bucket, request.key);
  call.query.emplace_back("uploadId", request.upload_id);
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  return AbortMultipartUploadResult{};
}

HeadBucketOutcome S3Client::HeadBucket(const HeadBucketRequest& request) {
  HttpCall call = MakeCall("HEAD", request.bucket, "");
  call.head = true;
  call.needs_key = false;
  Outcome<HttpAnswer> out = impl_->Send(call);
  if (!out.IsSuccess()) return out.GetError();
  return HeadBucketResult{};
}

}  // namespace s3
