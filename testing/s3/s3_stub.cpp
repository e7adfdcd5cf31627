/*
 * Runs an in-process HTTP server on a loopback port that answers S3 object, listing and multipart
 * requests from memory and can be told to misbehave. An accept thread gives each connection its
 * own worker thread, which reads a request, records it, picks at most one matching fault, builds
 * an answer and sends it, until the connection ends. Faults either replace the answer, change it,
 * or disturb how it is sent. Stored data, uploads, faults, recorded requests and listing switches
 * share one mutex, while sockets and workers have another. Stored objects are replaced and not
 * edited, so a worker can send one after letting go of the lock.
 */
#include "testing/s3/s3_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include "testing/s3/http_request_reader.h"

// Filled in once and then stored behind a shared pointer. After that it must not change, because
// answers read its bytes without the lock.
struct S3Stub::Object {
  std::string data;
  std::map<std::string, std::string> metadata;  // names without the prefix, lower case
  std::string etag;                             // without quotes
  std::string content_type;
  time_t modified = 0;
};

// A multipart upload between its start and its completion or abort. The target, metadata and
// content type are fixed at the start; only the parts change later, under the stub's mutex.
struct S3Stub::Upload {
  std::string bucket;
  std::string key;
  std::map<std::string, std::string> metadata;
  std::string content_type;
  // Sending a part number again replaces the earlier data and digest. With MD5 ETags off, the
  // second string is still 32 hex digits, but not the MD5 of the data.
  std::map<int, std::pair<std::string, std::string>> parts;  // number -> data, MD5 hex
};

// What a handler returns and the sending code turns into bytes. The body comes either from the
// text or from a slice of an object; when an object is set, the text is ignored.
struct S3Stub::Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An object's bytes sent instead of `body` (no copy of large objects).
  std::shared_ptr<const Object> object;
  // The slice of the object to send. A range of bytes 100 to 149 gives offset 100 and length 50;
  // both are unused for a text body.
  size_t offset = 0;
  size_t length = 0;
  bool head = false;  // Content-Length of the body, but no body
};

