#include "foundation/string_tk.h"

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/time.h>

#include <array>
#include <bit>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/logger.h"
#include "foundation/serde.h"

namespace {

// Integer conversions always fit this buffer; the double forms are cut at
// 31 characters.
constexpr size_t kIntBufLen = 24;
constexpr size_t kDoubleBufLen = 32;

template <typename... Args>
std::string FormatInt(char const* fmt, Args... args) {
  char buf[kIntBufLen];
  std::snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

template <typename T>
T ScanOr0(char const* s, char const* fmt) {
  T v = 0;
  if (s == nullptr || std::sscanf(s, fmt, &v) != 1) return 0;
  return v;
}

template <typename Container>
void SplitInto(std::string const& s, char delim, bool use_trim, Container* out) {
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(delim, pos);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(pos, end - pos);
    if (use_trim) part = StringTk::trim(part);
    if (!part.empty()) out->push_back(std::move(part));
    pos = end + 1;
  }
}

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int UpperHexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

[[noreturn]] void ThrowNotBase64() {
  using boost::archive::iterators::dataflow_exception;
  throw dataflow_exception(dataflow_exception::invalid_base64_character);
}

}  // namespace

int StringTk::StrToInt(char const* s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }

unsigned int StringTk::StrToUInt(char const* s) { return ScanOr0<unsigned int>(s, "%u"); }

unsigned int StringTk::StrHexToUInt(char const* s) { return ScanOr0<unsigned int>(s, "%X"); }

unsigned int StringTk::StrOctalToUInt(char const* s) { return ScanOr0<unsigned int>(s, "%o"); }

long StringTk::StrToInt64(char const* s) { return std::strtoll(s, nullptr, 10); }

unsigned long StringTk::StrToUInt64(char const* s) { return ScanOr0<unsigned long>(s, "%lu"); }

bool StringTk::StrToBool(char const* s) {
  if (s[0] == '\0' || std::strcmp(s, "1") == 0) return true;
  for (char const* t : {"y", "on", "yes", "true"}) {
    if (strcasecmp(s, t) == 0) return true;
  }
  return false;
}

bool StringTk::IsBool(std::string const& s) { return s == "true" || s == "false"; }

std::string StringTk::BoolToStr(bool b) { return b ? "true" : "false"; }

bool StringTk::IsDigital(std::string s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string StringTk::IntToStr(int v) { return FormatInt("%d", v); }

std::string StringTk::UIntToStr(unsigned int v) { return FormatInt("%u", v); }

std::string StringTk::UIntToHexStr(unsigned int v) { return FormatInt("%X", v); }

std::string StringTk::UInt16ToHexStr(unsigned short v) {
  return FormatInt("%X", static_cast<unsigned int>(v));
}

std::string StringTk::Int64ToStr(long v) { return FormatInt("%ld", v); }

std::string StringTk::UInt64ToStr(unsigned long v) { return FormatInt("%lu", v); }

std::string StringTk::UInt64ToHexStr(unsigned long v) { return FormatInt("%lX", v); }

std::string StringTk::UInt64ToSortStr(unsigned long v) { return FormatInt("%020lu", v); }

std::string StringTk::DoubleToStr(double v) {
  char buf[kDoubleBufLen];
  std::snprintf(buf, sizeof(buf), "%0.3lf", v);
  return buf;
}

std::string StringTk::DoubleToStr(double v, int decimals) {
  char buf[kDoubleBufLen];
  std::snprintf(buf, sizeof(buf), "%.*lf", decimals, v);
  return buf;
}

std::string StringTk::UInt64ToHumanStrDecimal(unsigned long bytes) {
  static char const* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes < 1024) return FormatInt("%luB", bytes);
  double v = static_cast<double>(bytes);
  int divisions = 0;
  while (v >= 1024 && divisions < 8) {
    v /= 1024;
    ++divisions;
  }
  char buf[kDoubleBufLen];
  std::snprintf(buf, sizeof(buf), v >= 10 ? "%.0lf%3s" : "%.1lf%3s", v, kUnits[divisions - 1]);
  return buf;
}

int StringTk::StrCaseCmp(std::string const& a, std::string const& b) {
  return strcasecmp(a.c_str(), b.c_str());
}

std::string StringTk::trim(std::string s) { return serde::Trim(s); }

void StringTk::Strip(std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = s.substr(1, s.size() - 2);
  }
}

std::string StringTk::RemoveExtraZero(std::string s) {
  if (s.empty() || s[0] != '0') return s;
  size_t first = s.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return s.substr(first);
}

