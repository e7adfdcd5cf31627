// libFuzzer target: the object I/O and its transfer manager against a store
// whose every answer comes from the input. A loopback answerer replies to the
// requests of one client, in their order of arrival, with answers the input
// gives; the input runs at least two operations on that client. Besides the
// sanitizers it checks what a caller is promised: a download that returns Ok
// holds exactly the bytes of the range asked, as the object the answers
// describe has them (one that does not tell its size ends where the
// caller's size hint says); a HEAD that returns Ok has the size they
// describe; an upload id or ETag returned is the one answered; a listing
// walk ends and, where every page's keys ascend, lists each key above its
// floor once, and does not go on from a page that sends an earlier page's
// keys again or lists a key it listed before.
//
// Input, bytes read in order (a byte past the end reads as 0):
//   SIZE SEED OPS        the object has 1 + SIZE % 64 bytes, byte i being
//                        ObjectByte(SEED, i); 2 + OPS % 3 operations follow
//   per operation:       KIND P1 P2 N, then N % 13 answers, pushed before the
//                        operation runs (see RunOperation for KIND, P1, P2)
//   per answer:          TYPE and its fields (see ReadAnswer)
// Answers of objects, listings and uploads are built from fields, so the
// target knows what they describe: the body of a 2xx object answer is the
// slice of the object that its own Content-Range names, or the whole object
// without one, however it is framed, cut or garnished with extra header
// lines, and a listing page whose keys it URL-encoded lists the keys they
// decode to. Raw answers are sent as given and close their connection; an
// operation that got one, or an answer of another kind than it asked for, is
// left to the sanitizers.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/s3/raw_answerer.h"
#include "tiering/aws_io.h"
#include "tiering/aws_s3_client_pool.h"
#include "tiering/joint_put_context.h"
#include "tiering/list_objects_context.h"
#include "tiering/s3/s3_client.h"

namespace {

// Sizes of the client: single requests up to 16 bytes; ranged transfers
// below 40 bytes and whole-object transfers in parts of 8 bytes, longer
// ranged transfers in parts of 16.
constexpr uint64_t kSingle = 16;
constexpr uint64_t kSmallFile = 40;
constexpr uint64_t kSmallPart = 8;
// No answer leaves a request waiting on an open connection (see Frame);
// this is long enough that a busy machine does not stop a request before
// the answerer has read it.
constexpr uint32_t kIdleMs = 1000;
constexpr size_t kMaxObject = 64;
constexpr size_t kMaxAnswers = 13;

char ObjectByte(uint8_t seed, size_t i) { return static_cast<char>(i * 7 + seed); }

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

enum class Kind { kObject, kHead, kListing, kUpload, kRaw };

// One answer as pushed, with what it describes.
struct Built {
  Kind kind = Kind::kRaw;
  RawAnswerer::Answer answer;
  int status = 0;
  bool whole = false;             // neither cut nor left short of its framing
  bool star_total = false;        // object: a Content-Range whose total is "*"
  std::vector<std::string> keys;  // listing: the keys of the page, as stored
  std::string value;              // upload: the upload id or the ETag sent
};

bool Has(std::string line, const char* what) {
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line.find(what) != std::string::npos;
}

// Up to three extra header lines from the input, sent right after the status
// line (a line may start with a blank: a folded line). Empty lines, which
// would end the head, and lines that could name the framing or the range of
// the answer are left out, so that what the answer describes stays what its
// built headers say.
std::string ExtraLines(Input& in) {
  std::string out;
  for (int n = in.Byte() % 4; n > 0; --n) {
    std::string line = in.Bytes(in.Byte() % 24);
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
               line.end());
    if (line.empty() || Has(line, "content") || Has(line, "transfer") || Has(line, "range") ||
        Has(line, "http/")) {
      continue;
    }
    out += line + "\r\n";
  }
  return out;
}

std::string ErrorBody(int status) {
  const char* code = status == 404   ? "NoSuchKey"
                     : status == 416 ? "InvalidRange"
                     : status == 503 ? "SlowDown"
                     : status == 403 ? "AccessDenied"
                                     : "InternalError";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>") + code +
         "</Code><Message>m</Message></Error>";
}