namespace {

// The text is only for the status line. A status without a case still goes out with its number and
// a filler word, so a fault may use any code.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Decodes "%2F" to '/' and leaves a broken escape such as "%4" or "%zz" as it stands. Plus means
// space in query strings but is an ordinary character in paths, so the caller has to say which it
// is decoding.
std::string PercentDecode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' before decoding, so an encoded '&' or '=' stays inside its name or value. A bare
// name such as "uploads" gets an empty value and is still found by count(). Empty items are
// skipped, and the last of several equal names wins.
std::map<std::string, std::string> QueryParams(const std::string& query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    if (!item.empty()) {
      // Without '=' the position is npos, which makes this substr take the whole item as the name.
      params[PercentDecode(item.substr(0, eq), true)] =
          eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return params;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A listed text as S3 URL-encodes it when asked to: letters, digits,
// "-_.~" and '/' as they are, a space as '+', every other byte as "%XX".
std::string ListingUrlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Hex(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Gives the 16 digest bytes and not their hex form, since Content-MD5 needs Base64 of the bytes
// and multipart ETags are a digest over them.
std::string Md5Raw(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HexOf(const std::string& raw) {
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string Base64(const std::string& raw) {
  // Every 3 input bytes, or a started group of 3, become 4 characters, and EVP_EncodeBlock also
  // writes a closing NUL. A 16-byte MD5 needs 4 * 6 + 1 = 25 bytes; the resize then drops the NUL
  // and leaves 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

std::string HttpDate(time_t t) {
  char buf[64];
  tm g;
  gmtime_r(&t, &g);
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// The listing form of a time. Stored times have whole seconds, so the milliseconds are written as
// a fixed ".000".
std::string IsoDate(time_t t) {
  char buf[64];
  tm g;
  gmtime_r(&t, &g);
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.000Z", &g);
  return buf;
}

std::string ErrorXml(const std::string& code, const std::string& message,
                     const std::string& resource) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(code) +
         "</Code><Message>" + XmlEscape(message) + "</Message><Resource>" + XmlEscape(resource) +
         "</Resource><RequestId>stub</RequestId></Error>";
}

// Finds the next plain element from *pos and moves *pos to its closing tag, so repeated calls walk
// through siblings. When nothing is found *pos stays put. A missing element and an empty one both
// give "". Tags with attributes do not match, and "<Part>" is not confused with "<PartNumber>"
// because the '>' is part of the search.
std::string XmlElement(const std::string& xml, const std::string& name, size_t* pos) {
  std::string open = "<" + name + ">";
  size_t b = xml.find(open, *pos);
  if (b == std::string::npos) return "";
  b += open.size();
  size_t e = xml.find("</" + name + ">", b);
  if (e == std::string::npos) return "";
  *pos = e;
  return xml.substr(b, e - b);
}

// Lets the ETag a client sends back be compared with the stored one, which has no quotes. Entities
// are removed from each end on their own, bare quotes only as a pair.
std::string Unquote(std::string s) {
  // The quotes may come escaped as an entity ("&quot;", or "&#34;" as Go's
  // XML encoder writes them) or bare.
  for (const std::string entity : {"&quot;", "&#34;"}) {
    if (s.rfind(entity, 0) == 0) s = s.substr(entity.size());
    if (s.size() >= entity.size() &&
        s.compare(s.size() - entity.size(), entity.size(), entity) == 0) {
      s.resize(s.size() - entity.size());
    }
  }
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Sleeps in steps of at most 10 ms so that a long pause does not hold up the stub's destructor.
// Returns false when the stub is stopping, and the caller then drops the connection.
bool SleepUnlessStopping(int ms, const std::atomic<bool>& stopping) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
  return !stopping;
}

// Answers `status` with the error document of `code`, announced as a body
// of 1 TiB, and then sends filler until the client stops reading (the send
// fails) or the stub stops.
void SendEndlessError(int fd, int status, const std::string& code, const std::string& path,
                      const std::atomic<bool>& stopping) {
  const std::string doc = ErrorXml(code, code, path);
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nx-amz-request-id: stub\r\nContent-Type: application/xml\r\n"
                           "Content-Length: " +
                           std::to_string(1ULL << 40) + "\r\n\r\n";
  if (!SendAllBytes(fd, head.data(), head.size()) || !SendAllBytes(fd, doc.data(), doc.size()))
    return;
  // Spaces after the closing tag are still well-formed XML, so a client that parses as it reads
  // finds a complete error document followed by a body that does not end.
  const std::string filler(64 * 1024, ' ');
  while (!stopping && SendAllBytes(fd, filler.data(), filler.size())) {
  }
}

// Lingering with a timeout of zero makes the later close() drop unsent data and send a TCP reset
// instead of an orderly end. The close itself is done by the worker once Serve returns.
void ResetConnection(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

}  // namespace

// The one place that fills a fault. Some fields serve several kinds: the chunk is also the byte
// limit of truncated bodies and short ranges, and the message also carries the raw XML of Body200.
S3Stub::Fault S3Stub::Fault::Make(Kind kind, int status, std::string code, std::string message,
                                  size_t chunk, int pause_ms) {
  Fault f;
  f.kind = kind;
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  f.chunk = chunk;
  f.pause_ms = pause_ms;
  return f;
}

// Answers without running the request, so a PUT that meets this fault stores nothing. An empty
// code gives an empty body, and an empty message is replaced by the code.
S3Stub::Fault S3Stub::Fault::Status(int status, std::string code, std::string message) {
  return Make(Kind::kStatus, status, std::move(code), std::move(message));
}
S3Stub::Fault S3Stub::Fault::Reset() { return Make(Kind::kReset); }
// Waits and then handles the request as usual, so its effect on the store still happens.
S3Stub::Fault S3Stub::Fault::Delay(int pause_ms) {
  return Make(Kind::kDelay, 0, "", "", 0, pause_ms);
}
// The chunk is raised to at least 1 because the sending loop advances by it and would not end with
// 0.
S3Stub::Fault S3Stub::Fault::SlowBody(size_t chunk, int pause_ms) {
  return Make(Kind::kSlowBody, 0, "", "", std::max<size_t>(chunk, 1), pause_ms);
}
// The headers still announce the full length; the connection closes after this many body bytes, so
// the client sees a body cut short.
S3Stub::Fault S3Stub::Fault::TruncateBody(size_t bytes) {
  return Make(Kind::kTruncateBody, 0, "", "", bytes);
}
S3Stub::Fault S3Stub::Fault::IgnoreRange() { return Make(Kind::kIgnoreRange); }
// Unlike a truncated body, the shortened answer agrees with itself: Content-Length and
// Content-Range both describe the smaller slice. It applies only to a 206 answer longer than this
// many bytes.
S3Stub::Fault S3Stub::Fault::ShortRange(size_t bytes) {
  return Make(Kind::kShortRange, 0, "", "", bytes);
}
// Sends the given XML as it is with status 200, without touching the store.
S3Stub::Fault S3Stub::Fault::Body200(std::string xml) {
  return Make(Kind::kBody200, 0, "", std::move(xml));
}
S3Stub::Fault S3Stub::Fault::EndlessBody(int status, std::string code) {
  return Make(Kind::kEndlessBody, status, std::move(code));
}
// A 200 status whose body is an error document, for clients that must look into the body and not
// only at the status.
S3Stub::Fault S3Stub::Fault::ErrorBody200(std::string code, std::string message) {
  return Make(Kind::kErrorBody200, 200, std::move(code), std::move(message));
}

// Narrows the fault to some requests; an empty filter matches everything. The query filter is a
// plain substring of the query as it was sent, still percent-encoded. Returns the fault itself so
// that calls can be chained.
S3Stub::Fault& S3Stub::Fault::On(std::string method_filter, std::string key_prefix_filter,
                                 std::string query_filter) {
  method = std::move(method_filter);
  key_prefix = std::move(key_prefix_filter);
  query_has = std::move(query_filter);
  return *this;
}

// A positive count is used up one match at a time, 0 switches the fault off, and a negative count
// is not used up.
S3Stub::Fault& S3Stub::Fault::Times(int n) {
  times = n;
  return *this;
}

// Returns null and fills *error when the socket cannot be set up. The listening socket and
// endpoint must be in place before the thread starts, as the accept loop reads the descriptor at
// once.
std::unique_ptr<S3Stub> S3Stub::Start(const Options& options, std::string* error) {
  std::unique_ptr<S3Stub> stub(new S3Stub);
  stub->options_ = options;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and stubs running side by side do not clash.
  // getsockname below then reads back which port it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string("stub listen: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  stub->listen_fd_ = fd;
  stub->endpoint_.port = ntohs(addr.sin_port);
  stub->endpoint_.access_key = "STUBACCESSKEY";
  stub->endpoint_.secret_key = "stub-secret-key";
  stub->acceptor_ = std::thread([s = stub.get()] { s->AcceptLoop(); });
  return stub;
}

// The order matters: raise the flag, wake and join the acceptor, and only then deal with the
// workers. Once the acceptor has ended nothing can add a connection, so the list can be walked
// without the lock.
S3Stub::~S3Stub() {
  stopping_ = true;
  // Wakes the thread blocked in accept4. The descriptor is closed only after the join, so its
  // number cannot be reused while that thread might still call accept on it.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    // Wakes workers blocked in a read or a send. They close their own descriptors, so this only
    // shuts them down.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without conn_mutex_, because each worker needs that lock to remove its descriptor
  // before it can end.
  for (Worker& w : workers_) w.thread.join();
}

void S3Stub::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted is no reason to stop.
      // Other errors end the loop, which is also how the shutdown in the destructor gets through.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    // Head and body go out in separate sends. Without this option the second could wait for the
    // client to acknowledge the first and distort timings.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(conn_mutex_);
    // Checked again because the stub may have begun to stop while accept4 was returning.
    if (stopping_) {
      close(fd);
      return;
    }
    // Join the threads of connections that have ended.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Joining while holding conn_mutex_ cannot deadlock here: a worker sets this flag after its
      // last use of that lock. Clearing up at each new connection keeps finished threads from
      // piling up.
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    open_fds_.insert(fd);
    // Shared by the worker and its list entry, so the thread can set it without looking up its own
    // entry in the list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          {
                            // Removing and closing happen under one lock. Otherwise the destructor
                            // could shut down a number that the system had already given to
                            // another descriptor.
                            std::lock_guard<std::mutex> l(conn_mutex_);
                            open_fds_.erase(fd);
                            close(fd);
                          }
                          *done = true;
                        }),
                        done});
  }
}