void StringTk::FindAndErase(std::string& s, std::string what) {
  size_t pos = s.find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
}

std::string StringTk::EscapeComma(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ',') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// Whether the byte is printable ASCII (0x20-0x7E), the bytes a text is
// mostly made of and that EscapeControlChars() never changes.
inline bool IsPlainAscii(unsigned char b) { return static_cast<unsigned char>(b - 0x20) < 0x5F; }

// The bytes among the 16 at `p` that are not printable ASCII, bit i for
// byte i. As signed chars, the bytes outside 0x20-0x7E are those that are
// below 0x21 once 1 is added (0x7F and 0x80-0xFF wrap to negative values).
inline unsigned NotPlainMaskOf16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(1));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(0x21), shifted)));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (!IsPlainAscii(static_cast<unsigned char>(p[i]))) mask |= 1u << i;
  }
  return mask;
#endif
}

// The first position from `at` on whose byte is not printable ASCII, or the
// size (also for an `at` at or past the end, npos included). A text of 16
// bytes or more is looked at 16 bytes at a time, its end as its last 16
// bytes.
inline size_t SkipPlainAscii(std::string_view s, size_t at) {
  const char* const data = s.data();
  const size_t size = s.size();
  if (at >= size) return size;
  if (size < 16) {
    while (at < size && IsPlainAscii(static_cast<unsigned char>(data[at]))) ++at;
    return at;
  }
  // From here on at <= size, so the bytes left never wrap.
  for (; size - at >= 16; at += 16) {
    const unsigned mask = NotPlainMaskOf16(data + at);
    if (mask != 0) return at + static_cast<size_t>(std::countr_zero(mask));
  }
  if (at >= size) return size;
  const size_t last = size - 16;
  const unsigned mask = NotPlainMaskOf16(data + last) >> (at - last);
  return mask != 0 ? at + static_cast<size_t>(std::countr_zero(mask)) : size;
}

// What each lead byte asks of a well-formed UTF-8 character that is not a
// control character: its length (0 for a byte that leads none) and the range
// of its first continuation byte, `low` to `low + span` (no overlong forms,
// no surrogates, nothing past U+10FFFF); the other continuation bytes are
// 80-BF. The pairs of lead C2 below A0 are the C1 controls.
struct LeadBytes {
  std::array<unsigned char, 256> len{}, low{}, span{};
};

constexpr LeadBytes kLeadBytes = [] {
  LeadBytes leads;
  for (unsigned lead = 0xC2; lead <= 0xF4; ++lead) {
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xC2 || lead == 0xE0) low = 0xA0;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF4) high = 0x8F;
    leads.len[lead] = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    leads.low[lead] = low;
    leads.span[lead] = static_cast<unsigned char>(high - low);
  }
  return leads;
}();

inline bool Continues(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether the byte after the lead byte at `p` is a first continuation byte
// that this lead byte allows.
inline bool FirstContinues(const unsigned char* p) {
  return static_cast<unsigned char>(p[1] - kLeadBytes.low[p[0]]) <= kLeadBytes.span[p[0]];
}

// The character that starts at `p` (`left` bytes to the end of the text):
// its length in bytes and whether it is a control character that
// EscapeControlChars() writes in its visible form. A byte that starts no
// well-formed UTF-8 sequence is a character of its own, a control character
// when it is 80-9F.
struct TextChar {
  size_t len;
  bool control;
};

[[gnu::always_inline]] inline TextChar CharAt(const unsigned char* p, size_t left) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, lead < 0x20 || lead == 0x7F};
  if (lead == 0xC2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) return {2, true};
  const size_t len = kLeadBytes.len[lead];
  if (len == 0 || left < len || !FirstContinues(p)) return {1, lead <= 0x9F};
  for (size_t i = 2; i < len; ++i) {
    if (!Continues(p[i])) return {1, lead <= 0x9F};
  }
  return {len, false};
}

// The length of the well-formed UTF-8 character at `p` that is no control
// character, found from the lead byte, the range of the first continuation
// byte and the top two bits of the others; 0 for anything else, which
// CharAt() then settles. At least four bytes are left in the text.
inline size_t PlainMultiByteLen(const unsigned char* p) {
  // The top two bits of the bytes after the first continuation byte, byte
  // i of the character at bits 8i.
  static constexpr uint32_t kTopBits[5] = {0, 0, 0, 0xC00000, 0xC0C00000};
  static constexpr uint32_t kContinues[5] = {0, 0, 0, 0x800000, 0x80800000};
  if constexpr (std::endian::native != std::endian::little) return 0;
  const unsigned char lead = p[0];
  const size_t len = kLeadBytes.len[lead];
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  const bool well_formed = FirstContinues(p) && (word & kTopBits[len]) == kContinues[len];
  return well_formed ? len : 0;
}

