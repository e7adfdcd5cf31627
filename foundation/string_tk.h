// StringTk: static helpers for small text jobs shared by every layer:
// numbers to text and back, truth values, IP address texts, trimming,
// splitting and joining, time texts, human-readable byte counts, an MD5 hex
// digest, random texts, URI and Base64 coding. It has no instances and no
// state beyond two lazily built constants; callers own every container they
// pass in (the splitting functions only append to them).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <vector>

class StringTk {
 public:
  StringTk() = delete;

  // Number and truth-value conversions. Parsing never fails: a text without
  // a number gives 0, out-of-range values come out as the C library leaves
  // them.
  static int StrToInt(char const* s);
  static unsigned int StrToUInt(char const* s);
  static unsigned int StrHexToUInt(char const* s);
  static unsigned int StrOctalToUInt(char const* s);
  static long StrToInt64(char const* s);
  static unsigned long StrToUInt64(char const* s);
  static bool StrToBool(char const* s);
  static bool IsBool(std::string const& s);
  static std::string BoolToStr(bool b);
  static bool IsDigital(std::string s);
  static std::string IntToStr(int v);
  static std::string UIntToStr(unsigned int v);
  static std::string UIntToHexStr(unsigned int v);
  static std::string UInt16ToHexStr(unsigned short v);
  static std::string Int64ToStr(long v);
  static std::string UInt64ToStr(unsigned long v);
  static std::string UInt64ToHexStr(unsigned long v);
  static std::string UInt64ToSortStr(unsigned long v);
  static std::string DoubleToStr(double v);
  static std::string DoubleToStr(double v, int decimals);
  static std::string UInt64ToHumanStrDecimal(unsigned long bytes);

  // Text, address and time functions.
  static int StrCaseCmp(std::string const& a, std::string const& b);
  static std::string trim(std::string s);
  static void Strip(std::string& s);
  static std::string RemoveExtraZero(std::string s);
  static void FindAndErase(std::string& s, std::string what);
  static std::string EscapeComma(std::string s);
  // Control characters in the visible form "\xHH", one per byte, so that a
  // text that came from outside cannot steer a terminal or start a line of
  // its own: C0 (0x00-0x1F, tab and newline too), DEL (0x7F) and C1
  // (U+0080-U+009F, the UTF-8 pairs C2 80 to C2 9F, printed "\xc2\x9b").
  // A single byte 0x80-0x9F that is not part of a well-formed UTF-8
  // sequence is escaped too, since an 8-bit terminal reads it as C1.
  // Everything else, well-formed UTF-8 and other stray bytes included, and
  // the backslash itself, is kept as it is.
  // Escaping starts at `from`, which must be where the text's walk puts a
  // character, such as FindControlChar()'s answer: the bytes before it are
  // copied as they are, so a caller that has found the first control
  // character does not have the text scanned twice. A `from` at or past the
  // end (FindControlChar()'s npos among them) gives the text unchanged.
  static std::string EscapeControlChars(std::string_view s, size_t from = 0);
  // The position of the first byte that EscapeControlChars() changes, or
  // npos when it would return the text unchanged.
  static size_t FindControlChar(std::string_view s);
  static std::string UrlToIp(std::string const& url);
  static bool is_valid_ipv4(char const* s);
  static bool is_valid_ipv6(char const* s);
  static long IpStrToInt64(std::string const& ip);
  static std::string IPV6ToStr(in6_addr const& addr);
  static std::string TimeToStr(unsigned long secs, unsigned long ms);
  static std::string ToStr(std::chrono::system_clock::time_point const& tp);
  static std::string TimespanToStr(long secs);
  static void GetMD5(std::string& out, char const* data, unsigned long len);
  static void GenRandomAlphaDigitalStr(std::string& out, int count);

  // Whether the text is a non-negative decimal number that fits T.
  template <typename T>
  static bool IsValidNonnegativeNum(std::string s);

  // Splitting and joining. Empty parts are dropped when splitting.
  static void explodeEx(std::string s, char delim, bool use_trim, std::list<std::string>* out);
  static void explodeEx(std::string s, char delim, bool use_trim, std::vector<std::string>* out);
  static void explode(std::string s, char delim, std::list<std::string>* out);
  static void explode(std::string s, char delim, std::vector<std::string>* out);
  static std::string implode(char delim, std::list<std::string>& parts, bool use_trim);
  static std::string StrVecToStr(std::vector<std::string> const* parts);
  static std::string UInt16VecToStr(std::vector<unsigned short> const* nums);
  static void StrToUInt16Vec(std::string& s, std::vector<unsigned short>* out);

  // Coding. Base64Decode throws
  // boost::archive::iterators::dataflow_exception on a text that is not
  // Base64.
  static std::string URIEncode(std::string const& s);
  static std::string URIDecode(std::string const& s);
  static std::string Base64Encode(std::string bytes);
  static std::string Base64Decode(std::string text);
};

template <typename T>
bool StringTk::IsValidNonnegativeNum(std::string s) {
  static const std::string max_value = std::to_string(std::numeric_limits<T>::max());
  if (!IsDigital(s)) return false;
  s = RemoveExtraZero(s);
  if (s.size() != max_value.size()) return s.size() < max_value.size();
  return s <= max_value;
}