// Faults are tried in the order they were added, so a narrow one must be added before a broad one
// that would also match.
void S3Stub::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void S3Stub::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Affects only version 1 listings that were cut off; version 2 has its own token.
void S3Stub::SetListingNextMarker(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_marker_ = on;
}

// When off, the stub ignores a request for URL-encoded listings and leaves out the EncodingType
// element, so a client can tell that the names are plain.
void S3Stub::SetListingEncoding(bool honour) {
  std::lock_guard<std::mutex> lock(mutex_);
  honour_encoding_ = honour;
}

// Returns a copy, so the caller can look through it while workers go on recording.
std::vector<S3Stub::Request> S3Stub::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void S3Stub::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Without MD5 ETags the value is the size and a running number, such as "5-7", so storing the same
// bytes twice gives two different ETags. It takes mutex_ itself; a caller already holding that
// lock would deadlock.
std::string S3Stub::Etag(const std::string& data) {
  if (options_.md5_etags) return HexOf(Md5Raw(data));
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(data.size()) + "-" + std::to_string(next_etag_++);
}

void S3Stub::PutObject(const std::string& bucket, const std::string& key, std::string data,
                       std::map<std::string, std::string> metadata) {
  auto object = std::make_shared<Object>();
  // Computed before the data is moved away, and before mutex_ is taken below.
  object->etag = Etag(data);
  object->data = std::move(data);
  object->metadata = std::move(metadata);
  object->content_type = "binary/octet-stream";
  object->modified = time(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the bucket if needed and replaces any object of that key. An answer still being sent
  // holds its own reference to the old one.
  buckets_[bucket][key] = std::move(object);
}

// Either pointer may be null when the caller wants only the other, or only to know whether the key
// exists. Both results are copies.
bool S3Stub::GetObject(const std::string& bucket, const std::string& key, std::string* data,
                       std::map<std::string, std::string>* metadata) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return false;
  auto o = b->second.find(key);
  if (o == b->second.end()) return false;
  if (data) *data = o->second->data;
  if (metadata) *metadata = o->second->metadata;
  return true;
}

std::vector<std::string> S3Stub::Keys(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  auto b = buckets_.find(bucket);
  if (b != buckets_.end()) {
    for (const auto& [key, object] : b->second) keys.push_back(key);
  }
  return keys;
}

bool S3Stub::SetModified(const std::string& bucket, const std::string& key, time_t modified) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return false;
  auto o = b->second.find(key);
  if (o == b->second.end()) return false;
  // Answers being sent keep the object they were made from.
  auto changed = std::make_shared<Object>(*o->second);
  changed->modified = modified;
  o->second = std::move(changed);
  return true;
}

// Counts uploads that were started and neither completed nor aborted, so a test can see whether a
// client left any behind.
size_t S3Stub::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.size();
}