enum Flags : uint8_t {
  kRange = 1,         // a Content-Range header
  kStarTotal = 2,     // its total is "*"
  kNoLength = 4,      // no Content-Length
  kChunked = 8,       // chunked body
  kKeep = 16,         // the connection stays open after the answer
  kCut = 32,          // the answer stops early and the connection closes
  kWrongLength = 64,  // a Content-Length that is not the body's
  kExtra = 128,       // extra header lines
};

// Head and body into the answer: framing, cut and connection as `flags` say.
// `whole_object`: the body is the whole object, whose size its length tells;
// so a wrong length only ever claims more, and a body that ends with its
// connection (which cannot be told from one cut short) is not cut.
void Frame(Input& in, uint8_t flags, const std::string& status_line, const std::string& extra,
           std::string headers, const std::string& body, bool body_follows, bool whole_object,
           Built* b) {
  std::string framed = body;
  b->whole = true;
  if ((flags & kChunked) && body_follows) {
    headers += "Transfer-Encoding: chunked\r\n";
    const size_t step = in.Byte() % 8 + 1;
    framed.clear();
    for (size_t at = 0; at < body.size(); at += step) {
      const std::string piece = body.substr(at, step);
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      framed += size_line + piece + "\r\n";
    }
    framed += "0\r\n\r\n";
  } else if (!(flags & kNoLength)) {
    size_t length = body.size();
    if (flags & kWrongLength) {
      const uint8_t d = in.Byte();
      length = (d & 8) || whole_object ? length + 1 + d % 8
                                       : length - std::min<size_t>(length, 1 + d % 8);
    }
    headers += "Content-Length: " + std::to_string(length) + "\r\n";
    b->whole = length == body.size();
  }
  const std::string head = status_line + extra + headers + "\r\n";
  std::string bytes = head + (body_follows ? framed : std::string());
  // An answer that ends with its connection, or that promises more than it
  // has, closes it: the client never waits on it until its time-out.
  const bool delimited_by_close = body_follows && !(flags & kChunked) && (flags & kNoLength);
  b->answer.close = !(flags & kKeep) || !b->whole || delimited_by_close;
  if (flags & kCut) {
    const size_t room = whole_object && delimited_by_close ? head.size() : bytes.size();
    bytes.resize(in.U16() % room);
    b->answer.close = true;
    b->whole = false;
  }
  b->answer.bytes = std::move(bytes);
}