// Calls f(at, len) for the control characters from `from` on, in order,
// until it returns false. Plain ASCII is skipped in runs; only the other
// characters are walked one by one (a run of them without a skip between),
// most multi-byte characters by their bit patterns alone.
template <typename F>
void ForEachControlChar(std::string_view s, size_t from, F&& f) {
  const auto* const p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  for (size_t at = SkipPlainAscii(s, from); at < size;) {
    const size_t plain = at + 4 <= size ? PlainMultiByteLen(p + at) : 0;
    if (plain != 0) {
      at += plain;
    } else {
      const TextChar c = CharAt(p + at, size - at);
      if (c.control && !f(at, c.len)) return;
      at += c.len;
    }
    if (at < size && IsPlainAscii(p[at])) at = SkipPlainAscii(s, at);
  }
}

}  // namespace

std::string StringTk::EscapeControlChars(std::string_view s, size_t from) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte of a control character becomes four: the text is measured
  // first and then written in place.
  size_t escaped = 0;
  ForEachControlChar(s, from, [&escaped](size_t, size_t len) {
    escaped += len;
    return true;
  });
  std::string out(s.size() + 3 * escaped, '\0');
  char* to = out.data();
  size_t kept = 0;  // the bytes of s before it are in out
  const auto keep_up_to = [&](size_t end) {
    std::memcpy(to, s.data() + kept, end - kept);
    to += end - kept;
  };
  ForEachControlChar(s, from, [&](size_t at, size_t len) {
    keep_up_to(at);
    for (size_t i = at; i < at + len; ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      *to++ = '\\';
      *to++ = 'x';
      *to++ = kHex[b >> 4];
      *to++ = kHex[b & 0xF];
    }
    kept = at + len;
    return true;
  });
  keep_up_to(s.size());
  return out;
}

size_t StringTk::FindControlChar(std::string_view s) {
  size_t first = std::string_view::npos;
  ForEachControlChar(s, 0, [&first](size_t at, size_t) {
    first = at;
    return false;
  });
  return first;
}

std::string StringTk::UrlToIp(std::string const& url) {
  size_t pos = url.find("://");
  if (pos == std::string::npos) return std::string();
  return url.substr(pos + 3);
}

bool StringTk::is_valid_ipv4(char const* s) {
  if (s == nullptr) return false;
  in_addr addr;
  return inet_pton(AF_INET, s, &addr) == 1;
}

bool StringTk::is_valid_ipv6(char const* s) {
  if (s == nullptr) return false;
  in6_addr addr;
  return inet_pton(AF_INET6, s, &addr) == 1;
}

long StringTk::IpStrToInt64(std::string const& ip) {
  if (is_valid_ipv4(ip.c_str())) {
    return static_cast<long>(static_cast<uint32_t>(inet_addr(ip.c_str())));
  }
  in6_addr addr6;
  if (inet_pton(AF_INET6, ip.c_str(), &addr6) == 1) {
    uint32_t p3, p4;
    std::memcpy(&p3, addr6.s6_addr + 8, 4);
    std::memcpy(&p4, addr6.s6_addr + 12, 4);
    p3 = ntohl(p3);
    p4 = ntohl(p4);
    NIMB_LOG(LogTopic::general, kLogDbg, "IpStrToInt64 get ip_part_3={} ip_part_4={}", p3, p4);
    return static_cast<long>(p3 * 255u + p4 + 1u);
  }
  return -1;
}

std::string StringTk::IPV6ToStr(in6_addr const& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::string StringTk::TimeToStr(unsigned long secs, unsigned long ms) {
  char buf[64];
  Logger::TimeToBuf(secs, buf, sizeof(buf));
  size_t n = std::strlen(buf);
  std::snprintf(buf + n, sizeof(buf) - n, ".%03lu", ms);
  return buf;
}

std::string StringTk::ToStr(std::chrono::system_clock::time_point const& tp) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(tp)));
}

std::string StringTk::TimespanToStr(long secs) {
  long seconds = secs;
  int minutes = 0, hours = 0, days = 0;
  if (secs >= 60) {
    seconds = secs % 60;
    minutes = static_cast<int>((secs / 60) % 60);
    hours = static_cast<int>((secs / 3600) % 24);
    days = static_cast<int>(secs / 86400);
  }
  return fmt::format("{} days, {} hours, {} minutes, {} seconds", days, hours, minutes, seconds);
}