// Records the request and picks the first fault that matches, under one lock so that two workers
// cannot both use up the last count. One fault at most applies to a request, even if more would
// match.
bool S3Stub::TakeFault(const Request& request, Fault* fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.record_requests) requests_.push_back(request);
  for (Fault& f : faults_) {
    if (f.times == 0) continue;
    if (!f.method.empty() && f.method != request.method) continue;
    // A key shorter than the prefix does not match, as compare then sees a shorter text.
    if (!f.key_prefix.empty() && request.key.compare(0, f.key_prefix.size(), f.key_prefix) != 0) {
      continue;
    }
    if (!f.query_has.empty() && request.query.find(f.query_has) == std::string::npos) continue;
    // Lowered in the stored fault, so it counts across all connections.
    if (f.times > 0) --f.times;
    *fault = f;
    return true;
  }
  return false;
}

namespace {

// Counts a request as being handled while it lives.
class ActiveRequest {
 public:
  ActiveRequest(std::atomic<size_t>& active, std::atomic<size_t>& max) : active_(active) {
    size_t now = ++active_;
    size_t seen = max.load();
    // Raises the peak unless another thread has already set a higher one. A failed exchange
    // reloads `seen`: with 3 active and a peak of 2 it stores 3, but if another thread stored 4
    // meanwhile, the loop ends.
    while (now > seen && !max.compare_exchange_weak(seen, now)) {
    }
  }
  ~ActiveRequest() { --active_; }

 private:
  std::atomic<size_t>& active_;
};

}  // namespace

// Handles one connection, request after request. Returning from any point ends the connection, as
// the worker then closes the descriptor, so each fault that must break the connection simply
// returns.
void S3Stub::Serve(int fd) {
  HttpRequestReader reader(fd);
  while (!stopping_) {
    HttpRequestReader::Head head;
    if (!reader.ReadHead(&head)) return;
    // Made after the head has arrived, so an idle kept-alive connection is not counted. It lasts
    // until this request is answered, fault delays included.
    ActiveRequest active(active_, max_active_);
    ++request_count_;
    Request req;
    const std::string& line = head.line;
    // The first and last spaces bound the target: "GET /b/k?x=1 HTTP/1.1" gives the method "GET"
    // and the target "/b/k?x=1". With no space or only one the line is not a request, and the
    // connection ends.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.headers = head.headers;
    // Bucket and key: virtual-host style when the host is a name.
    std::string host = req.headers["host"];
    // Drops the port, if there is one.
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    in_addr ignored;
    std::string path = PercentDecode(req.path, false);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    size_t dot = host.find('.');
    // A dotted IPv4 address also contains dots but names no bucket, so it uses path style. A host
    // of "b1.s3.test" makes the bucket "b1" and the whole path the key; otherwise "/b1/x/y" gives
    // the bucket "b1" and the key "x/y".
    if (dot != std::string::npos && inet_pton(AF_INET, host.c_str(), &ignored) != 1 &&
        host != "localhost") {
      req.bucket = host.substr(0, dot);
      req.key = path;
    } else {
      size_t slash = path.find('/');
      req.bucket = path.substr(0, slash);
      req.key = slash == std::string::npos ? "" : path.substr(slash + 1);
    }

    // Body.
    std::string body;
    // Read before any fault is applied, so the next request on the connection starts at the right
    // byte and the recorded size is the real one.
    if (!reader.ReadBody(head, &body)) return;
    req.body_size = body.size();
    bool close_after = LowerAscii(req.headers["connection"]) == "close";

    Fault fault;
    bool faulted = TakeFault(req, &fault);
    Answer answer;
    if (faulted && fault.kind == Fault::Kind::kReset) {
      ResetConnection(fd);
      return;
    }
    if (faulted && fault.kind == Fault::Kind::kEndlessBody) {
      SendEndlessError(fd, fault.status, fault.code, req.path, stopping_);
      return;
    }
    // On its own this only waits; the request then falls through to the normal handling at the end
    // of this chain.
    if (faulted && fault.kind == Fault::Kind::kDelay &&
        !SleepUnlessStopping(fault.pause_ms, stopping_)) {
      return;
    }
    if (faulted &&
        (fault.kind == Fault::Kind::kStatus || fault.kind == Fault::Kind::kErrorBody200)) {
      answer.status = fault.status;
      if (!fault.code.empty()) {
        answer.body =
            ErrorXml(fault.code, fault.message.empty() ? fault.code : fault.message, req.path);
        answer.headers.push_back({"Content-Type", "application/xml"});
      }
      // For HEAD the length of the error document is announced but its bytes are not sent, since
      // the client would take them for the start of the next answer.
      answer.head = req.method == "HEAD";
    } else if (faulted && fault.kind == Fault::Kind::kBody200) {
      answer.status = 200;
      answer.body = fault.message;
      answer.headers.push_back({"Content-Type", "application/xml"});
    } else if (faulted && fault.kind == Fault::Kind::kIgnoreRange) {
      // Only the copy loses the header. The recorded request still shows the range the client
      // asked for, while the answer is a 200 with the whole object.
      Request whole = req;
      whole.headers.erase("range");
      answer = Handle(whole, std::move(body));
    } else {
      // Reached without a fault and by the delay, slow, truncated and short-range kinds. The store
      // therefore changes as usual, even when the client gets a damaged answer.
      answer = Handle(req, std::move(body));
      if (faulted && fault.kind == Fault::Kind::kShortRange && answer.status == 206 &&
          answer.object && answer.length > fault.chunk) {
        answer.length = fault.chunk;
        for (auto& [name, value] : answer.headers) {
          if (name != "Content-Range") continue;
          // For a range starting at 100 cut to 10 bytes this reads "bytes 100-109/" and the full
          // size, in step with the shortened length.
          value = "bytes " + std::to_string(answer.offset) + "-" +
                  std::to_string(answer.offset + fault.chunk - 1) + "/" +
                  std::to_string(answer.object->data.size());
        }
      }
    }

    // The announced length is that of the full answer, also when a fault below sends less.
    const size_t body_len = answer.object ? answer.length : answer.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                      "\r\nx-amz-request-id: stub\r\nDate: " + HttpDate(time(nullptr)) +
                      "\r\nServer: nimb-s3-stub\r\nContent-Length: " + std::to_string(body_len) +
                      "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!SendAllBytes(fd, out.data(), out.size())) return;
    if (!answer.head && body_len > 0) {
      // The object's bytes are sent in place. The shared pointer in the answer keeps them alive
      // even if the key is overwritten or deleted meanwhile.
      const char* data =
          answer.object ? answer.object->data.data() + answer.offset : answer.body.data();
      auto send_body = [&](const char* from, size_t n) {
        if (!SendAllBytes(fd, from, n)) return false;
        // Counts a piece only after all of it went out, so a failed send adds nothing.
        body_bytes_sent_ += n;
        return true;
      };
      if (faulted && fault.kind == Fault::Kind::kTruncateBody) {
        send_body(data, std::min(fault.chunk, body_len));
        return;
      }
      if (faulted && fault.kind == Fault::Kind::kSlowBody) {
        // With a chunk of 4 and a body of 10 this sends 4, 4 and 2 bytes, pausing twice; there is
        // no pause after the last piece.
        for (size_t sent = 0; sent < body_len; sent += fault.chunk) {
          if (!send_body(data + sent, std::min(fault.chunk, body_len - sent))) return;
          if (sent + fault.chunk < body_len && !SleepUnlessStopping(fault.pause_ms, stopping_)) {
            return;
          }
        }
      } else if (!send_body(data, body_len)) {
        return;
      }
    }
    if (close_after) return;
  }
}