// TYPE % 8: 0-3 an object answer to a GET, 4 an answer to a HEAD, 5 a
// listing page, 6 a multipart create or complete, 7 raw bytes.
Built ReadAnswer(Input& in, uint8_t seed, size_t size) {
  Built b;
  const uint8_t type = in.Byte() % 8;
  auto status_line = [&](int status) {
    b.status = status;
    // The reason phrase means nothing to a client.
    return "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
  };
  const std::string etag = "ETag: \"e" + std::to_string(in.Byte() % 3) + "\"\r\n";
  if (type < 4) {
    // STATUS FLAGS FIRST LAST COUNT [EXTRA] [framing] [CUT]
    static constexpr int kStatus[] = {200, 206, 206, 206, 404, 416, 500, 503};
    b.kind = Kind::kObject;
    const int status = kStatus[in.Byte() % 8];
    const uint8_t flags = in.Byte();
    const size_t first = in.Byte() % size;
    const size_t last = first + in.Byte() % (size - first);
    const uint8_t count = in.Byte();
    const std::string extra = (flags & kExtra) ? ExtraLines(in) : std::string();
    std::string headers = etag;
    std::string body;
    // A 206 with a Content-Range carries the slice it names, as long as the
    // input says but never past the object's end; any other 2xx answer is
    // the whole object.
    const bool slice = status == 206 && (flags & kRange);
    if (status == 200 || status == 206) {
      if (flags & kRange) {
        headers += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                   "/" + ((flags & kStarTotal) ? std::string("*") : std::to_string(size)) + "\r\n";
        b.star_total = (flags & kStarTotal) != 0;
      }
      const size_t start = slice ? first : 0;
      const size_t n = slice ? std::min<size_t>(count, size - first) : size;
      for (size_t i = 0; i < n; ++i) body += ObjectByte(seed, start + i);
    } else {
      headers += "Content-Type: application/xml\r\n";
      body = ErrorBody(status);
    }
    Frame(in, flags, status_line(status), extra, headers, body, true,
          (status == 200 || status == 206) && !slice, &b);
  } else if (type == 4) {
    // STATUS FLAGS [EXTRA] [CUT]: the head of the object; Content-Length
    // is its size.
    static constexpr int kStatus[] = {200, 200, 200, 404, 403, 500, 503, 200};
    b.kind = Kind::kHead;
    const int status = kStatus[in.Byte() % 8];
    // It closes its connection: a GET that gets it would wait for the body.
    const uint8_t flags = in.Byte() & (kCut | kExtra);
    const std::string extra = (flags & kExtra) ? ExtraLines(in) : std::string();
    const std::string headers = etag + "Content-Length: " + std::to_string(size) + "\r\n";
    Frame(in, flags | kNoLength, status_line(status), extra, headers, "", false, false, &b);
  } else if (type == 5) {
    // FLAGS COUNT KEY... MARKER [CUT]: a listing page of keys "k?"; with
    // kChunked it says it URL-encoded them and sends each key's letter as
    // an escape ("k%61"), which the listing must decode.
    b.kind = Kind::kListing;
    const uint8_t flags = in.Byte() & (kKeep | kCut | kRange | kStarTotal | kChunked);
    auto sent = [encoded = (flags & kChunked) != 0](const std::string& key) {
      if (!encoded) return key;
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(key[1]));
      return key.substr(0, 1) + escape;
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>"
        "<IsTruncated>";
    if (flags & kChunked) xml.insert(xml.find("<IsTruncated>"), "<EncodingType>url</EncodingType>");
    xml += (flags & kRange) ? "true" : "false";
    xml += "</IsTruncated>";
    std::string contents;
    for (int n = in.Byte() % 6; n > 0; --n) {
      b.keys.push_back(std::string("k") + static_cast<char>('a' + in.Byte() % 12));
      contents += "<Contents><Key>" + sent(b.keys.back()) +
                  "</Key><Size>1</Size><ETag>\"e\"</ETag>"
                  "<LastModified>2009-10-12T17:50:30.000Z</LastModified></Contents>";
    }
    // The next marker: none, the page's last key, or another key.
    const uint8_t marker = in.Byte();
    if ((flags & kStarTotal) && !b.keys.empty() && marker % 2 == 0) {
      xml += "<NextMarker>" + sent(b.keys.back()) + "</NextMarker>";
    } else if (flags & kStarTotal) {
      xml += "<NextMarker>" + sent(std::string("k") + static_cast<char>('a' + marker % 12)) +
             "</NextMarker>";
    }
    xml += contents + "</ListBucketResult>";
    Frame(in, flags & (kKeep | kCut), status_line(200), "", "", xml, true, false, &b);
  } else if (type == 6) {
    // WHICH [CUT]: a created upload id, a completion's ETag, or an error.
    b.kind = Kind::kUpload;
    const uint8_t which = in.Byte();
    const uint8_t flags = which & (kKeep | kCut);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    int status = 200;
    b.value = std::to_string(which % 4);
    if (which % 3 == 0) {
      b.value = "up" + b.value;
      xml += "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><UploadId>" +
             b.value + "</UploadId></InitiateMultipartUploadResult>";
    } else if (which % 3 == 1) {
      b.value = "\"c" + b.value + "\"";
      xml += "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><ETag>" + b.value +
             "</ETag></CompleteMultipartUploadResult>";
    } else {
      status = (which & 64) ? 200 : 500;
      xml = ErrorBody(500);
    }
    Frame(in, flags, status_line(status), "", "", xml, true, false, &b);
  } else {
    // LENGTH(2) BYTES: sent as they are; the connection closes after them.
    b.kind = Kind::kRaw;
    b.answer.bytes = in.Bytes(in.U16() % 2048);
    b.answer.close = true;
  }
  return b;
}

void Fail(const char* what) {
  std::fprintf(stderr, "aws_io_answers_fuzz: %s\n", what);
  __builtin_trap();
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The local file of the downloads, in a folder that lives as long as the
// process.
class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/aws_io_answers_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) Fail("cannot make a scratch folder");
    dir_ = dir;
    file_ = dir_ + "/local";
  }
  ~Scratch() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  // An empty local file.
  const std::string& Fresh() const {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot make the local file");
    ::close(fd);
    return file_;
  }

 private:
  std::string dir_;
  std::string file_;
};