void StringTk::GenRandomAlphaDigitalStr(std::string& out, int count) {
  static const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned int seed = static_cast<unsigned int>(tv.tv_usec);
  for (int i = 0; i < count; ++i) {
    int v = rand_r(&seed);
    if (v < 0) v = ~v;
    out.push_back(alphabet[static_cast<size_t>(v) % alphabet.size()]);
  }
}

void StringTk::explodeEx(std::string s, char delim, bool use_trim, std::list<std::string>* out) {
  SplitInto(s, delim, use_trim, out);
}

void StringTk::explodeEx(std::string s, char delim, bool use_trim, std::vector<std::string>* out) {
  SplitInto(s, delim, use_trim, out);
}

void StringTk::explode(std::string s, char delim, std::list<std::string>* out) {
  SplitInto(s, delim, false, out);
}

void StringTk::explode(std::string s, char delim, std::vector<std::string>* out) {
  SplitInto(s, delim, false, out);
}

std::string StringTk::implode(char delim, std::list<std::string>& parts, bool use_trim) {
  std::string out;
  bool any = false;
  for (auto const& p : parts) {
    std::string part = use_trim ? trim(p) : p;
    if (use_trim && part.empty()) continue;
    out += part;
    out.push_back(delim);
    any = true;
  }
  if (any) out.pop_back();
  return out;
}

std::string StringTk::StrVecToStr(std::vector<std::string> const* parts) {
  std::string out;
  for (size_t i = 0; i < parts->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*parts)[i];
  }
  return out;
}

std::string StringTk::UInt16VecToStr(std::vector<unsigned short> const* nums) {
  std::string out;
  for (size_t i = 0; i < nums->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += UIntToStr((*nums)[i]);
  }
  return out;
}

void StringTk::StrToUInt16Vec(std::string& s, std::vector<unsigned short>* out) {
  std::vector<std::string> parts;
  explode(s, ',', &parts);
  for (auto const& p : parts) {
    out->push_back(static_cast<unsigned short>(StrToUInt(p.c_str())));
  }
}

std::string StringTk::URIEncode(std::string const& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || (c != '\0' && std::strchr("!'()*-._~", c))) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string StringTk::URIDecode(std::string const& s) {
  std::string in = s;
  for (char& c : in) {
    if (c == '+') c = ' ';
  }
  if (in.size() < 3) return in;
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (in.size() - pos >= 3) {
    if (in[pos] == '%' && IsUpperHexDigit(in[pos + 1]) && IsUpperHexDigit(in[pos + 2])) {
      out.push_back(
          static_cast<char>(UpperHexValue(in[pos + 1]) * 16 + UpperHexValue(in[pos + 2])));
      pos += 3;
    } else {
      out.push_back(in[pos]);
      ++pos;
    }
  }
  out.append(in, pos, std::string::npos);
  return out;
}

std::string StringTk::Base64Encode(std::string bytes) {
  using namespace boost::archive::iterators;
  using It = base64_from_binary<transform_width<char const*, 6, 8>>;
  size_t const n = bytes.size();
  // The width adaptor reads whole source bytes, so the last group gets zero
  // bytes behind it; exactly ceil(8n/6) characters are taken.
  size_t const chars = (n * 8 + 5) / 6;
  bytes.append(2, '\0');
  std::string out;
  out.reserve(chars + 2);
  It it(bytes.data());
  for (size_t i = 0; i < chars; ++i, ++it) out.push_back(*it);
  out.append((3 - n % 3) % 3, '=');
  return out;
}

std::string StringTk::Base64Decode(std::string text) {
  using namespace boost::archive::iterators;
  using It = transform_width<binary_from_base64<char const*>, 8, 6>;
  size_t body = text.size();
  for (int i = 0; i < 2 && body > 0 && text[body - 1] == '='; ++i) --body;
  // The adaptor reads "=" as a zero value, so only the final padding may
  // hold it; a last group of one character carries no whole byte. Every
  // other character is read (and checked) by the adaptor, since each one
  // contributes bits to a whole output byte.
  if (text.find('=') < body || body % 4 == 1) ThrowNotBase64();
  size_t const bytes = body * 6 / 8;
  std::string out;
  out.reserve(bytes);
  It it(text.data());
  for (size_t i = 0; i < bytes; ++i, ++it) out.push_back(*it);
  return out;
}