// Chooses the handler by what the path names. The key is checked before the query, so "uploads"
// has its multipart meaning only on an object. The body is passed by value so that a large upload
// can be moved into the store.
S3Stub::Answer S3Stub::Handle(const Request& req, std::string body) {
  Answer a;
  // A request without a bucket gets an empty bucket list, whatever the stub holds.
  if (req.bucket.empty()) {
    a.status = 200;
    a.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Buckets/>"
        "</ListAllMyBucketsResult>";
    a.headers.push_back({"Content-Type", "application/xml"});
    return a;
  }
  if (req.key.empty()) return HandleBucket(req);
  std::map<std::string, std::string> params = QueryParams(req.query);
  if (params.count("uploads") || params.count("uploadId")) {
    return HandleMultipart(req, std::move(body));
  }
  return HandleObject(req, std::move(body));
}

// Serves PUT, DELETE, GET and HEAD of one object. Requests for the same key may run side by side:
// the lock covers only the exchange or lookup of the pointer, and bytes are hashed and sent
// outside it.
S3Stub::Answer S3Stub::HandleObject(const Request& req, std::string body) {
  Answer a;
  // Adds to the answer under construction, so headers set before the call, such as Content-Range
  // for a 416, are kept.
  auto error = [&](int status, const std::string& code, const std::string& message) {
    a.status = status;
    a.body = ErrorXml(code, message, req.path);
    a.headers.push_back({"Content-Type", "application/xml"});
    a.head = req.method == "HEAD";
    return a;
  };
  if (req.method == "PUT") {
    auto md5 = req.headers.find("content-md5");
    // The digest is computed only when the client sent one to check or ETags are made from it, and
    // one result serves both. Otherwise large uploads are spared the hashing.
    std::string raw = md5 != req.headers.end() || options_.md5_etags ? Md5Raw(body) : "";
    if (md5 != req.headers.end() && md5->second != Base64(raw)) {
      return error(400, "BadDigest",
                   "The Content-MD5 you specified did not match what we received.");
    }
    auto object = std::make_shared<Object>();
    // Must come before the body is moved and before mutex_ is taken, as Etag may lock it.
    object->etag = options_.md5_etags ? HexOf(raw) : Etag(body);
    object->data = std::move(body);
    for (const auto& [name, value] : req.headers) {
      // 11 is the length of "x-amz-meta-". The prefix is put back when the object is served.
      if (name.rfind("x-amz-meta-", 0) == 0) object->metadata[name.substr(11)] = value;
    }
    auto ct = req.headers.find("content-type");
    object->content_type = ct != req.headers.end() ? ct->second : "binary/octet-stream";
    object->modified = time(nullptr);
    a.headers.push_back({"ETag", "\"" + object->etag + "\""});
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[req.bucket][req.key] = std::move(object);
    return a;
  }
  std::shared_ptr<const Object> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = buckets_.find(req.bucket);
    if (b != buckets_.end()) {
      auto o = b->second.find(req.key);
      if (o != b->second.end()) object = o->second;
    }
    // Deleting a key or bucket that does not exist also answers 204, so a repeated delete
    // succeeds.
    if (req.method == "DELETE") {
      if (b != buckets_.end()) b->second.erase(req.key);
      a.status = 204;
      return a;
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    return error(405, "MethodNotAllowed", "The specified method is not allowed.");
  }
  if (!object) {
    // A HEAD answer for a missing key carries no error document and announces a length of 0, so
    // the client has only the status to go by.
    if (req.method == "HEAD") {
      a.status = 404;
      a.head = true;
      return a;
    }
    return error(404, "NoSuchKey", "The specified key does not exist.");
  }
  const size_t size = object->data.size();
  size_t first = 0;
  size_t count = size;
  auto range = req.headers.find("range");
  // Other units and lists of several ranges are ignored, and the whole object is sent with 200.
  // The same happens below when the single range is malformed.
  if (range != req.headers.end() && range->second.rfind("bytes=", 0) == 0 &&
      range->second.find(',') == std::string::npos) {
    std::string spec = range->second.substr(6);
    size_t dash = spec.find('-');
    std::string from = spec.substr(0, dash);
    std::string to = dash == std::string::npos ? "" : spec.substr(dash + 1);
    bool valid = dash != std::string::npos && (!from.empty() || !to.empty()) &&
                 from.find_first_not_of("0123456789") == std::string::npos &&
                 to.find_first_not_of("0123456789") == std::string::npos;
    if (valid) {
      unsigned long long f = from.empty() ? 0 : std::stoull(from);
      // An open end such as "100-" runs to the last byte. For an empty object size - 1 wraps
      // around, but both branches below then answer 416 before the value is used.
      unsigned long long t = to.empty() ? size - 1 : std::stoull(to);
      if (from.empty()) {  // the last `to` bytes
        unsigned long long n = std::stoull(to);
        // "-20" of 150 bytes gives bytes 130 to 149. Asking for more than there is gives the whole
        // object, still as a 206.
        f = n >= size ? 0 : size - n;
        t = size - 1;
        if (n == 0 || size == 0) {
          a.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
          return error(416, "InvalidRange", "The requested range is not satisfiable");
        }
      } else if (f >= size || (!to.empty() && t < f)) {
        a.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        return error(416, "InvalidRange", "The requested range is not satisfiable");
      }
      // An end past the object is cut back and is no error: "100-999" of 150 bytes gives 100 to
      // 149, a count of 50.
      t = std::min<unsigned long long>(t, size - 1);
      first = f;
      count = t - f + 1;
      a.status = 206;
      a.headers.push_back({"Content-Range", "bytes " + std::to_string(f) + "-" + std::to_string(t) +
                                                "/" + std::to_string(size)});
    }
  }
  a.headers.push_back({"ETag", "\"" + object->etag + "\""});
  a.headers.push_back({"Last-Modified", HttpDate(object->modified)});
  a.headers.push_back({"Content-Type", object->content_type});
  a.headers.push_back({"Accept-Ranges", "bytes"});
  for (const auto& [name, value] : object->metadata)
    a.headers.push_back({"x-amz-meta-" + name, value});
  a.object = object;
  a.offset = first;
  a.length = count;
  a.head = req.method == "HEAD";
  return a;
}