class Run {
 public:
  Run(Input& in, uint8_t seed, size_t size, const Scratch& scratch)
      : in_(in), seed_(seed), size_(size), scratch_(scratch) {
    AwsS3ClientPoolSettings s;
    s.use_bucket_cfg = false;
    s.file_executor_nr = 1;
    s.buffer_size = kSingle;
    s.sfile_size = kSmallFile;
    s.sfile_buffer_size = kSmallPart;
    // One thread per transfer class: the parts are asked for one after the
    // other, so the answers meet them in the input's order.
    s.part_put_executor_nr = s.part_get_executor_nr = 1;
    s.sfile_put_executor_nr = s.sfile_get_executor_nr = 1;
    s.client_max_connections = 2;
    s.client_request_timeout_ms = kIdleMs;
    s3::ClientConfiguration base;
    base.retry_strategy = std::make_shared<s3::DefaultRetryStrategy>(0);
    base.sleep = [](std::chrono::milliseconds) {};
    pool_ = std::make_unique<AwsS3ClientPool>(s, base);
    io_ = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, pool_.get()));
    io_->bucket_cfg.id = 1;
    io_->bucket_cfg.host = answerer_.endpoint();
    io_->bucket_cfg.bucket = "bkt";
    io_->bucket_cfg.protocol = 1;
    io_->bucket_cfg.uri = 1;
    io_->bucket_cfg.access = "AKIDEXAMPLE";
    io_->bucket_cfg.secret = "secret";
    io_->bucket_cfg.region = "us-east-1";
  }

  // KIND % 9, with P1 and P2:
  //   0 a single ranged GET into a file: offset P1 % (size + 2), length 1 + P2 % 16
  //   1 a single GET of the whole object into a file, size hint 1 + P2 % 16
  //   2 as 0 into a buffer
  //   3 a ranged transfer into a file: offset P1 % size, length 17 + P2 % 48
  //   4 a transfer of the whole object (HEAD, then parts) into a file
  //   5 as 3 into a buffer
  //   6 a HEAD
  //   7 a listing walk from the marker "" (P1 % 13 == 0) or "k" and a letter
  //   8 a multipart create, then its complete
  void Operation() {
    const uint8_t kind = in_.Byte() % 9;
    const uint8_t p1 = in_.Byte(), p2 = in_.Byte();
    for (int n = in_.Byte() % kMaxAnswers; n > 0; --n) {
      built_.push_back(ReadAnswer(in_, seed_, size_));
      answerer_.Push(built_.back().answer);
    }
    switch (kind) {
      case 0:
        Download(p1 % (size_ + 2), 1 + p2 % 16, 0, false);
        break;
      case 1:
        Download(0, 0, 1 + p2 % 16, false);
        break;
      case 2:
        Download(p1 % (size_ + 2), 1 + p2 % 16, 0, true);
        break;
      case 3:
        Download(p1 % size_, 17 + p2 % 48, 0, false);
        break;
      case 4:
        Download(0, 0, 0, false);
        break;
      case 5:
        Download(p1 % size_, 17 + p2 % 48, 0, true);
        break;
      case 6:
        Head();
        break;
      case 7:
        Walk(p1 % 13 == 0 ? "" : std::string("k") + static_cast<char>('a' + p1 % 13 - 1));
        break;
      default:
        Multipart();
        break;
    }
  }

 private:
  // What the requests of the operation now ending were (their methods) and
  // which answers they got, in order (null: none was left, the connection
  // closed without a byte).
  struct Exchange {
    std::string method;  // in the log: the request line and its range
    const Built* answer;
  };
  std::vector<Exchange> Answered() {
    const std::vector<std::string> requests = answerer_.requests();
    std::vector<Exchange> out;
    for (; seen_ < requests.size(); ++seen_) {
      const std::string& head = requests[seen_];
      out.push_back({head.substr(0, head.find(' ')),
                     answered_ < built_.size() ? &built_[answered_++] : nullptr});
      std::string line = head.substr(0, head.find('\r'));
      if (const size_t range = head.find("\r\nrange: "); range != std::string::npos) {
        line += " " + head.substr(range + 2, head.find('\r', range + 2) - range - 2);
      }
      log_.push_back({std::move(line), out.back().answer});
    }
    return out;
  }

  // Fails with every request so far and the answer it got.
  void Fail(const char* what) const {
    for (const Exchange& x : log_) {
      std::string shown;
      for (char c : x.answer != nullptr ? x.answer->answer.bytes : std::string("(none)")) {
        if (c == '\r' || c == '\n' || (c >= ' ' && c < 0x7f)) {
          shown += c == '\r' ? std::string("\\r") : std::string(1, c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          shown += hex;
        }
      }
      std::fprintf(stderr, "> %s\n< %s\n", x.method.c_str(), shown.c_str());
    }
    ::Fail(what);
  }

  // Whether every request got an answer of the kind it asked for: a HEAD
  // the head of the object, any other request an answer of kind `want`.
  static bool Sound(const std::vector<Exchange>& got, Kind want) {
    for (const Exchange& x : got) {
      if (x.answer != nullptr && x.answer->kind != (x.method == "HEAD" ? Kind::kHead : want)) {
        return false;
      }
    }
    return true;
  }

  // The answer of the last request, when it is of kind `want`.
  static const Built* Last(const std::vector<Exchange>& got, Kind want) {
    if (got.empty() || got.back().answer == nullptr || got.back().answer->kind != want) {
      return nullptr;
    }
    return got.back().answer;
  }

  void Download(uint64_t offset, uint64_t length, int64_t size_hint, bool buffer) {
    tiering::Context ctx;
    ctx.s3_key = "obj";
    ctx.local_file = scratch_.Fresh();
    ctx.object_offset = offset;
    ctx.length = length;
    ctx.size_hint = size_hint;
    ctx.skip_abort_check = true;
    char* out = nullptr;
    const tiering::Status st = buffer ? io_->GetObjectToBuffer(ctx, &out) : io_->GetObject(ctx);
    const std::vector<Exchange> got = Answered();
    const Built* last = Last(got, Kind::kObject);
    // A store that does not tell the object's size leaves its end where the
    // caller's size hint puts it.
    const size_t end = length == 0 && size_hint > 0 && last != nullptr && last->star_total
                           ? std::min<size_t>(size_, static_cast<size_t>(size_hint))
                           : size_;
    std::string data;
    const size_t from = std::min<size_t>(offset, end);
    const size_t to = length == 0 ? end : std::min<size_t>(offset + length, end);
    std::string want;
    for (size_t i = from; i < to; ++i) want += ObjectByte(seed_, i);
    if (buffer) {
      if (out != nullptr) data.assign(out, std::min<size_t>(length, want.size()));
      std::free(out);
    } else {
      data = ReadFile(ctx.local_file);
    }
    if (st != tiering::Status::Ok || !Sound(got, Kind::kObject)) return;
    // A store that calls the range unsatisfiable says it starts past the
    // object's end: then nothing is written (and a buffer holds nothing
    // known).
    if (last != nullptr && last->status == 416) {
      if (buffer) return;
      want.clear();
    }
    if (data != want) Fail("a download returned Ok with other bytes than the range asked");
  }

  void Head() {
    tiering::Context ctx;
    ctx.s3_key = "obj";
    const tiering::Status st = io_->HeadObject(ctx, true);
    const Built* b = Last(Answered(), Kind::kHead);
    if (st != tiering::Status::Ok || b == nullptr) return;
    if (!b->whole || b->status < 200 || b->status > 299)
      Fail("a HEAD returned Ok on a failed answer");
    if (ctx.size != size_) Fail("a HEAD returned Ok with another size than answered");
  }

  void Walk(const std::string& floor) {
    tiering::ListObjectsContext ctx;
    ctx.bcfg = io_->bucket_cfg;
    ctx.batch = 1000;
    ctx.marker = floor;
    std::vector<std::string> listed;
    std::vector<Exchange> got;
    // The keys of the pages taken; each must be listed but the caller's.
    std::vector<std::string> sent;
    // A store in byte order sends each key, after the caller's, past every
    // key before it, but for keys of the page before that it sends again:
    // its walk lists those past ones, each once and in turn.
    bool ascending = true;
    std::vector<std::string> fresh;
    std::string high = floor;
    std::set<std::string> page_before;
    // The keys, as stored, of the pages taken that listed a key: a store that
    // starts over sends one of them again, and the walk must not go on.
    std::set<std::vector<std::string>> listing_pages;
    bool went_round = false;
    // A truncated page that lists a key the walk listed before lists it
    // beyond the page before (whose keys are left out): the walk, short
    // enough here to keep every key, must not go on from it.
    bool listed_again = false;
    // Every page takes a request, and every request beyond the answers
    // fails: a walk that goes on for longer does not end.
    const size_t most_pages = built_.size() + 2;
    for (size_t pages = 1;; ++pages) {
      if (pages > most_pages) Fail("a listing walk does not end");
      const bool ok = io_->ListObjects(ctx) == tiering::Status::Ok;
      const std::vector<Exchange> page = Answered();
      got.insert(got.end(), page.begin(), page.end());
      for (const Exchange& x : page) {
        if (x.answer == nullptr) continue;
        const std::vector<std::string>& keys = x.answer->keys;
        ascending &=
            std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
      }
      if (!ok) break;
      for (const tiering::ObjectMeta& o : ctx.objects) {
        listed_again |=
            ctx.truncated && std::find(listed.begin(), listed.end(), o.key) != listed.end();
        listed.push_back(o.key);
      }
      const Built* b = Last(page, Kind::kListing);
      if (b != nullptr && !ctx.objects.empty()) {
        went_round |= !listing_pages.insert(b->keys).second && ctx.truncated;
      }
      if (b != nullptr && !b->keys.empty()) {
        for (const std::string& key : b->keys) {
          sent.push_back(key);
          if (key > high) {
            fresh.push_back(high = key);
          } else if (key != floor && page_before.count(key) == 0) {
            ascending = false;
          }
        }
        page_before = std::set<std::string>(b->keys.begin(), b->keys.end());
      }
      if (!ctx.truncated) break;
    }
    if (!Sound(got, Kind::kListing)) return;
    if (went_round)
      Fail("a listing walk went on from a page that sent an earlier page's keys again");
    if (listed_again) Fail("a listing walk went on from a page that listed a key again");
    const std::set<std::string> once(listed.begin(), listed.end());
    for (const std::string& key : sent) {
      if (key != floor && once.count(key) == 0) Fail("a listing walk left out a key it was sent");
    }
    if (ascending && listed != fresh) {
      Fail(
          "a listing walk in byte order listed a key twice, at or below its floor, or out of turn");
    }
  }

  void Multipart() {
    std::string id;
    const tiering::Status opened = io_->CreateMultipartUploadID(io_->bucket_cfg, "obj", id);
    const Built* created = Last(Answered(), Kind::kUpload);
    if (opened == tiering::Status::Ok && id.empty()) {
      Fail("a multipart create answered Ok without an upload id");
    }
    if (opened != tiering::Status::Ok && !id.empty()) {
      Fail("a failed multipart create returned an upload id");
    }
    if (!id.empty() && created != nullptr && (!created->whole || created->value != id)) {
      Fail("a multipart create returned another upload id than answered");
    }
    if (id.empty()) return;
    std::list<tiering::JointPutCompletedPart> parts{{1, "\"p1\""}};
    std::string etag;
    const tiering::Status st =
        io_->CompleteMultipartUpload(io_->bucket_cfg, "obj", id, parts, etag);
    const Built* completed = Last(Answered(), Kind::kUpload);
    if (st == tiering::Status::Ok && completed != nullptr &&
        (!completed->whole || "\"" + etag + "\"" != completed->value)) {
      Fail("a multipart complete returned another ETag than answered");
    }
  }

  Input& in_;
  const uint8_t seed_;
  const size_t size_;
  const Scratch& scratch_;
  // Declared before the pool: the client's connections close before the
  // answerer goes.
  RawAnswerer answerer_;
  std::unique_ptr<AwsS3ClientPool> pool_;
  std::shared_ptr<tiering::AwsIO> io_;
  std::deque<Built> built_;    // stable: exchanges point into it
  std::vector<Exchange> log_;  // every request line so far, with its answer
  size_t seen_ = 0;            // requests accounted to an operation
  size_t answered_ = 0;        // answers taken by those requests
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    s3::Init();
    return true;
  }();
  (void)ready;
  static Scratch scratch;
  Input in(data, size);
  const size_t object_size = 1 + in.Byte() % kMaxObject;
  const uint8_t seed = in.Byte();
  const int operations = 2 + in.Byte() % 3;
  Run run(in, seed, object_size, scratch);
  for (int i = 0; i < operations; ++i) run.Operation();
  return 0;
}