// Mostly the listing. HEAD and PUT succeed and DELETE answers 204 without touching the store: a
// bucket comes into being with its first object, and an unknown one lists as empty.
S3Stub::Answer S3Stub::HandleBucket(const Request& req) {
  Answer a;
  if (req.method == "HEAD" || req.method == "PUT") {
    a.head = req.method == "HEAD";
    return a;
  }
  if (req.method == "DELETE") {
    a.status = 204;
    return a;
  }
  std::map<std::string, std::string> params = QueryParams(req.query);
  long max_keys = 1000;
  if (params.count("max-keys")) {
    const std::string& text = params["max-keys"];
    char* end = nullptr;
    max_keys = strtol(text.c_str(), &end, 10);
    // The text must be a number to its last character and not negative. The default is 1000, and a
    // larger value is taken as given.
    if (text.empty() || *end != '\0' || max_keys < 0) {
      a.status = 400;
      a.body = ErrorXml("InvalidArgument",
                        "Provided max-keys not an integer or within integer range", req.path);
      return a;
    }
  }
  const std::string prefix = params["prefix"];
  // Version 2 pages on from the continuation token (the last key of the
  // page before) or else from start-after.
  const bool v2 = params["list-type"] == "2";
  const bool continued = v2 && params.count("continuation-token") != 0;
  const std::string marker = !v2         ? params["marker"]
                             : continued ? params["continuation-token"]
                                         : params["start-after"];
  const std::string delimiter = params["delimiter"];
  bool url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied once so that the whole page uses one setting. The lock ends with this block because
    // it is taken again for the scan and is not recursive.
    url = honour_encoding_ && params["encoding-type"] == "url";
  }
  // A key, marker, prefix or delimiter in the answer (continuation tokens
  // are the stub's own and never encoded).
  auto listed = [url](const std::string& text) {
    // URL encoding comes first, then XML escaping, so a client undoes them in the opposite order.
    return XmlEscape(url ? ListingUrlEncode(text) : text);
  };
  const std::string encoding = url ? "<EncodingType>url</EncodingType>" : "";
  // Keys and common prefixes are collected apart because they are written as separate groups, but
  // they share one count and one page limit.
  std::string contents;
  std::string common_prefixes;
  std::string last;
  bool truncated = false;
  long n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = buckets_.find(req.bucket);
    if (b != buckets_.end()) {
      // Starts strictly after the marker, so the last key of one page is not repeated on the next.
      // The marker need not be an existing key, and an object deleted between pages does no harm.
      for (auto it = b->second.upper_bound(marker); it != b->second.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
        // With a delimiter, the keys that hold it past the prefix are rolled
        // up into their common prefix (one entry; a marker that is a common
        // prefix skips its keys).
        size_t cut =
            delimiter.empty() ? std::string::npos : it->first.find(delimiter, prefix.size());
        if (cut != std::string::npos) {
          std::string common = it->first.substr(0, cut + delimiter.size());
          // Keys under one common prefix are neighbours in sorted order, so comparing with the
          // last entry is enough to list it once. With prefix "a/" and delimiter "/", the keys
          // "a/b/1", "a/b/2" and "a/c" give two entries: "a/b/" and "a/c".
          if (common == last || common == marker) continue;
          if (n == max_keys) {
            truncated = true;
            break;
          }
          ++n;
          last = common;
          common_prefixes +=
              "<CommonPrefixes><Prefix>" + listed(common) + "</Prefix></CommonPrefixes>";
          continue;
        }
        // Checked before adding, so the page counts as cut off only if a further entry exists. Two
        // entries with a limit of 2 make a complete listing.
        if (n == max_keys) {
          truncated = true;
          break;
        }
        ++n;
        // The last entry of the page, whether key or common prefix, becomes the token or marker
        // the next page starts from.
        last = it->first;
        contents += "<Contents><Key>" + listed(it->first) + "</Key><LastModified>" +
                    IsoDate(it->second->modified) + "</LastModified><ETag>&quot;" +
                    it->second->etag + "&quot;</ETag><Size>" +
                    std::to_string(it->second->data.size()) +
                    "</Size><StorageClass>STANDARD</StorageClass></Contents>";
      }
    }
  }
  a.headers.push_back({"Content-Type", "application/xml"});
  if (v2) {
    a.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
        XmlEscape(req.bucket) + "</Name><Prefix>" + listed(prefix) + "</Prefix>" + encoding +
        (continued ? "<ContinuationToken>" + XmlEscape(marker) + "</ContinuationToken>"
         : params.count("start-after") ? "<StartAfter>" + listed(marker) + "</StartAfter>"
                                       : "") +
        "<KeyCount>" + std::to_string(n) + "</KeyCount><MaxKeys>" + std::to_string(max_keys) +
        "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
        (truncated ? "<NextContinuationToken>" + XmlEscape(last) + "</NextContinuationToken>"
                   : "") +
        (delimiter.empty() ? "" : "<Delimiter>" + listed(delimiter) + "</Delimiter>") + contents +
        common_prefixes + "</ListBucketResult>";
    return a;
  }
  a.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      XmlEscape(req.bucket) + "</Name><Prefix>" + listed(prefix) + "</Prefix><Marker>" +
      listed(marker) + "</Marker>" + encoding + "<MaxKeys>" + std::to_string(max_keys) +
      "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
  bool next_marker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_marker = next_marker_;
  }
  // Sent only when the switch is on. Otherwise a client has to work out from the entries
  // themselves where to go on.
  if (truncated && next_marker) a.body += "<NextMarker>" + listed(last) + "</NextMarker>";
  if (!delimiter.empty()) a.body += "<Delimiter>" + listed(delimiter) + "</Delimiter>";
  a.body += contents + common_prefixes + "</ListBucketResult>";
  return a;
}

// Covers the life of an upload: POST with "uploads" starts it, and with an upload ID PUT adds a
// part, POST completes it and DELETE aborts it. Parts stay out of the bucket until completion, so
// an unfinished upload shows in no listing.
S3Stub::Answer S3Stub::HandleMultipart(const Request& req, std::string body) {
  Answer a;
  a.headers.push_back({"Content-Type", "application/xml"});
  auto error = [&](int status, const std::string& code, const std::string& message) {
    a.status = status;
    a.body = ErrorXml(code, message, req.path);
    return a;
  };
  std::map<std::string, std::string> params = QueryParams(req.query);
  if (params.count("uploads")) {
    if (req.method != "POST") return error(405, "MethodNotAllowed", "Only POST starts an upload.");
    auto upload = std::make_shared<Upload>();
    upload->bucket = req.bucket;
    upload->key = req.key;
    for (const auto& [name, value] : req.headers) {
      // Metadata and content type are taken from the request that starts the upload and kept until
      // completion creates the object.
      if (name.rfind("x-amz-meta-", 0) == 0) upload->metadata[name.substr(11)] = value;
    }
    auto ct = req.headers.find("content-type");
    upload->content_type = ct != req.headers.end() ? ct->second : "binary/octet-stream";
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = "stub-upload-" + std::to_string(next_upload_++);
      uploads_[id] = upload;
    }
    a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>" +
             XmlEscape(req.bucket) + "</Bucket><Key>" + XmlEscape(req.key) + "</Key><UploadId>" +
             id + "</UploadId></InitiateMultipartUploadResult>";
    return a;
  }
  const std::string id = params["uploadId"];
  std::shared_ptr<Upload> upload;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    // An ID is valid only with the bucket and key it was made for; with others the answer is the
    // same 404 as for an unknown ID.
    if (it != uploads_.end() && it->second->bucket == req.bucket && it->second->key == req.key) {
      upload = it->second;
    }
  }
  if (!upload) {
    return error(404, "NoSuchUpload",
                 "The specified upload does not exist. The upload ID may be invalid, or the "
                 "upload may have been aborted or completed.");
  }
  if (req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the upload with its parts. Another request already working on it keeps its own
    // reference, so the memory stays valid for it.
    uploads_.erase(id);
    a.status = 204;
    a.headers.clear();
    return a;
  }
  if (req.method == "PUT") {
    char* end = nullptr;
    const std::string& text = params["partNumber"];
    long number = strtol(text.c_str(), &end, 10);
    // A missing partNumber arrives here as an empty text and is refused like any other bad number.
    if (text.empty() || *end != '\0' || number < 1 || number > 10000) {
      return error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000.");
    }
    auto md5 = req.headers.find("content-md5");
    std::string raw = md5 != req.headers.end() || options_.md5_etags ? Md5Raw(body) : "";
    if (md5 != req.headers.end() && md5->second != Base64(raw)) {
      return error(400, "BadDigest",
                   "The Content-MD5 you specified did not match what we received.");
    }
    // Without MD5 ETags the part's ETag is still 32 hex digits, as the
    // multipart ETag is made from their bytes.
    std::string etag = options_.md5_etags ? HexOf(raw) : HexOf(Md5Raw(Etag(body)));
    // Replaces the XML content type set at the top, since this answer has no body. The ETag is
    // copied into the header before it is moved into the part.
    a.headers = {{"ETag", "\"" + etag + "\""}};
    std::lock_guard<std::mutex> lock(mutex_);
    upload->parts[static_cast<int>(number)] = {std::move(body), std::move(etag)};
    return a;
  }
  if (req.method != "POST") return error(405, "MethodNotAllowed", "Not supported on an upload.");
  // Complete: the listed parts, ascending, each with the ETag it was given.
  std::string data;
  std::string md5s;
  int count = 0;
  int previous = 0;
  size_t pos = 0;
  {
    // Held while the object is put together, so no part can be replaced between the check of its
    // ETag and the copying of its data.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto& [number, part] : upload->parts) total += part.first.size();
    // Sums all uploaded parts, listed or not, so this is an upper limit that spares the large
    // buffer from growing step by step.
    data.reserve(total);
    for (;;) {
      std::string part = XmlElement(body, "Part", &pos);
      if (part.empty()) break;
      // The search starts from the front for each field, so PartNumber and ETag may come in either
      // order.
      size_t p = 0;
      std::string number_text = XmlElement(part, "PartNumber", &p);
      p = 0;
      std::string etag = Unquote(XmlElement(part, "ETag", &p));
      int number = atoi(number_text.c_str());
      // A number listed twice is refused too. Text that is no number becomes 0 in atoi and fails
      // here, as `previous` starts at 0.
      if (number <= previous) {
        return error(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
      }
      previous = number;
      auto it = upload->parts.find(number);
      if (it == upload->parts.end() || it->second.second != etag) {
        return error(400, "InvalidPart", "One or more of the specified parts could not be found.");
      }
      data += it->second.first;
      std::string hex = it->second.second;
      // Turns each pair of hex digits back into one byte, so a part adds 16 bytes to the input of
      // the final ETag.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        md5s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      ++count;
    }
    if (count == 0) return error(400, "MalformedXML", "The XML you provided was not well-formed.");
    // Reached only when all checks passed. An error above returns earlier and leaves the upload
    // open, so the client can correct its list and try again.
    uploads_.erase(id);
  }
  auto object = std::make_shared<Object>();
  // The digest of the parts' digests, then a dash and the number of parts: three parts hash 48
  // bytes and end in "-3". A client therefore cannot compare it with the MD5 of the whole object.
  object->etag = HexOf(Md5Raw(md5s)) + "-" + std::to_string(count);
  object->data = std::move(data);
  // Read without the lock, as these fields do not change after the upload starts.
  object->metadata = upload->metadata;
  object->content_type = upload->content_type;
  object->modified = time(nullptr);
  a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Bucket>" +
           XmlEscape(req.bucket) + "</Bucket><Key>" + XmlEscape(req.key) + "</Key><ETag>&quot;" +
           object->etag + "&quot;</ETag></CompleteMultipartUploadResult>";
  std::lock_guard<std::mutex> lock(mutex_);
  // The object appears in one step with all its data, replacing an earlier one of the same key.
  buckets_[req.bucket][req.key] = std::move(object);
  return a;
}
